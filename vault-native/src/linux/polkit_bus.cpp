// Owner verification through polkit's CheckAuthorization, asked in process
// over D-Bus. The bus address is fixed when the verifier is made (the system
// bus's socket by default), never read from the environment, so nobody can
// put a stand-in authority in polkit's place. The subject is this process
// (pid, start time, uid); polkit asks the person through their desktop's
// authentication agent. Each purpose has its own action with a fixed message
// in the policy file; the app passes no details.
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include "linux/polkit_check.hpp"
#include "vault_native/backends.hpp"

namespace vault_native::backends {

namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;

// Makes a C free function into a unique_ptr deleter, so the GLib values below are released on each
// return path.
template <class T, void (*Free)(T*)>
struct GFreer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// g_object_unref() takes an untyped pointer; this wrapper has the typed signature that GFreer asks
// for.
void unref_object(GDBusConnection* c) { g_object_unref(c); }
using Connection = std::unique_ptr<GDBusConnection, GFreer<GDBusConnection, unref_object>>;
using Variant = std::unique_ptr<GVariant, GFreer<GVariant, g_variant_unref>>;
using GError_ = std::unique_ptr<GError, GFreer<GError, g_error_free>>;

}  // namespace

// Returns field 22 of /proc/<pid>/stat, the start time in clock ticks since boot, or 0 when the
// file is missing or too short.
std::uint64_t process_start_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream buffer;
  buffer << stat.rdbuf();
  const std::string text = buffer.str();
  // The second field is the program name in brackets and may itself contain spaces and brackets,
  // so counting starts after the last ')'. In "42 (a) b) S 1 ...", the first field read is "S",
  // which is field 3, hence the loop's start at 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

namespace {

// Ties the opening words of a reason to the polkit action that is asked for.
struct Purpose {
  std::string_view prefix;
  std::string_view action;
};

// Which action a reason belongs to, by how the app words it; the first match wins.
constexpr std::array<Purpose, 11> kPurposes{{
    {"unlock your vault", "com.telvar.vault.unlock"},
    {"add a new Mac", "com.telvar.vault.add-computer"},
    {"fill your card ", "com.telvar.vault.fill-card"},
    {"connect Ramp", "com.telvar.vault.manage-cards"},
    {"close a Ramp card", "com.telvar.vault.manage-cards"},
    {"sign in to ", "com.telvar.vault.passkey"},
    {"save a passkey for ", "com.telvar.vault.passkey"},
    {"use a key kept by", "com.telvar.vault.use-key"},
    {"fill ", "com.telvar.vault.approve"},
    {"session ", "com.telvar.vault.approve"},
    {"generate ", "com.telvar.vault.approve"},
}};

const std::string kNoBus =
    "Telvar Vault could not reach the system message bus to confirm it is you. Check that D-Bus is running "
    "(systemctl status dbus), then try again.";
const std::string kNoPolkit =
    "Telvar Vault could not confirm it is you because polkit is not running. Install and start polkitd "
    "(Debian package polkitd), then try again.";
const std::string kNoAction =
    "Telvar Vault could not confirm it is you because its polkit actions are not installed. Reinstall Telvar "
    "Vault (scripts/install-deps.sh), then try again.";
const std::string kNoAgent =
    "Telvar Vault could not confirm it is you: no password prompt could be shown. Log in to a desktop session "
    "with a polkit authentication agent, then try again.";
const std::string kRefused =
    "This computer's polkit rules do not let Telvar Vault confirm it is you, so nothing was done. Ask whoever "
    "looks after this computer to allow it.";
const std::string kTimedOut =
    "Nobody answered the request to confirm it is you in time, so it was cancelled. Try again and answer the "
    "password prompt.";

// `error` must not be null. Callers strip the GDBus prefix first where there is one, so that the
// quoted text is polkit's own.
std::string polkit_failed(const GError* error) {
  return "Telvar Vault could not confirm it is you: polkit answered \"" + std::string(error->message) +
         "\". Try again; if it keeps failing, restart polkitd.";
}

// Turns a failed call into a reply with a message the person can act on. Specific errors are
// tested before general ones: an unknown service is reported by the bus as a remote error too, and
// would otherwise get the general polkit text instead of kNoPolkit.
AuthReply failure(GDBusConnection* bus, const GError* error, const std::string& cancel_id) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    // Close the prompt that may still be open.
    GError* ignored = nullptr;
    // The timeout ends only this side's wait, so polkit is told to drop the check, by the same id
    // it was started with. The reply is the same whether or not the cancel works.
    Variant done(g_dbus_connection_call_sync(bus, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                                             "CancelCheckAuthorization", g_variant_new("(s)", cancel_id.c_str()),
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &ignored));
    if (ignored) g_error_free(ignored);
    return {false, la_code::kNotInteractive, kTimedOut};
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return {false, la_code::kNotInteractive, kNoPolkit};
  }
  if (g_dbus_error_is_remote_error(error)) {
    // Stripping the prefix edits the message in place, and `error` is const and belongs to the
    // caller, so a copy is edited.
    GError_ owned(g_error_copy(error));
    const std::string message = owned->message;
    // polkit reports an action it has no policy file for only through its wording, hence the text
    // match.
    if (message.find("is not registered") != std::string::npos) return {false, la_code::kNotInteractive, kNoAction};
    g_dbus_error_strip_remote_error(owned.get());
    return {false, la_code::kNotInteractive, polkit_failed(owned.get())};
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return {false, la_code::kNotInteractive, kNoPolkit};
  return {false, la_code::kNotInteractive, polkit_failed(error)};
}

}  // namespace

