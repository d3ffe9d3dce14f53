#include "vault/state/agent.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "vault/state/server_refusal.hpp"
#include "vault_core/json.hpp"

namespace vault::state {

// The parts of a request sent whose answer is still to be read.
struct AskedStateAccess {
  static int& fd(AskedState& a) { return a.fd_; }
  static std::optional<AppError>& failed(AskedState& a) { return a.failed_; }
  static std::uint64_t& timeout(AskedState& a) { return a.timeout_; }
  static std::chrono::steady_clock::time_point& deadline(AskedState& a) { return a.deadline_; }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kGenericRefusal = "The Telvar server refused the request.";
constexpr std::string_view kVaultOff = "Vault is not turned on in this computer's Telvar agent.";
constexpr std::string_view kMalformed = "The Telvar agent sent a malformed answer.";
constexpr std::string_view kMalformedStatus = "The Telvar agent sent a malformed status line.";
constexpr std::string_view kTooLarge = "The Telvar agent sent an answer larger than {} MiB.";
// Longest socket path that still forms an address on every platform we serve.
constexpr std::size_t kMaxSocketPath = 104;

std::string os_error(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

std::unexpected<AppError> unreachable(const std::string& path, const std::string& why) {
  return std::unexpected<AppError>(std::in_place, ErrorCode::AgentUnreachable, fmt::format(
      "The Telvar agent on this computer is not reachable ({}: {}). Make sure Telvar is running in "
      "the menu bar.",
      path, why));
}

// An answer whose framing does not read; it may have been carried out.
std::unexpected<AppError> malformed() {
  return std::unexpected<AppError>(std::in_place, ErrorCode::AgentMalformed, std::string(kMalformed));
}

struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready, within the per-operation time-out and the call's
// deadline. Answers 0 or the error number of the failure (EAGAIN on time-out,
// as a socket time-out reports it).
int wait_ready(int fd, short events, std::uint64_t timeout, Clock::time_point deadline) {
  if (timeout == 0) return 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return EAGAIN;
    long long wait = std::min<long long>(left, static_cast<long long>(std::min<std::uint64_t>(
                                                   timeout, 1'000'000'000ULL)) * 1000);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait, std::numeric_limits<int>::max())));
    if (n > 0) return 0;
    if (n == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

// Unsigned number in the given base with an optional leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (value > (std::numeric_limits<T>::max() - d) / base) return std::nullopt;
    value = static_cast<T>(value * base + d);
  }
  return value;
}

Json parse_lenient(std::string_view body) {
  // A byte-order mark is not JSON white space.
  if (body.starts_with("\xEF\xBB\xBF")) return nullptr;
  auto value = vault_core::json::parse(body);
  if (!value) return nullptr;
  return std::move(*value);
}

// The compact text of a value appended to wiped storage.
void dump_into(vault_core::SecureString& out, const Json& value) {
  nlohmann::detail::output_adapter<char, vault_core::SecureString> sink(out);
  nlohmann::detail::serializer<Json> writer(sink, ' ', Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

}  // namespace

bool agent_answer_ok(const Json& answer) {
  if (!answer.is_object() || answer.empty()) return false;
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::unexpected<AppError> agent_refusal(const Json& answer, std::string_view fallback) {
  if (answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) return std::unexpected(server_refusal(it->get<std::string>()));
  }
  return std::unexpected(server_refusal(std::string(fallback)));
}

AgentResult<void> agent_post(std::string_view path, Json body) {
  auto answer = agent_call("POST", path, &body, 10);
  vault_core::json::wipe_texts(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::string agent_socket_path() {
  if (const char* env = std::getenv("AGENT_SOCKET"); env && *env) return env;
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home ? home : "";
  return (base / ".telvar" / "run" / "agent.sock").string();
}

std::uint64_t agent_call_deadline(std::uint64_t timeout) {
  if (timeout > std::numeric_limits<std::uint64_t>::max() / 3) return std::numeric_limits<std::uint64_t>::max();
  return timeout * 3;
}

vault_core::SecureString agent_request_text(std::string_view method, std::string_view path, const Json* body) {
  vault_core::SecureString text;
  if (body) dump_into(text, *body);
  const std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      method, path, text.size());
  vault_core::SecureString out;
  out.reserve(head.size() + text.size());
  out.append(head);
  out.append(text);
  return out;
}

std::optional<vault_core::SecureString> agent_dechunk(std::string_view rest) {
  vault_core::SecureString out;
  for (;;) {
    const auto crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return std::nullopt;
    std::string_view size_text = rest.substr(0, crlf);
    size_text = size_text.substr(0, size_text.find(';'));
    if (size_text.empty() || size_text.size() > 16 || size_text.front() == '+') return std::nullopt;
    auto size = parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) return std::nullopt;
    rest.remove_prefix(crlf + 2);
    if (*size == 0) break;
    if (rest.size() < *size || rest.substr(*size, 2) != "\r\n") return std::nullopt;
    out.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
  // Trailer lines, then the empty line that ends the body; nothing after it.
  for (;;) {
    const auto crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, crlf);
    rest.remove_prefix(crlf + 2);
    if (line.empty()) break;
    if (line.find(':') == std::string_view::npos) return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  return out;
}

namespace {

// The status of an answer and its body: a view into the answer, or into
// `storage` when the body came in chunks.
struct RawAnswer {
  std::uint16_t status = 0;
  std::string_view body;
};

// "HTTP/1.0" or "HTTP/1.1", one space, a three-digit code, then nothing or a
// space and the reason.
std::optional<std::uint16_t> status_of(std::string_view line) {
  if (!line.starts_with("HTTP/1.0 ") && !line.starts_with("HTTP/1.1 ")) return std::nullopt;
  line.remove_prefix(9);
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ')) return std::nullopt;
  std::uint16_t code = 0;
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
  }
  if (code < 100 || code > 599) return std::nullopt;
  return code;
}

// ASCII letters compared without case; every other byte as it is.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A header's value without the spaces and tabs around it.
std::string_view header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A header line: a name without white space, then ":".
bool header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// `body_size`: the size the body had as it came, when it was cut on the way
// (npos: as it is).
AgentResult<RawAnswer> split_answer(std::string_view answer, vault_core::SecureString& storage,
                                    std::size_t body_size = std::string_view::npos) {
  auto sep = answer.size() < 4 ? std::string_view::npos : answer.find("\r\n\r\n");
  if (sep == std::string_view::npos) return malformed();
  const std::string_view head = answer.substr(0, sep);
  std::string_view raw = answer.substr(sep + 4);

  // One status line, then header lines, each ended by CR LF: a bare CR or LF
  // would let one line read as two.
  std::vector<std::string_view> lines;
  for (std::string_view rest = head;;) {
    const auto crlf = rest.find("\r\n");
    lines.push_back(rest.substr(0, crlf));
    if (lines.back().find_first_of("\r\n") != std::string_view::npos) {
      return malformed();
    }
    if (crlf == std::string_view::npos) break;
    rest.remove_prefix(crlf + 2);
  }
  const auto status = status_of(lines.front());
  if (!status) return std::unexpected(std::string(kMalformedStatus));

  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!header_line(lines[i])) return malformed();
    const auto colon = lines[i].find(':');
    const std::string_view name = lines[i].substr(0, colon), value = header_value(lines[i].substr(colon + 1));
    // Only "chunked" alone is a framing this reader knows; any other coding
    // would leave the body unreadable.
    if (ascii_iequal(name, "transfer-encoding")) {
      if (!ascii_iequal(value, "chunked") || chunked) return malformed();
      chunked = true;
    } else if (ascii_iequal(name, "content-length")) {
      auto n = value.empty() || value.front() == '+' ? std::nullopt : parse_unsigned<std::uint64_t>(value, 10);
      if (!n || (length && *length != *n)) return malformed();
      length = n;
    }
  }
  // A length beside chunks, or one the body does not have, leaves the answer's end in doubt.
  if (length && (chunked || *length != (body_size == std::string_view::npos ? raw.size() : body_size))) {
    return malformed();
  }
  if (!chunked) return RawAnswer{*status, raw};
  auto body = agent_dechunk(raw);
  if (!body) return malformed();
  storage = std::move(*body);
  return RawAnswer{*status, storage.view()};
}

// The error of an answer whose status is not 200.
AppError answer_error(std::uint16_t status, const Json& value) {
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) return server_refusal(it->get<std::string>());
  }
  return fmt::format("The Telvar agent answered {}.", status);
}

}  // namespace

AgentResult<Json> agent_read_answer(std::string_view answer) {
  vault_core::SecureString storage;
  auto raw = split_answer(answer, storage);
  if (!raw) return std::unexpected(std::move(raw.error()));
  Json value = parse_lenient(raw->body);
  if (raw->status != 200) return std::unexpected(answer_error(raw->status, value));
  return value;
}

AgentResult<Json> agent_call(std::string_view method, std::string_view path, const Json* body,
                             std::uint64_t timeout) {
  return agent_call_within(method, path, body, timeout, kAgentAnswerLimit);
}

namespace {

// Most an answer's claimed length reserves ahead of its bytes: a longer body
// grows the text as it arrives, so a length that lies costs no more.
constexpr std::size_t kAnswerReserveCap = std::size_t{1} << 20;

// Reserves room for the answer once its head has come (true), from its
// Content-Length, within the limit and up to kAnswerReserveCap; a length that
// does not read is left for the answer's reader to refuse.
bool reserve_answer(vault_core::SecureString& answer, std::size_t answer_limit) {
  const std::string_view text = answer.view().substr(0, 65536);
  const auto sep = text.find("\r\n\r\n");
  if (sep == std::string_view::npos) return text.size() == 65536;
  for (std::string_view rest = text.substr(0, sep); !rest.empty();) {
    const auto crlf = rest.find("\r\n");
    const std::string_view line = rest.substr(0, crlf);
    rest.remove_prefix(crlf == std::string_view::npos ? rest.size() : crlf + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequal(line.substr(0, colon), "content-length")) continue;
    const auto length = parse_unsigned<std::uint64_t>(header_value(line.substr(colon + 1)), 10);
    if (length && *length <= answer_limit - std::min(answer_limit, sep + 4)) {
      answer.reserve(sep + 4 + std::min<std::uint64_t>(*length, kAnswerReserveCap));
    }
    break;
  }
  return true;
}

// One request text sent on a fresh connection, its answer not yet read.
AgentResult<AskedState> send_request(std::string_view request, std::uint64_t timeout) {
  const std::string socket_path = agent_socket_path();
  const auto deadline =
      Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(agent_call_deadline(timeout), 1ULL << 40));

  if (socket_path.size() >= kMaxSocketPath) return unreachable(socket_path, os_error(ENAMETOOLONG));
  if (socket_path.find('\0') != std::string::npos) return unreachable(socket_path, os_error(EINVAL));

  Socket sock;
  sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return unreachable(socket_path, os_error(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return unreachable(socket_path, os_error(errno));
  }
  // Passwords and codes leave through this socket: talk only to our own user.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) {
    return unreachable(socket_path, os_error(errno));
  }
  if (peer.uid != ::geteuid()) return unreachable(socket_path, os_error(EACCES));

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(timeout, std::numeric_limits<time_t>::max()));
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::size_t sent = 0;
  while (sent < request.size()) {
    if (int e = wait_ready(sock.fd, POLLOUT, timeout, deadline)) {
      return std::unexpected<AppError>(std::in_place, ErrorCode::AgentNotSent,
                                       fmt::format("Could not talk to the Telvar agent: {}", os_error(e)));
    }
    ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected<AppError>(std::in_place, ErrorCode::AgentNotSent,
                                       fmt::format("Could not talk to the Telvar agent: {}", os_error(errno)));
    }
    if (n == 0) {
      return std::unexpected<AppError>(std::in_place, ErrorCode::AgentNotSent,
                                       "Could not talk to the Telvar agent: failed to write whole buffer");
    }
    sent += static_cast<std::size_t>(n);
  }
  AskedState asked;
  AskedStateAccess::fd(asked) = std::exchange(sock.fd, -1);
  AskedStateAccess::timeout(asked) = timeout;
  AskedStateAccess::deadline(asked) = deadline;
  return asked;
}

// Whether an answer's head (all before its empty line) names a transfer coding.
bool names_coding(std::string_view head) {
  for (std::string_view rest = head; !rest.empty();) {
    const auto crlf = rest.find("\r\n");
    const std::string_view line = rest.substr(0, crlf);
    rest.remove_prefix(crlf == std::string_view::npos ? rest.size() : crlf + 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), "transfer-encoding")) return true;
  }
  return false;
}

