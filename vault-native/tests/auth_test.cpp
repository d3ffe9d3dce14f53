/*
 * Drives owner verification and the embedded Touch ID view through the platform functions, with a
 * scripted verifier and flat fake views standing in for the system. The fixture installs the
 * verifier process-wide and puts the earlier one back afterwards. A test sets the verifier's mode,
 * reply and flags, calls show, place, remove or a verify function, then reads the requests,
 * contexts and views the verifier recorded. A shown view outlasts the call that made it, until a
 * verification uses it up or it is replaced or removed. The FitAuthView tests check the placement
 * arithmetic directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vault_native/auth.hpp"
#include "vault_native/backends.hpp"

namespace auth_test {

using namespace vault_native;

namespace {

// A view in a flat window: its frame's origin offsets it in its superview.
class FakeView : public AuthView {
 public:
  bool flipped = true;
  Rect frame{};
  // The height matters once flipped is false: a distance from the top is then turned into a y
  // measured from the bottom edge.
  Rect own_bounds{0, 0, 800, 600};
  // Stays empty until the code under test sets a bounds size.
  std::optional<Size> bounds_size;
  // Parent and children are borrowed pointers, so whoever holds the views must keep them alive
  // while they are linked.
  FakeView* parent = nullptr;
  std::vector<FakeView*> children;
  // Minus one means no natural size in that direction, as in AppKit.
  Size intrinsic{-1, -1};
  Size fitting{0, 0};

  bool is_flipped() const override { return flipped; }
  Rect bounds() const override { return own_bounds; }
  NativeView* superview() override { return parent; }
  // Converts to the direct superview only, by adding the frame's origin; a request for another
  // target fails the test. The y direction is not turned over here, whatever flipped says.
  Rect convert_rect_to(const Rect& r, const NativeView& to) const override {
    EXPECT_EQ(&to, parent);
    return {r.x + frame.x, r.y + frame.y, r.width, r.height};
  }
  void set_frame(const Rect& f) override { frame = f; }
  void set_bounds_size(const Size& s) override { bounds_size = s; }
  void add_subview_above(NativeView& view, NativeView& relative) override {
    auto& v = dynamic_cast<FakeView&>(view);
    auto it = std::find(children.begin(), children.end(), &relative);
    // Goes right after the relative view, or at the end if that one is not a child. Tests rely on
    // the second case when they add the first view with itself as the relative.
    children.insert(it == children.end() ? children.end() : it + 1, &v);
    v.parent = this;
  }
  void remove_from_superview() override {
    // A view without a parent is left alone, so removing twice does no harm.
    if (!parent) return;
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    parent = nullptr;
  }
  Size intrinsic_content_size() const override { return intrinsic; }
  Size fitting_size() const override { return fitting; }
};

// Answers as told: a reply, an unanswered close, or a late reply from a thread.
class ScriptedVerifier final : public OwnerVerifier {
 public:
  enum class Mode { Reply, Close, LateReply };
  Mode mode = Mode::Reply;
  AuthReply reply{true, 0};
  bool contexts = true, views = true, evaluable = true, make_view = true;
  Size intrinsic{64, 32};
  std::vector<std::pair<Policy, std::string>> asked;
  // Borrowed: ownership leaves with the unique_ptr, so follow an entry only while its view is
  // still shown.
  std::vector<FakeView*> made;
  // Copies that see a later invalidate() on the original, which is how tests check that a context
  // was ended.
  std::vector<LAContext> contexts_made;

  bool contexts_available() override { return contexts; }
  bool can_evaluate(LAContext&, Policy) override { return evaluable; }
  void evaluate(LAContext&, Policy policy, std::string_view reason, ReplySender sender) override {
    asked.emplace_back(policy, std::string(reason));
    switch (mode) {
      case Mode::Reply:
        sender.send(reply);
        break;
      // The sender is destroyed unsent when this call ends, which the waiting side must notice
      // instead of hanging.
      case Mode::Close:
        break;
      case Mode::LateReply:
        // The thread is detached and may outlive this call, so it takes the sender and a copy of
        // the reply and touches nothing of the verifier.
        std::thread([s = std::move(sender), r = reply]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          s.send(r);
        }).detach();
        break;
    }
  }
  bool auth_views_available() override { return views; }
  std::unique_ptr<AuthView> make_auth_view(LAContext& context) override {
    // Recorded before the make_view check, so a failed creation still leaves its context for the
    // test to inspect.
    contexts_made.push_back(context);
    if (!make_view) return nullptr;
    auto view = std::make_unique<FakeView>();
    view->intrinsic = intrinsic;
    made.push_back(view.get());
    return view;
  }
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verifier = std::make_shared<ScriptedVerifier>();
    old = set_owner_verifier(verifier);
    // The origin of 28 makes a forgotten conversion from web view to window coordinates show up in
    // the frame.
    web.frame = {0, 28, 800, 572};
    window.add_subview_above(web, web);
  }
  void TearDown() override {
    // Comes first because a shown view is linked to this fixture's window, which is about to be
    // destroyed. A view left over would also break the next test that expects none.
    platform::auth_view_remove();
    set_owner_verifier(old);
  }
  std::shared_ptr<ScriptedVerifier> verifier;
  std::shared_ptr<OwnerVerifier> old;
  FakeView window, web;
};

}  // namespace

TEST_F(AuthTest, VerifyOwnerAnswers) {
  auto ok = platform::verify_owner("unlock your vault");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->authenticated());
  ASSERT_EQ(verifier->asked.size(), 1u);
  EXPECT_EQ(verifier->asked[0], std::pair(Policy::Owner, std::string("unlock your vault")));

  verifier->mode = ScriptedVerifier::Mode::LateReply;
  // The reply arrives on another thread after 50 ms, so this passes only if the call waits for it.
  EXPECT_TRUE(platform::verify_owner("late"));

  verifier->mode = ScriptedVerifier::Mode::Reply;
  // These codes become a cancellation, which has its own kind; the codes in the next loop are
  // reported as failures with the number in the text.
  for (long code : {-2L, -4L, -9L}) {
    verifier->reply = {false, code};
    auto r = platform::verify_owner("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << code;
  }
  // Zero is in the list because a refusal with code 0 must still fail.
  for (long code : {-1L, -3L, -8L, 0L, -1004L}) {
    verifier->reply = {false, code};
    auto r = platform::verify_owner("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "macOS could not confirm it is you (LocalAuthentication error " + std::to_string(code) + ")");
  }

  verifier->mode = ScriptedVerifier::Mode::Close;
  auto closed = platform::verify_owner("x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "macOS did not answer the Touch ID request");

  // The mode is still Close, so getting this other text shows that availability is checked before
  // anything is asked.
  verifier->contexts = false;
  auto none = platform::verify_owner("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "LocalAuthentication is not available");
}

TEST_F(AuthTest, EmbeddedViewServesOneVerification) {
  // The result has two layers: an error outside, or success holding either a verified context or
  // nothing. Nothing means no view was there to use, and the verifier is not asked.
  auto none = platform::verify_owner_embedded("unlock your vault");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(verifier->asked.empty());

  ASSERT_TRUE(platform::auth_view_show(&web, 10, 10, 100, 100));
  auto first = platform::verify_owner_embedded("unlock your vault");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->authenticated());
  // The verification has to run on the very context the view was made with, since that view shows
  // this context's state.
  EXPECT_TRUE((*first)->same_as(verifier->contexts_made.back()));
  EXPECT_EQ(verifier->asked.back().first, Policy::Biometrics);

  // The first call used up the view's context, so the second finds none and the count of requests
  // stays at one.
  auto second = platform::verify_owner_embedded("unlock your vault");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(verifier->asked.size(), 1u);
}

TEST_F(AuthTest, EmbeddedOutcomes) {
  struct Case {
    ScriptedVerifier::Mode mode;
    long code;
    const char* expect;  // "none", "cancelled" or the failure text
  };
  // The codes that end in "none" succeed without a context, just as if no view were shown, though
  // verify_owner reports -1, -3 and -8 as failures. An unanswered close reads as error 0 here,
  // while verify_owner has a separate text for it.
  const Case cases[] = {
      {ScriptedVerifier::Mode::Reply, -1, "none"},
      {ScriptedVerifier::Mode::Reply, -3, "none"},
      {ScriptedVerifier::Mode::Reply, -5, "none"},
      {ScriptedVerifier::Mode::Reply, -6, "none"},
      {ScriptedVerifier::Mode::Reply, -7, "none"},
      {ScriptedVerifier::Mode::Reply, -8, "none"},
      {ScriptedVerifier::Mode::Reply, -2, "cancelled"},
      {ScriptedVerifier::Mode::Reply, -4, "cancelled"},
      {ScriptedVerifier::Mode::Reply, -9, "cancelled"},
      {ScriptedVerifier::Mode::Reply, -10, "macOS could not confirm it is you (LocalAuthentication error -10)"},
      {ScriptedVerifier::Mode::Close, 0, "macOS could not confirm it is you (LocalAuthentication error 0)"},
  };
  for (const auto& c : cases) {
    verifier->mode = c.mode;
    verifier->reply = {false, c.code};
    // Shown again for each case, because a verification uses the view up.
    ASSERT_TRUE(platform::auth_view_show(&web, 0, 0, 100, 100));
    auto r = platform::verify_owner_embedded("x");
    const std::string what = std::string(c.expect);
    if (what == "none") {
      ASSERT_TRUE(r) << c.code;
      EXPECT_FALSE(*r) << c.code;
    } else if (what == "cancelled") {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    } else {
      ASSERT_FALSE(r) << c.code;
      EXPECT_EQ(r.error().text(), what);
    }
  }
}

TEST_F(AuthTest, ShowFailures) {
  auto no_web = platform::auth_view_show(nullptr, 0, 0, 10, 10);
  ASSERT_FALSE(no_web);
  EXPECT_EQ(no_web.error().text(), "the window has no web view");

  verifier->views = false;
  auto unsupported = platform::auth_view_show(&web, 0, 0, 10, 10);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text(), "Touch ID inside the window is not supported on this platform yet");
  // Each flag is restored before the next step, so each failure has a single cause.
  verifier->views = true;

  verifier->evaluable = false;
  auto unavailable = platform::auth_view_show(&web, 0, 0, 10, 10);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), "Touch ID is not available right now");
  verifier->evaluable = true;

  verifier->make_view = false;
  auto not_made = platform::auth_view_show(&web, 0, 0, 10, 10);
  ASSERT_FALSE(not_made);
  EXPECT_EQ(not_made.error().text(), "macOS did not make the Touch ID view");
  // With no view to own it, the context must be ended and not left open.
  EXPECT_TRUE(verifier->contexts_made.back().invalidated());
  verifier->make_view = true;

  // Has no parent, so its superview is null and there is nowhere to insert the Touch ID view.
  FakeView loose;
  auto no_window = platform::auth_view_show(&loose, 0, 0, 10, 10);
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().text(), "the web view is not in a window yet");

  // None of these left a view behind.
  auto none = platform::verify_owner_embedded("x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AuthTest, ShowingAgainReplacesTheFirstView) {
  ASSERT_TRUE(platform::auth_view_show(&web, 0, 0, 100, 100));
  // Kept as a copy, since back() will name the second context after the next call.
  LAContext first_context = verifier->contexts_made.back();
  ASSERT_TRUE(platform::auth_view_show(&web, 0, 0, 100, 100));
  EXPECT_TRUE(first_context.invalidated());
  // The web view and the new view only; the first Touch ID view has left the window.
  ASSERT_EQ(window.children.size(), 2u);
  EXPECT_EQ(window.children[0], &web);
  EXPECT_EQ(window.children[1], verifier->made.back());
  EXPECT_EQ(verifier->made.size(), 2u);

  platform::auth_view_remove();
  EXPECT_EQ(window.children.size(), 1u);
  EXPECT_TRUE(verifier->contexts_made.back().invalidated());
}

TEST_F(AuthTest, PlaceAndRemoveWithoutViewDoNothing) {
  EXPECT_TRUE(platform::auth_view_place(&web, 0, 0, 10, 10));
  // Without a shown view even a null web view is fine; the same call fails further down once a
  // view exists.
  EXPECT_TRUE(platform::auth_view_place(nullptr, 0, 0, 10, 10));
  platform::auth_view_remove();
  EXPECT_EQ(window.children.size(), 1u);

  ASSERT_TRUE(platform::auth_view_show(&web, 0, 0, 100, 100));
  auto no_web = platform::auth_view_place(nullptr, 0, 0, 10, 10);
  ASSERT_FALSE(no_web);
  EXPECT_EQ(no_web.error().text(), "the window has no web view");
  FakeView loose;
  // A web view outside a window is no error when moving, unlike when showing.
  EXPECT_TRUE(platform::auth_view_place(&loose, 0, 0, 10, 10));

  // Moving keeps the natural size and recentres.
  ASSERT_TRUE(platform::auth_view_place(&web, 100, 200, 64, 64));
  // The 64 by 32 view fits the 64 by 64 slot unscaled. The 32 spare points of height leave 16
  // above it, and the web view's origin adds 28, so y is 244.
  EXPECT_EQ(verifier->made.back()->frame, (Rect{100, 200 + 16 + 28, 64, 32}));
}

TEST_F(AuthTest, NaturalSizeFallbacks) {
  verifier->intrinsic = {-1, -1};
  auto requested = platform::auth_view_show(&web, 0, 0, 40, 20);
  ASSERT_TRUE(requested);
  EXPECT_EQ(*requested, std::pair(40.0, 20.0));

  // A height of 1 is not taken as a natural size, and the usable width of 64 is dropped with it:
  // the requested pair is used whole.
  verifier->intrinsic = {64, 1};
  auto shown = platform::auth_view_show(&web, 0, 0, 40, 20);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, std::pair(40.0, 20.0));
}

TEST(FitAuthView, ShrinksToFitAndCentres) {
  FakeView window, web, view;
  web.frame = {10, 20, 800, 600};
  window.add_subview_above(web, web);
  // Half the natural width, twice the natural height: scale 0.5.
  fit_auth_view(view, web, window, 100, 40, 30, 50, 50, 80);
  // The scale is the smaller of 50/100 and 80/40, giving 50 by 20. The 60 spare points of height
  // put 30 above, and the web view's origin adds 10 and 20, so the frame starts at (40, 100).
  EXPECT_EQ(view.frame, (Rect{30 + 10, 50 + 30 + 20, 50, 20}));
  // The bounds keep the natural size while the frame shrinks, so the content is drawn scaled down
  // instead of cut off.
  EXPECT_EQ(view.bounds_size, (Size{100, 40}));

  // A larger slot: natural size, centred.
  fit_auth_view(view, web, window, 100, 40, 0, 0, 300, 100);
  // The slot would allow a scale of 2.5, but the view does not grow. The spare 200 by 60 is halved
  // to offsets of 100 and 30.
  EXPECT_EQ(view.frame, (Rect{100 + 10, 30 + 20, 100, 40}));
  EXPECT_EQ(view.bounds_size, (Size{100, 40}));

  // Coordinates that grow upward: the top is measured from the bottom.
  web.flipped = false;
  web.own_bounds = {0, 0, 800, 600};
  fit_auth_view(view, web, window, 100, 40, 0, 0, 300, 100);
  // The view's lower edge is 600 - 30 - 40 = 530 in the web view, and the origin's 20 makes it
  // 550.
  EXPECT_EQ(view.frame, (Rect{110, 600 - 30 - 40 + 20, 100, 40}));
}

TEST(FitAuthView, ExactFitKeepsScaledBounds) {
  FakeView window, web, view;
  window.add_subview_above(web, web);
  // Scale 1 with nothing to spare; the bounds size must be set even so.
  fit_auth_view(view, web, window, 100, 40, 0, 0, 100, 40);
  EXPECT_EQ(view.frame, (Rect{0, 0, 100, 40}));
  EXPECT_EQ(view.bounds_size, (Size{100, 40}));
}

TEST(PolkitVerifier, NoEmbeddedView) {
  auto old = set_owner_verifier(backends::program_verifier("/bin/true"));
  FakeView window, web;
  window.add_subview_above(web, web);
  auto r = platform::auth_view_show(&web, 0, 0, 10, 10);
  // Restored before the assertions, because a failed ASSERT returns at once and would leave this
  // verifier installed for later tests.
  set_owner_verifier(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(r.error().text(), "Touch ID inside the window is not supported on this platform yet");
}

}  // namespace auth_test