namespace {

// The result of one CheckAuthorization call. The flags carry an answer only while `error` is
// empty.
struct Checked {
  GError_ error;
  bool authorized = false;
  bool challenge = false;
  bool dismissed = false;
};

// Sends one CheckAuthorization request and waits for it. With flags 0 polkit answers from its
// rules alone; with kAllowUserInteraction it may ask the person, and the call blocks until they
// answer or `timeout` runs out.
Checked check_once(GDBusConnection* bus, const PolkitSubject& subject, const std::string& action,
                   const std::map<std::string, std::string>& details, guint32 flags, const std::string& cancel_id,
                   std::chrono::milliseconds timeout) {
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
  const char* kind = "unix-process";
  // A bus name wins over the process fields. With bus_name ":1.42" the subject is {name: ":1.42"}
  // and pid, start time and uid are not sent.
  if (!subject.bus_name.empty()) {
    kind = "system-bus-name";
    g_variant_builder_add(&fields, "{sv}", "name", g_variant_new_string(subject.bus_name.c_str()));
  } else {
    g_variant_builder_add(&fields, "{sv}", "pid", g_variant_new_uint32(subject.pid));
    g_variant_builder_add(&fields, "{sv}", "start-time", g_variant_new_uint64(subject.start_time));
    g_variant_builder_add(&fields, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(subject.uid)));
  }
  GVariantBuilder extra;
  g_variant_builder_init(&extra, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : details) g_variant_builder_add(&extra, "{ss}", key.c_str(), value.c_str());
  GError* raw = nullptr;
  // g_variant_new() finishes both builders and the call consumes the result, so neither needs
  // clearing afterwards. The inner brackets hold the subject; after them come action, details,
  // flags and cancel id.
  Variant answer(g_dbus_connection_call_sync(
      bus, kAuthorityName, kAuthorityPath, kAuthorityInterface, "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", kind, &fields, action.c_str(), &extra, flags, cancel_id.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &raw));
  Checked out;
  out.error.reset(raw);
  if (!answer) return out;
  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  GVariantIter* result_details = nullptr;
  g_variant_get(answer.get(), "((bba{ss}))", &authorized, &challenge, &result_details);
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  // The "&s" strings are borrowed from `answer`. polkit.dismissed is how polkit says the person
  // closed the prompt, as opposed to failing it.
  while (g_variant_iter_next(result_details, "{&s&s}", &key, &value)) {
    if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true") out.dismissed = true;
  }
  g_variant_iter_free(result_details);
  out.authorized = authorized;
  out.challenge = challenge;
  return out;
}

}  // namespace

const std::string kWrongPassword =
    "The password was not accepted, so nothing was done. Try again and type the password you log in with.";