// The whole answer text of a request sent. With a filter, the body of an
// answer framed by its length goes through it; `body_size` gets the size the
// body had as it came (the answer's own size less its head otherwise).
AgentResult<vault_core::SecureString> receive_answer(AskedState& asked, std::size_t answer_limit,
                                                     records::KnownRevisionFilter* filter = nullptr,
                                                     std::size_t* body_size = nullptr) {
  Socket sock;
  sock.fd = std::exchange(AskedStateAccess::fd(asked), -1);
  const std::uint64_t timeout = AskedStateAccess::timeout(asked);
  const auto deadline = AskedStateAccess::deadline(asked);
  vault_core::SecureString answer;
  // The read buffer lives on the heap so that its wiping is certain.
  vault_core::SecureString buf(65536, '\0');
  // Once the head is in, room for the whole answer its length names, so a
  // large answer is not copied as it grows.
  bool sized = false;
  // Bytes taken, and the size of the head with its empty line once it is in.
  std::size_t received = 0;
  std::optional<std::size_t> head_size;
  std::size_t searched = 0;
  for (;;) {
    if (int e = wait_ready(sock.fd, POLLIN, timeout, deadline)) {
      return std::unexpected<AppError>(std::in_place, ErrorCode::AgentTimeout,
                                       fmt::format("The Telvar agent did not answer: {}", os_error(e)));
    }
    ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected<AppError>(std::in_place, ErrorCode::AgentConnection,
                                       fmt::format("The Telvar agent did not answer: {}", os_error(errno)));
    }
    if (n == 0) break;
    if (received + static_cast<std::size_t>(n) > answer_limit) {
      return std::unexpected(fmt::format(fmt::runtime(kTooLarge), answer_limit >> 20));
    }
    received += static_cast<std::size_t>(n);
    const std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (head_size && filter) {
      filter->append(got, answer);
      continue;
    }
    answer.append(got);
    if (filter && !head_size) {
      // Once the head is in, the body of an answer with status 200 framed by
      // its length goes through the filter.
      const auto sep = answer.view().find("\r\n\r\n", searched);
      searched = answer.size() - std::min<std::size_t>(answer.size(), 3);
      if (sep != std::string_view::npos) {
        head_size = sep + 4;
        const std::string_view head = answer.view().substr(0, sep);
        if (names_coding(head) || status_of(head.substr(0, head.find("\r\n"))) != 200) {
          filter = nullptr;
        } else {
          vault_core::SecureString body(answer.view().substr(*head_size));
          answer.resize(*head_size);
          filter->append(body.view(), answer);
        }
      }
      continue;
    }
    if (!sized) sized = reserve_answer(answer, answer_limit);
  }
  if (filter && head_size) filter->finish(answer);
  if (body_size) *body_size = head_size ? received - *head_size : std::string::npos;
  // An agent that went away after taking the request (it died, or was
  // stopped) may have carried it out.
  if (answer.empty()) {
    return std::unexpected<AppError>(std::in_place, ErrorCode::AgentConnection,
                                     "The Telvar agent did not answer: it closed the connection.");
  }
  return answer;
}

