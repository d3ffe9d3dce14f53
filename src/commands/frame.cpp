/*
 * Carries one command call from its raw arguments to its single answer. A Payload holds the parsed
 * arguments, Args looks them up by key, and the Call owns the payload together with the reply.
 * run_blocking moves the call into a continuation, runs the body as a blocking job and spawns the
 * continuation with the result. The reply is emptied on first use or on a move, which keeps the
 * answer single; a call destroyed while still holding it answers with a failure.
 */
#include "commands/frame.hpp"

#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace app::commands {

// Covers the whole capacity, not just the current length, so leftovers of a longer earlier text go
// too.
void wipe_string(std::string& s) noexcept {
  if (s.capacity() > 0) vault_core::wipe(s.data(), s.capacity());
}


// ---------------------------------------------------------------------------
// Payload

Payload Payload::from_text(std::string text) {
  Payload p;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    p.value_ = json::Value(nullptr);  // no arguments at all: no keys
    return p;
  }
  // Checked first without building anything, so a text that does not parse
  // leaves no half-built copy of its strings behind.
  json::TextReader check(text);
  // Text that fails the check or the parse is not an error yet: it is marked as bytes, and
  // Args::lookup reports it when a key is asked for.
  if (check.skip_value() && check.finish()) {
    if (auto v = json::parse(text)) p.value_ = std::move(*v);
    else p.bytes_ = true;
  } else {
    p.bytes_ = true;
  }
  wipe_string(text);
  return p;
}

Payload Payload::from_value(json::Value v) {
  Payload p;
  p.value_ = std::move(v);
  return p;
}

Payload Payload::raw_bytes() {
  Payload p;
  p.bytes_ = true;
  return p;
}

// The old texts are wiped before being replaced. Without the self-assignment test this would wipe
// the very value being kept.
Payload& Payload::operator=(Payload&& o) noexcept {
  if (this != &o) {
    wipe_texts(value_);
    value_ = std::move(o.value_);
    bytes_ = o.bytes_;
  }
  return *this;
}

// The pointer leads into the payload itself, so the caller may move the value out. Arguments that
// are not an object simply have no keys.
json::Value* Payload::find(std::string_view key) {
  if (bytes_ || !value_.is_object()) return nullptr;
  auto& obj = value_.get_ref<json::Object&>();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Call

Call::Call(std::string_view name, Payload payload, std::shared_ptr<CallingWindow> window, Reply reply,
           std::uint64_t task_id)
    : name_(name), payload_(std::move(payload)), window_(std::move(window)), reply_(std::move(reply)),
      task_id_(task_id) {}

// Exchanging the reply for null guarantees that the moved-from call is empty, so its destructor
// stays silent.
Call::Call(Call&& o) noexcept
    : name_(o.name_), payload_(std::move(o.payload_)), window_(std::move(o.window_)),
      reply_(std::exchange(o.reply_, nullptr)), task_id_(o.task_id_) {}

// Last resort for a call that was dropped unanswered, so the other side is not left waiting.
Call::~Call() {
  if (reply_) fail("background task failed: task " + std::to_string(task_id_) + " was cancelled");
}

json::Expected<std::shared_ptr<CallingWindow>> Call::window() const {
  if (!window_) return json::fail("current webview is not a WebviewWindow");
  return window_;
}

void Call::answer(Answer a) {
  if (!reply_) return;
  // Taken out before use, so a second answer finds no reply and returns at once.
  auto reply = std::exchange(reply_, nullptr);
  payload_.wipe();
  if (a) {
    std::string text = json::dump(*a);
    // The value's strings are wiped once dumped; the text itself passes on to the reply.
    wipe_texts(*a);
    reply(true, std::move(text), vault::state::ErrorCode::Plain);
  } else {
    reply(false, std::move(a.error().text), a.error().code);
  }
}

void Call::answer_text(std::string json_text) {
  if (!reply_) return;
  auto reply = std::exchange(reply_, nullptr);
  payload_.wipe();
  reply(true, std::move(json_text), vault::state::ErrorCode::Plain);
}

// A successful value must be a string that already holds finished JSON. It is sent as it stands,
// where answer would quote it again.
void Call::answer_text_of(Answer a) {
  if (!a) return answer(std::move(a));
  answer_text(std::move(a->get_ref<std::string&>()));
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

json::Expected<void> I64::from_value(json::Value&& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // An unsigned value must fit before the cast: 9223372036854775807 passes, while
      // 9223372036854775808 is refused as an invalid value, not as a wrong type.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return json::fail(json::invalid_value(json::describe(v), "i64"));
      }
      out = static_cast<std::int64_t>(u);
    } else {
      out = v.get<std::int64_t>();
    }
    return {};
  }
  return json::fail(json::invalid_type(json::describe(v), "i64"));
}

// ---------------------------------------------------------------------------
// Args

json::Expected<json::Value*> Args::lookup(std::string_view key) {
  // A bytes payload is an error, whereas a missing key is a success holding null, so optional
  // arguments can tell the two apart.
  if (call_.payload().bytes()) {
    const std::string c(call_.name());
    return json::fail(error(key, "command " + c + " expected a value for key " + std::string(key) +
                                     " but the IPC call used a bytes payload"));
  }
  return call_.payload().find(key);
}

json::Expected<json::Value> Args::value(std::string_view key) {
  auto v = lookup(key);
  if (!v) return json::fail(v.error());
  if (!*v) return json::fail(error(key, "command " + std::string(call_.name()) + " missing required key " + std::string(key)));
  // Moves the value out of the payload, so read each key once.
  return std::move(**v);
}

// ---------------------------------------------------------------------------
// The blocking hand-off

namespace {

std::string failed(std::uint64_t id, std::string_view what) {
  return "background task failed: task " + std::to_string(id) + " " + std::string(what);
}

}  // namespace

// The job gets its own task id, separate from the call's, and failure texts name the job. The
// runtime is captured by reference and must outlive the job.
void run_blocking(Runtime& rt, Body body, Then then) {
  const std::uint64_t id = Runtime::next_task_id();
  // One of run and cancel takes `then`.
  auto shared_then = std::make_shared<Then>(std::move(then));
  Runtime::Job job;
  job.id = id;
  job.run = [&rt, id, body = std::move(body), shared_then]() mutable {
    Answer result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = json::fail(failed(id, std::string("panicked with message ") + e.what()));
    } catch (...) {
      result = json::fail(failed(id, "panicked"));
    }
    // Released before the continuation is queued, so captured secrets do not wait for the answer
    // to be sent.
    body = nullptr;  // the closure's arguments go with the body
    // Hands the result back to the runtime's pool, which frees the blocking thread from writing
    // the answer.
    rt.spawn([shared_then, result = std::move(result)]() mutable { (*shared_then)(std::move(result)); });
  };
  job.cancel = [id, shared_then]() { (*shared_then)(json::fail(failed(id, "was cancelled"))); };
  rt.spawn_blocking(std::move(job));
}

void run_blocking(Body body, Then then) { run_blocking(runtime(), std::move(body), std::move(then)); }

// The call travels in the continuation, out of the body's reach: a body can only return its
// answer.
void run_blocking(Call call, Body body) {
  run_blocking(std::move(body), [call = std::move(call)](Answer a) mutable { call.answer(std::move(a)); });
}

}  // namespace app::commands
