/*
 * Carries calls from the web page to native commands and their answers back. The injected script
 * posts the key, command and arguments as JSON; handle checks shape, key and permission in that
 * order, then runs a window command directly or passes the call to the dispatcher. Failures found
 * here are answered at once, while dispatched answers travel through post_to_main.
 */
#include "main/bridge.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "commands/error_codes.hpp"
#include "main/acl.hpp"
#include "main/policy.hpp"

namespace app {

std::string new_invoke_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 32 are filled.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the invoke key");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0xaf becomes "af", and 32 bytes give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Bridge::Bridge(std::string key, Hooks hooks) : key_(std::move(key)), hooks_(std::move(hooks)) {}

std::string Bridge::init_script() const {
  // The early return keeps a second run of the script from redefining the global, which is neither
  // writable nor configurable. Handler and post are captured up front, and the key stays inside
  // the closure rather than on the window object.
  std::string s = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler || window.@GLOBAL@) return;
  const post = handler.postMessage.bind(handler);
  const KEY = "@KEY@";
  const invoke = (cmd, args) =>
    post({ key: KEY, cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
      const answer = JSON.parse(text);
      // A failure the window acts on carries its code beside the text.
      if (Object.prototype.hasOwnProperty.call(answer, "error"))
        throw typeof answer.code === "string" ? Object.assign(new Error(answer.error), { code: answer.code }) : answer.error;
      return answer.ok;
    });
  Object.defineProperty(window, "@GLOBAL@", {
    value: Object.freeze({ core: Object.freeze({ invoke }) }),
    enumerable: false, configurable: false, writable: false,
  });
  const interactive = "a,button,input,select,textarea,label,[contenteditable],[role=button]";
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[@DRAG@]") || e.target.closest(interactive)) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging")
      .catch(() => {});
  }, true);
})();)JS";
  auto put = [&](std::string_view tag, std::string_view value) {
    // The search resumes behind the inserted value, so a value that held its own tag could not
    // make the loop run forever.
    for (auto at = s.find(tag); at != std::string::npos; at = s.find(tag, at + value.size())) {
      s.replace(at, tag.size(), value);
    }
  };
  put("@HANDLER@", kMessageHandler);
  put("@GLOBAL@", kUiGlobal);
  put("@DRAG@", kDragRegionAttribute);
  put("@KEY@", key_);
  return s;
}

// On success the text must already be JSON, since it is pasted in unquoted; empty text gives
// {"ok":null}. On failure it is a plain message for error_answer to wrap.
std::string reply_envelope(bool ok, const std::string& text, vault::state::ErrorCode code) {
  if (ok) return "{\"ok\":" + (text.empty() ? std::string("null") : text) + "}";
  return commands::error_answer(text, code);
}

namespace {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length instead of stopping at the first, so the time
  // taken does not show how many leading characters matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void Bridge::handle(const Caller& caller, std::string_view message, Reply reply) const {
  // With exceptions turned off, unreadable text yields a discarded value, which the object test
  // below also rejects.
  auto msg = nlohmann::json::parse(message, nullptr, false);
  if (!msg.is_object()) return reply(false, "The call could not be read.", vault::state::ErrorCode::Plain);
  auto key = msg.find("key");
  // An empty own key refuses every call; otherwise a message with an empty key would match it.
  if (key == msg.end() || !key->is_string() || key_.empty() ||
      !same_key(key->get_ref<const std::string&>(), key_)) {
    return reply(false, "The call did not come from Telvar Vault.", vault::state::ErrorCode::Plain);
  }
  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) {
    return reply(false, "The call names no command.", vault::state::ErrorCode::Plain);
  }
  std::string cmd = *cmd_it;
  // Permission comes before existence, so an unknown name is normally answered as not allowed
  // rather than not found.
  if (!command_allowed(cmd, caller.window_label, is_app_url(caller.page_url))) {
    return reply(false, not_allowed_text(cmd), vault::state::ErrorCode::Plain);
  }
  if (cmd.starts_with("plugin:window|")) {
    // Window commands are answered with null straight away, whether or not a hook is set, and
    // never reach the dispatcher.
    if (hooks_.window_command) hooks_.window_command(cmd);
    return reply(true, "null", vault::state::ErrorCode::Plain);
  }
  // A missing is_command hook is treated like an unknown command.
  if (!hooks_.is_command || !hooks_.is_command(cmd)) {
    return reply(false, not_found_text(cmd), vault::state::ErrorCode::Plain);
  }
  nlohmann::json args = nlohmann::json::object();
  // Missing or null arguments become an empty object, so the dispatcher gets "{}" rather than
  // "null".
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) args = *a;
  // Copied so that the callback holds no reference to this Bridge and can run after handle has
  // returned.
  auto post = hooks_.post_to_main;
  hooks_.dispatch(cmd, args.dump(), [post, reply](bool ok, std::string text, vault::state::ErrorCode code) {
    // The answer is handed to post_to_main instead of being sent from wherever the command
    // finished; mutable allows the text to be moved on.
    post([reply, ok, text = std::move(text), code]() mutable { reply(ok, std::move(text), code); });
  });
}

}  // namespace app