// One request text sent on a fresh connection; the whole answer text.
AgentResult<vault_core::SecureString> exchange_text(std::string_view request, std::uint64_t timeout,
                                                    std::size_t answer_limit) {
  auto asked = send_request(request, timeout);
  if (!asked) return std::unexpected(std::move(asked.error()));
  return receive_answer(*asked, answer_limit);
}

// One request on a fresh connection; the whole answer text.
AgentResult<vault_core::SecureString> agent_exchange(std::string_view method, std::string_view path,
                                                     const Json* body, std::uint64_t timeout,
                                                     std::size_t answer_limit) {
  return exchange_text(agent_request_text(method, path, body).view(), timeout, answer_limit);
}

}  // namespace

AgentResult<Json> agent_call_within(std::string_view method, std::string_view path, const Json* body,
                                    std::uint64_t timeout, std::size_t answer_limit) {
  auto answer = agent_exchange(method, path, body, timeout, answer_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return agent_read_answer(answer->view());
}

std::uint64_t server_request_timeout(const Json& frame) {
  if (frame.is_object()) {
    auto it = frame.find("type");
    if (it != frame.end() && it->is_string() && it->get_ref<const std::string&>() == "vault_assist") return 80;
  }
  return 30;
}

AgentResult<Json> agent_server_request(std::string_view server_id, const Json& frame) {
  Json body = {{"frame", frame}, {"serverId", server_id}};
  auto answer = agent_call("POST", "/api/vault/request", &body, server_request_timeout(frame));
  if (!answer) return answer;
  if (agent_answer_ok(*answer)) return answer;
  return agent_refusal(*answer, kGenericRefusal);
}

AgentResult<void> agent_server_send(std::string_view server_id, const Json& frame) {
  auto answer = agent_server_request(server_id, frame);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

AgentResult<void> agent_post_text(std::string_view path, std::string_view json_body) {
  std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      path, json_body.size());
  request += json_body;
  auto answer = exchange_text(request, 10, kAgentAnswerLimit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto read = agent_read_answer(answer->view()); !read) return std::unexpected(std::move(read.error()));
  return {};
}

namespace {

AgentResult<records::StateReply> state_read(vault_core::SecureString answer, records::ListMode mode,
                                            records::KnownRevisions* skip,
                                            std::size_t body_size = std::string_view::npos) {
  vault_core::SecureString storage;
  auto raw = split_answer(answer.view(), storage, body_size);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->status != 200) return std::unexpected(answer_error(raw->status, parse_lenient(raw->body)));
  // A dechunked body is a copy: the answer it came from can go before it is read.
  if (!storage.empty()) vault_core::SecureString().swap(answer);
  // Read as leniently as a whole answer: what does not read is not an enabled vault.
  std::optional<records::StateReply> reply;
  if (!raw->body.starts_with("\xEF\xBB\xBF")) {
    auto r = records::read_state_reply(raw->body, mode, 0, skip);
    if (r) {
      reply = std::move(*r);
    } else if (r.error().kind != records::ReadFailure::Malformed) {
      return std::unexpected(std::move(r.error().text));
    }
  }
  if (reply && reply->rest.is_object()) {
    auto it = reply->rest.find("enabled");
    if (it != reply->rest.end() && it->is_boolean() && it->get<bool>()) return std::move(*reply);
  }
  return std::unexpected(std::string(kVaultOff));
}

}  // namespace

