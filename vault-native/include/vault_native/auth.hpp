#pragma once
// Owner verification: the system's own prompt, and the embedded authentication
// view placed inside the app's window.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vault_native/error.hpp"

namespace vault_native {

// An authentication context. Copies share one state; a context that passed a
// verification stays authenticated until it is invalidated.
class LAContext {
 public:
  LAContext();
  bool authenticated() const;
  bool invalidated() const;
  void mark_authenticated();
  void invalidate();
  bool same_as(const LAContext& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Policies a context can evaluate.
enum class Policy : std::uint8_t {
  Biometrics = 1,  // Touch ID only
  Owner = 2,       // Touch ID or the login password
};

// Codes of a failed evaluation that are treated specially.
namespace la_code {
inline constexpr long kAuthenticationFailed = -1;
inline constexpr long kUserCancel = -2;
inline constexpr long kUserFallback = -3;
inline constexpr long kSystemCancel = -4;
inline constexpr long kPasscodeNotSet = -5;
inline constexpr long kBiometryNotAvailable = -6;
inline constexpr long kBiometryNotEnrolled = -7;
inline constexpr long kBiometryLockout = -8;
inline constexpr long kAppCancel = -9;
inline constexpr long kNotInteractive = -1004;
}  // namespace la_code

// The answer of one evaluation: success, or failure with its code (0 when
// none). A back end that knows what the person can do about a failure says so
// in `text`, which is then the failure's text.
struct AuthReply {
  AuthReply() = default;
  AuthReply(bool success_, long code_, std::string text_ = {})
      : success(success_), code(code_), text(std::move(text_)) {}
  bool success = false;
  long code = 0;
  std::string text;
};

// Sending half of a one-message channel. Dropping it unsent closes the channel.
class ReplySender {
 public:
  struct Slot;
  explicit ReplySender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void send(AuthReply reply);

 private:
  void close();
  std::shared_ptr<Slot> slot_;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// A view of the window system, as far as placing the authentication view needs it.
class NativeView {
 public:
  virtual ~NativeView() = default;
  virtual bool is_flipped() const = 0;
  virtual Rect bounds() const = 0;
  virtual NativeView* superview() = 0;
  // `r` from this view's coordinates into `to`'s.
  virtual Rect convert_rect_to(const Rect& r, const NativeView& to) const = 0;
  virtual void set_frame(const Rect& frame) = 0;
  virtual void set_bounds_size(const Size& size) = 0;
  // Called on a superview: adds `view` ordered just above `relative`.
  virtual void add_subview_above(NativeView& view, NativeView& relative) = 0;
  virtual void remove_from_superview() = 0;
};

// The system's Touch ID button view.
class AuthView : public NativeView {
 public:
  virtual Size intrinsic_content_size() const = 0;
  virtual Size fitting_size() const = 0;
};

// The platform's authentication service.
class OwnerVerifier {
 public:
  virtual ~OwnerVerifier() = default;
  // Whether contexts can be made at all.
  virtual bool contexts_available() = 0;
  virtual bool can_evaluate(LAContext& context, Policy policy) = 0;
  // Starts an evaluation; the answer goes into `reply`, from any thread.
  virtual void evaluate(LAContext& context, Policy policy, std::string_view reason, ReplySender reply) = 0;
  // Whether the system has an embedded authentication view.
  virtual bool auth_views_available() = 0;
  // The view for `context` in the small control size; null when none was made.
  virtual std::unique_ptr<AuthView> make_auth_view(LAContext& context) = 0;
};

// Replaces the process-wide verifier (the default is the system's); answers the old one.
std::shared_ptr<OwnerVerifier> set_owner_verifier(std::shared_ptr<OwnerVerifier> verifier);
std::shared_ptr<OwnerVerifier> owner_verifier();

// Places `view` in `superview` for the slot (x, y, w, h) given in the web page's
// coordinates (origin top left, y down): shrunk to fit, never grown, centred.
void fit_auth_view(NativeView& view, NativeView& web_view, NativeView& superview, double natural_width,
                   double natural_height, double x, double y, double w, double h);

namespace platform {

// Asks the system to confirm the device owner; blocks until answered.
Result<LAContext> verify_owner(std::string_view reason);
// Uses the shown embedded view once; none when the view cannot settle it.
Result<std::optional<LAContext>> verify_owner_embedded(std::string_view reason);

// Main thread only. Answers the view's natural (width, height).
Result<std::pair<double, double>> auth_view_show(NativeView* web_view, double x, double y, double w, double h);
Result<void> auth_view_place(NativeView* web_view, double x, double y, double w, double h);
void auth_view_remove();

}  // namespace platform
}  // namespace vault_native
