/*
 * Answers commands given as JSON, one object to a line, until the input ends. run() collects bytes
 * into lines and passes each one that is not blank to answer_of(), which checks it, invokes the
 * command and returns either an "ok" or an "error" object. Answers are written in input order, one
 * line each. Input is kept in buffers that are wiped after use, so new code should not leave
 * further copies of a line behind.
 */
#include "invoke_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "commands/dispatch.hpp"
#include "commands/error_codes.hpp"
#include "vault_core/json.hpp"

namespace invoke {

namespace json = vault_core::json;

namespace {

std::string error_line(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_quoted(out, text);
  out += "}";
  return out;
}

// Holds a parsed line and wipes its texts when it goes.
struct Wiped {
  json::Value v;
  ~Wiped() { json::wipe_texts(v); }
};

// The answer to one line: the text of its value, and what goes before and
// after it (a large value is written as it is, never copied into a line).
struct Answer {
  // Both views outlive the line because they point at string literals; do not point them at
  // temporary text.
  std::string_view open;
  std::string text;
  std::string_view close;
};

Answer answer_of(std::string_view line) {
  json::TextReader check(line);
  if (auto e = check.skip_value(); !e) return {"", error_line("The line is not JSON: " + e.error()), ""};
  if (auto e = check.finish(); !e) return {"", error_line("The line is not JSON: " + e.error()), ""};
  auto parsed = json::parse(line);
  if (!parsed) return {"", error_line("The line is not JSON: " + parsed.error()), ""};
  // From here on, each return wipes the parsed texts that are still in doc.
  Wiped doc{std::move(*parsed)};
  if (!doc.v.is_object()) return {"", error_line("The line is not an object with \"cmd\" and \"args\"."), ""};
  auto& obj = doc.v.get_ref<json::Object&>();
  auto cmd = obj.find("cmd");
  if (cmd == obj.end() || !cmd->second.is_string()) return {"", error_line("The line has no \"cmd\" text."), ""};
  const std::string name = cmd->second.get<std::string>();
  json::Value args = json::Value::object();
  // Moved rather than copied. A missing "args" becomes an empty object, and its type is not
  // checked here.
  if (auto a = obj.find("args"); a != obj.end()) args = std::move(a->second);
  auto out = app::invoke_outcome(name, std::move(args));
  if (!out.ok) return {"", app::commands::error_answer(out.text, out.code), ""};
  // The text goes between the two parts unquoted, so it must already be JSON: 5 gives {"ok":5}.
  return {"{\"ok\":", std::move(out.text), "}"};
}

}  // namespace

std::string answer_line(std::string_view line) {
  Answer a = answer_of(line);
  return std::string(a.open) + a.text + std::string(a.close);
}

void run(int in_fd, std::FILE* out) {
  vault_core::SecureString pending;
  char buf[4096];
  bool at_end = false;
  while (!at_end) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      at_end = true;
      // Ends a last line that came without a newline, so it is answered too.
      if (!pending.empty()) pending.push_back('\n');
    } else {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    vault_core::wipe(buf, sizeof buf);
    std::size_t start = 0;
    while (true) {
      const auto nl = pending.find('\n', start);
      if (nl == vault_core::SecureString::npos) break;
      // Points into pending, which therefore must not change until the inner loop is done.
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      const Answer answer = answer_of(line);
      std::fwrite(answer.open.data(), 1, answer.open.size(), out);
      std::fwrite(answer.text.data(), 1, answer.text.size(), out);
      std::fwrite(answer.close.data(), 1, answer.close.size(), out);
      std::fputc('\n', out);
      // A caller may wait for this answer before it sends the next line.
      std::fflush(out);
    }
    // Keep the unfinished tail; the consumed part is wiped by the erase below.
    vault_core::wipe(pending.data(), start);
    pending.erase(0, start);
  }
}

}  // namespace invoke