AskedState::AskedState(AskedState&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), deadline_(other.deadline_),
      failed_(std::move(other.failed_)) {}

AskedState& AskedState::operator=(AskedState&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    deadline_ = other.deadline_;
    failed_ = std::move(other.failed_);
  }
  return *this;
}

AskedState::~AskedState() {
  if (fd_ >= 0) ::close(fd_);
}

AskedState agent_state(std::string_view server_id, StateAsk ask) {
  Json body = {{"serverId", server_id}, {"sinceSeq", ask.since_seq}, {"sync", ask.sync}};
  auto sent = send_request(agent_request_text("POST", "/api/vault/state", &body).view(), 10);
  if (sent) return std::move(*sent);
  AskedState failed;
  AskedStateAccess::failed(failed) = std::move(sent.error());
  return failed;
}

AgentResult<records::StateReply> AskedState::read(StateRead how) && {
  if (failed_) return std::unexpected(std::move(*failed_));
  std::size_t body_size = std::string_view::npos;
  if (how.mode == records::ListMode::Values) {
    auto answer = receive_answer(*this, kAgentAnswerLimit, nullptr, &body_size);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return state_read(std::move(*answer), how.mode, nullptr, body_size);
  }
  if (how.skip) {
    records::KnownRevisionFilter filter(*how.skip);
    auto answer = receive_answer(*this, kAgentAnswerLimit, &filter, &body_size);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return state_read(std::move(*answer), how.mode, how.skip, body_size);
  }
  // Every revision is taken as it comes, so the whole answer is never held.
  std::vector<vault_core::Envelope> taken;
  records::KnownRevisionFilter filter(taken);
  auto answer = receive_answer(*this, kAgentAnswerLimit, &filter, &body_size);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto known = records::taken_revisions(taken);
  auto reply = state_read(std::move(*answer), how.mode, &known, body_size);
  if (!reply) return reply;
  records::join_taken(*reply, std::move(taken));
  return reply;
}

