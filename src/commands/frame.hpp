#pragma once
// The frame every command runs in: the call with its payload and reply,
// argument decoding by JSON key, and the hand-off to the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/runtime.hpp"
#include "commands/dispatch.hpp"
#include "vault_core/json.hpp"
#include "vault_core/secure.hpp"

namespace app::commands {

namespace json = vault_core::json;
using vault_core::SecureString;

// A command's result: a value (null when the work yields nothing) or an error
// with the code made where it happened.
using vault::state::AppError;
using Answer = std::expected<json::Value, AppError>;
// An error that keeps its code (json::fail takes the text alone).
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// Every text inside `v` overwritten with zeros (keys are not secrets).
using json::wipe_texts;
// `s`'s whole buffer overwritten with zeros.
void wipe_string(std::string& s) noexcept;

// The arguments of one call. Whatever text it still holds is wiped when it goes.
class Payload {
 public:
  Payload() = default;
  // JSON text; text that is not JSON counts as a bytes payload. `text` is wiped.
  static Payload from_text(std::string text);
  static Payload from_value(json::Value v);
  static Payload raw_bytes();
  Payload(Payload&& o) noexcept : value_(std::move(o.value_)), bytes_(o.bytes_) {}
  Payload& operator=(Payload&& o) noexcept;
  ~Payload() { wipe_texts(value_); }

  bool bytes() const { return bytes_; }
  // The value under `key`; null when absent or when the payload is not an object.
  json::Value* find(std::string_view key);
  void wipe() noexcept { wipe_texts(value_); }

 private:
  json::Value value_;
  bool bytes_ = false;
};

// One command call: name, payload, calling window and the reply. It answers
// exactly once; a call dropped unanswered answers
// "background task failed: task {id} was cancelled".
class Call {
 public:
  Call(std::string_view name, Payload payload, std::shared_ptr<CallingWindow> window, Reply reply,
       std::uint64_t task_id);
  Call(Call&& o) noexcept;
  Call& operator=(Call&&) = delete;
  ~Call();

  std::string_view name() const { return name_; }
  Payload& payload() { return payload_; }
  std::uint64_t task_id() const { return task_id_; }
  // The calling window, or "current webview is not a WebviewWindow".
  json::Expected<std::shared_ptr<CallingWindow>> window() const;

  void answer(Answer a);
  // An answer already written as JSON text (a record in its own member order).
  void answer_text(std::string json_text);
  // A body's answer that holds such a text, or its error.
  void answer_text_of(Answer a);
  void fail(AppError e) { answer(commands::fail(std::move(e))); }
  bool answered() const { return !reply_; }

 private:
  std::string_view name_;
  Payload payload_;
  std::shared_ptr<CallingWindow> window_;
  Reply reply_;
  std::uint64_t task_id_ = 0;
};

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// Signed 64-bit integers: a whole JSON number in range; "i64" in errors.
struct I64 {
  static std::string expected() { return "i64"; }
  static json::Expected<void> from_value(json::Value&& v, std::int64_t& out);
};

// Argument decoding by JSON key. Every failure is already the frame's text.
class Args {
 public:
  explicit Args(Call& call) : call_(call) {}

  // A required argument read with codec C: refused when absent; null only
  // where C takes it (a JSON value).
  template <class T, class C = json::Codec<T>>
  json::Expected<T> required(std::string_view key) {
    auto v = lookup(key);
    if (!v) return json::fail(v.error());
    if (!*v) return json::fail(error(key, "command " + std::string(call_.name()) + " missing required key " + std::string(key)));
    T out{};
    if (auto r = C::from_value(std::move(**v), out); !r) return json::fail(error(key, r.error()));
    return out;
  }
  // An optional argument: absent or null is none.
  template <class T, class C = json::Codec<T>>
  json::Expected<std::optional<T>> optional(std::string_view key) {
    auto v = lookup(key);
    if (!v) return json::fail(v.error());
    if (!*v || (*v)->is_null()) return std::optional<T>{};
    T out{};
    if (auto r = C::from_value(std::move(**v), out); !r) return json::fail(error(key, r.error()));
    return std::optional<T>(std::move(out));
  }

  json::Expected<std::string> text(std::string_view key) { return required<std::string>(key); }
  json::Expected<std::optional<std::string>> opt_text(std::string_view key) { return optional<std::string>(key); }
  json::Expected<SecureString> secret(std::string_view key) { return required<SecureString>(key); }
  json::Expected<std::optional<SecureString>> opt_secret(std::string_view key) { return optional<SecureString>(key); }
  json::Expected<bool> boolean(std::string_view key) { return required<bool>(key); }
  json::Expected<std::optional<bool>> opt_bool(std::string_view key) { return optional<bool>(key); }
  json::Expected<std::uint32_t> u32(std::string_view key) { return required<std::uint32_t>(key); }
  json::Expected<std::uint64_t> u64(std::string_view key) { return required<std::uint64_t>(key); }
  json::Expected<std::optional<std::uint64_t>> opt_u64(std::string_view key) { return optional<std::uint64_t>(key); }
  json::Expected<std::int64_t> i64(std::string_view key) { return required<std::int64_t, I64>(key); }
  json::Expected<double> number(std::string_view key) { return required<double>(key); }
  // Any JSON value, null included; refused only when absent.
  json::Expected<json::Value> value(std::string_view key);
  json::Expected<std::vector<std::string>> texts(std::string_view key) { return required<std::vector<std::string>>(key); }

 private:
  // The slot under `key` (null when absent), or the bytes-payload error.
  json::Expected<json::Value*> lookup(std::string_view key);
  std::string error(std::string_view key, std::string_view detail) const {
    return invalid_args(call_.name(), key, detail);
  }
  Call& call_;
};

// Decodes one argument into `var`, or answers the call with the error and returns.
#define VAULT_ARG(var, expr)                    \
  auto var##_arg_ = (expr);                     \
  if (!var##_arg_) return call.fail(std::move(var##_arg_).error()); \
  [[maybe_unused]] auto var = std::move(*var##_arg_)

// The blocking-pool hand-off. `body` runs on a blocking thread; `then` gets its
// result on a worker, or "background task failed: {detail}" when the body
// threw ("task {id} panicked" / "task {id} panicked with message {message}")
// or was dropped before it ran ("task {id} was cancelled").
using Body = std::move_only_function<Answer()>;
using Then = std::move_only_function<void(Answer)>;
void run_blocking(Runtime& rt, Body body, Then then);
void run_blocking(Body body, Then then);
// The common case: answers the call with the body's result unchanged.
void run_blocking(Call call, Body body);

// A body's result that yields nothing.
inline Answer unit() { return json::Value(nullptr); }

// A vault call's outcome as an answer: its error, else unit or its value.
template <class E>
Answer unit_of(std::expected<void, E> r) {
  if (!r) return commands::fail(std::move(r.error()));
  return unit();
}
template <class T, class E>
Answer value_of(std::expected<T, E> r) {
  if (!r) return commands::fail(std::move(r.error()));
  return std::move(*r);
}

}  // namespace app::commands