// Asks polkit in two steps, first silently and then with a prompt, so that a refusal by the rules,
// an absent agent, a cancelled prompt and a wrong password each get their own reply.
AuthReply check_authorization(GDBusConnection* bus, const PolkitSubject& subject, const std::string& action,
                              std::chrono::milliseconds timeout, const std::map<std::string, std::string>& details,
                              const std::string& given_cancel_id) {
  // Atomic, so checks on several threads get different ids. In process 4242 the first two are
  // "telvar-4242-1" and "telvar-4242-2"; an id given by the caller leaves the counter alone.
  static std::atomic<unsigned> serial{0};
  const std::string cancel_id =
      given_cancel_id.empty() ? "telvar-" + std::to_string(getpid()) + "-" + std::to_string(++serial) : given_cancel_id;

  // Without asking anyone: allowed outright, refused by the rules, or the person is to be asked.
  Checked first = check_once(bus, subject, action, details, 0, cancel_id, timeout);
  if (first.error) return failure(bus, first.error.get(), cancel_id);
  if (first.authorized) return {true, 0, {}};
  // Neither allowed nor open to a challenge: a password would not change the answer, so no prompt
  // is opened.
  if (!first.challenge) return {false, la_code::kAuthenticationFailed, kRefused};

  // The timeout applies afresh to this second call, so a limit of 60 seconds can add up to about
  // 120 for both.
  Checked asked = check_once(bus, subject, action, details, kAllowUserInteraction, cancel_id, timeout);
  if (asked.error) return failure(bus, asked.error.get(), cancel_id);
  if (asked.authorized) return {true, 0, {}};
  // Tested before `challenge`, so an answer carrying both counts as a cancel. It has its own code
  // and no message.
  if (asked.dismissed) return {false, la_code::kUserCancel, {}};
  // A check that still needs the person after they were allowed to be asked:
  // nobody could ask them.
  if (asked.challenge) return {false, la_code::kNotInteractive, kNoAgent};
  return {false, la_code::kAuthenticationFailed, kWrongPassword};
}

namespace {

// Answers owner checks for the app: evaluate() maps the reason to an action, opens a bus
// connection and runs check_authorization(). All of it happens on the calling thread, which may
// wait for as long as the person takes to answer, and the reply is sent before evaluate() returns.
class PolkitBusVerifier final : public OwnerVerifier {
 public:
  PolkitBusVerifier(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), timeout_(timeout) {}

  bool contexts_available() override { return true; }

  // There is no fingerprint-only policy here.
  bool can_evaluate(LAContext&, Policy policy) override { return policy == Policy::Owner; }

  void evaluate(LAContext&, Policy policy, std::string_view reason, ReplySender reply) override {
    if (policy != Policy::Owner) {
      reply.send({false, la_code::kBiometryNotAvailable, {}});
      return;
    }
    reply.send(check(action_for(reason)));
  }

  bool auth_views_available() override { return false; }
  std::unique_ptr<AuthView> make_auth_view(LAContext&) override { return nullptr; }

 private:
  // Table order decides. "fill your card ending 1234" begins with both "fill your card " and "fill
  // ", and gets fill-card because that row stands higher; a new longer prefix must go above the
  // shorter one it extends. A reason that matches no row falls back to kOwnerAction.
  static std::string action_for(std::string_view reason) {
    for (const auto& purpose : kPurposes) {
      if (reason.starts_with(purpose.prefix)) return std::string(purpose.action);
    }
    return std::string(kOwnerAction);
  }

  AuthReply check(const std::string& action) {
    GError* raw = nullptr;
    Connection bus(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    // Takes ownership at once, so the error is freed on each return; kNoBus is reported whatever
    // its text was.
    GError_ error(raw);
    if (!bus) return {false, la_code::kNotInteractive, kNoBus};
    // A pid can be reused after a process ends, so the start time goes with it to pin down this
    // very process. The empty bus name makes check_once() send the process fields.
    const PolkitSubject self{static_cast<std::uint32_t>(getpid()), process_start_time(getpid()),
                             static_cast<std::uint32_t>(getuid()), {}};
    return check_authorization(bus.get(), self, action, timeout_);
  }

  std::string address_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<OwnerVerifier> polkit_bus_verifier(std::string bus_address, std::chrono::milliseconds timeout) {
  return std::make_shared<PolkitBusVerifier>(std::move(bus_address), timeout);
}

}  // namespace vault_native::backends