namespace {

// One exchange whose answer is a list: an error status is answered as its
// error, a body that opens with a byte-order mark as an empty list, any other
// body is read by `read` (while the answer is still held).
template <typename List, typename Read>
AgentResult<List> list_answer(std::string_view method, std::string_view path, const Json* body,
                              std::uint64_t timeout, Read read) {
  auto answer = agent_exchange(method, path, body, timeout, kAgentAnswerLimit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  vault_core::SecureString storage;
  auto raw = split_answer(answer->view(), storage);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->status != 200) {
    // An error's text is short: a long body is not read for one.
    constexpr std::size_t kErrorBodyLimit = 65536;
    return std::unexpected(
        answer_error(raw->status, raw->body.size() > kErrorBodyLimit ? Json(nullptr) : parse_lenient(raw->body)));
  }
  if (raw->body.starts_with("\xEF\xBB\xBF")) return List{};
  return read(raw->body);
}

}  // namespace

AgentResult<std::vector<Json>> agent_list(std::string_view method, std::string_view path, const Json* body,
                                          std::uint64_t timeout, std::string_view member) {
  return list_answer<std::vector<Json>>(
      method, path, body, timeout, [&](std::string_view text) -> AgentResult<std::vector<Json>> {
        auto list = records::read_answer_list(text, member);
        if (list) return std::move(*list);
        if (list.error().kind != records::ReadFailure::Malformed) return std::unexpected(std::move(list.error().text));
        return std::vector<Json>{};
      });
}

AgentResult<std::vector<records::AnswerEntry>> agent_list_entries(std::string_view method, std::string_view path,
                                                                  const Json* body, std::uint64_t timeout,
                                                                  std::string_view member, std::string_view id_key) {
  using Entries = std::vector<records::AnswerEntry>;
  return list_answer<Entries>(method, path, body, timeout, [&](std::string_view text) -> AgentResult<Entries> {
    auto list = records::read_answer_entries(text, member, id_key);
    if (list) return std::move(*list);
    if (list.error().kind == records::ReadFailure::ListTooLarge) return std::unexpected(std::move(list.error().text));
    return Entries{};
  });
}

std::vector<Json> agent_list_values(std::string_view path, std::string_view member) {
  auto list = agent_list("GET", path, nullptr, 10, member);
  if (!list) return {};
  return std::move(*list);
}

}  // namespace vault::state
