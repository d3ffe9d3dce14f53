/*
 * Gets the owner's confirmation through LocalAuthentication, either in a request of its own or
 * through a view embedded beside the web view, and hands back the confirmed LAContext. Each
 * request gives the verifier a ReplySender and blocks the calling thread until that one-message
 * channel closes. The embedded path needs auth_view_show before verify_owner_embedded;
 * auth_view_place and auth_view_remove work on the same single ShownView, guarded by one mutex.
 * That mutex is not held while waiting for an answer, so the view can still be moved or removed
 * meanwhile.
 */
#include "vault_native/auth.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "backend_slot.hpp"
#include "vault_native/backends.hpp"

namespace vault_native {

// ---- LAContext

struct LAContext::State {
  std::atomic<bool> authenticated{false};
  std::atomic<bool> invalidated{false};
};

LAContext::LAContext() : state_(std::make_shared<State>()) {}
// Invalidation wins over success: nothing here clears the flag, so a later mark_authenticated
// cannot revive the context.
bool LAContext::authenticated() const { return state_->authenticated && !state_->invalidated; }
bool LAContext::invalidated() const { return state_->invalidated; }
void LAContext::mark_authenticated() { state_->authenticated = true; }
void LAContext::invalidate() { state_->invalidated = true; }

// ---- one-message channel

struct ReplySender::Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<AuthReply> reply;
  // The waiter watches this flag, not `reply`: closed with no reply means the request ended
  // unanswered.
  bool closed = false;
};

// Closes its own channel before taking the other, or a thread waiting on the old slot would never
// wake.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// A verifier that drops its sender without answering still wakes the waiter, which then sees no
// reply.
ReplySender::~ReplySender() { close(); }

// Reply and closed flag change under one lock, so a waiter that sees closed also sees the reply.
// Dropping the slot afterwards makes the sender single use: a second send, or the close in the
// destructor, returns at the null check.
void ReplySender::send(AuthReply reply) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->closed) slot_->reply = reply;
    slot_->closed = true;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

void ReplySender::close() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->closed = true;
  }
  slot_->cv.notify_all();
  slot_.reset();
}

namespace {

// Evaluates and waits with no time limit; none when the channel closed unanswered.
std::optional<AuthReply> evaluate_and_wait(OwnerVerifier& verifier, LAContext& context, Policy policy,
                                           std::string_view reason) {
  auto slot = std::make_shared<ReplySender::Slot>();
  verifier.evaluate(context, policy, reason, ReplySender(slot));
  std::unique_lock lock(slot->mutex);
  // If the verifier answers inside evaluate, closed is already true and this returns at once; the
  // predicate also covers spurious wakeups.
  slot->cv.wait(lock, [&] { return slot->closed; });
  return slot->reply;
}

bool is_cancel(long code) {
  return code == la_code::kUserCancel || code == la_code::kSystemCancel || code == la_code::kAppCancel;
}

Error not_confirmed(long code) {
  return Error::failed(fmt::format("macOS could not confirm it is you (LocalAuthentication error {})", code));
}

// ---- the embedded view's state

struct ShownView {
  LAContext context;
  std::unique_ptr<AuthView> view;
  double natural_width = 0;
  double natural_height = 0;
  // Set once an evaluation has begun; a shown view serves one request, and a new one needs another
  // auth_view_show.
  bool used = false;
};

struct AuthViewState {
  std::mutex mutex;
  std::optional<ShownView> shown;
};

AuthViewState& view_state() {
  static AuthViewState state;
  return state;
}

// Copies of a context share its state, so this also ends one that verify_owner_embedded has
// already handed out.
void dismiss(ShownView& shown) {
  shown.context.invalidate();
  if (shown.view) shown.view->remove_from_superview();
  shown.view.reset();
}

}  // namespace

// ---- verifier selection

namespace {
BackendSlot<OwnerVerifier>& verifier_slot() {
  static BackendSlot<OwnerVerifier> slot(backends::system_owner_verifier);
  return slot;
}
}  // namespace

std::shared_ptr<OwnerVerifier> set_owner_verifier(std::shared_ptr<OwnerVerifier> verifier) {
  return verifier_slot().set(std::move(verifier));
}

std::shared_ptr<OwnerVerifier> owner_verifier() { return verifier_slot().get(); }

// ---- geometry

void fit_auth_view(NativeView& view, NativeView& web_view, NativeView& superview, double natural_width,
                   double natural_height, double x, double y, double w, double h) {
  // Shrinks to fit but never enlarges. A natural size of 200x100 in a 100x100 box at (10, 20)
  // gives scale 0.5, so a 100x50 view at left 10, top 45. fmin ignores a NaN operand, so 0/0 on
  // both axes leaves scale 1.
  const double scale = std::fmin(std::fmin(w / natural_width, h / natural_height), 1.0);
  const double width = natural_width * scale;
  const double height = natural_height * scale;
  const double left = x + (w - width) / 2;
  double top = y + (h - height) / 2;
  // The incoming y counts down from the top, while an unflipped view counts up from the bottom.
  // With a height of 600, the top of 45 above becomes 600 - 45 - 50 = 505.
  if (!web_view.is_flipped()) top = web_view.bounds().height - top - height;
  view.set_frame(web_view.convert_rect_to(Rect{left, top, width, height}, superview));
  // Bounds larger than the frame make AppKit draw the content scaled down instead of clipping it.
  if (scale < 1) {
    view.set_bounds_size(Size{natural_width, natural_height});
  } else {
    view.set_bounds_size(Size{width, height});
  }
}

namespace platform {

Result<LAContext> verify_owner(std::string_view reason) {
  auto verifier = owner_verifier();
  if (!verifier->contexts_available()) return fail(Error::failed("LocalAuthentication is not available"));
  LAContext context;
  auto reply = evaluate_and_wait(*verifier, context, Policy::Owner, reason);
  if (!reply) return fail(Error::failed("macOS did not answer the Touch ID request"));
  if (reply->success) {
    context.mark_authenticated();
    return context;
  }
  if (is_cancel(reply->code)) return fail(Error::cancelled());
  if (!reply->text.empty()) return fail(Error::failed(reply->text));
  return fail(not_confirmed(reply->code));
}

Result<std::optional<LAContext>> verify_owner_embedded(std::string_view reason) {
  std::optional<LAContext> taken;
  {
    auto& state = view_state();
    std::lock_guard lock(state.mutex);
    if (!state.shown || state.shown->used) return std::optional<LAContext>{};
    // Claimed under the lock, so two callers cannot both evaluate the same context.
    state.shown->used = true;
    taken = state.shown->context;
  }
  auto verifier = owner_verifier();
  auto reply = evaluate_and_wait(*verifier, *taken, Policy::Biometrics, reason);
  const long code = reply ? reply->code : 0;
  if (reply && reply->success) {
    taken->mark_authenticated();
    return taken;
  }
  // These codes give an empty optional, the same result as having no unused view, so the caller
  // can tell them from a cancel or another failure, which are errors.
  switch (code) {
    case la_code::kAuthenticationFailed:
    case la_code::kUserFallback:
    case la_code::kPasscodeNotSet:
    case la_code::kBiometryNotAvailable:
    case la_code::kBiometryNotEnrolled:
    case la_code::kBiometryLockout:
      return std::optional<LAContext>{};
    default:
      break;
  }
  if (is_cancel(code)) return fail(Error::cancelled());
  return fail(not_confirmed(code));
}

Result<std::pair<double, double>> auth_view_show(NativeView* web_view, double x, double y, double w, double h) {
  // The old view goes before any check, so a failed show leaves none in place.
  auth_view_remove();
  if (web_view == nullptr) return fail(Error::failed("the window has no web view"));
  auto verifier = owner_verifier();
  if (!verifier->contexts_available()) return fail(Error::failed("LocalAuthentication is not available"));
  if (!verifier->auth_views_available()) return fail(Error::unsupported(kFeatureEmbeddedTouchId));

  LAContext context;
  if (!verifier->can_evaluate(context, Policy::Biometrics)) {
    context.invalidate();
    return fail(Error::failed("Touch ID is not available right now"));
  }
  auto view = verifier->make_auth_view(context);
  if (!view) {
    context.invalidate();
    return fail(Error::failed("macOS did not make the Touch ID view"));
  }

  Size natural = view->intrinsic_content_size();
  // Written as a negated comparison so that NaN fails too, as does the -1 AppKit reports for no
  // intrinsic size. The last resort is the box itself, which gives scale 1.
  if (!(natural.width > 1) || !(natural.height > 1)) {
    const Size fitting = view->fitting_size();
    natural = (fitting.width > 1 && fitting.height > 1) ? fitting : Size{w, h};
  }

  NativeView* superview = web_view->superview();
  if (superview == nullptr) {
    context.invalidate();
    return fail(Error::failed("the web view is not in a window yet"));
  }
  fit_auth_view(*view, *web_view, *superview, natural.width, natural.height, x, y, w, h);
  superview->add_subview_above(*view, *web_view);

  // Another show may have stored its view since the removal at the top; it is swapped out under
  // the lock and dismissed after it.
  std::optional<ShownView> replaced;
  {
    auto& state = view_state();
    std::lock_guard lock(state.mutex);
    replaced = std::move(state.shown);
    state.shown = ShownView{context, std::move(view), natural.width, natural.height, false};
  }
  if (replaced) dismiss(*replaced);
  return std::pair{natural.width, natural.height};
}

Result<void> auth_view_place(NativeView* web_view, double x, double y, double w, double h) {
  auto& state = view_state();
  std::lock_guard lock(state.mutex);
  if (!state.shown) return {};
  if (web_view == nullptr) return fail(Error::failed("the window has no web view"));
  NativeView* superview = web_view->superview();
  if (superview == nullptr) return {};
  fit_auth_view(*state.shown->view, *web_view, *superview, state.shown->natural_width,
                state.shown->natural_height, x, y, w, h);
  return {};
}

void auth_view_remove() {
  std::optional<ShownView> taken;
  {
    auto& state = view_state();
    std::lock_guard lock(state.mutex);
    taken = std::move(state.shown);
    // A moved-from optional still holds a value, so without the reset later calls would find a
    // ShownView whose view pointer is null.
    state.shown.reset();
  }
  if (taken) dismiss(*taken);
}

}  // namespace platform
}  // namespace vault_native
