/*
 * Sends one HTTPS request by running curl as a child process and reads back the status and body.
 * curl_config_text writes the URL, method, headers and body as a curl config, which ramp_request
 * feeds to the child's standard input, keeping tokens and secrets off the command line, where
 * other processes could read them. A poll loop moves data through three pipes until they close,
 * the child is reaped, and read_curl_output splits its output. The program path and network
 * settings are shared by the whole process under one mutex, and each request takes copies of them.
 */
#include "vault/cards/ramp_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "vault/cards/ramp_json.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault_core/utf8.hpp"

extern char** environ;

namespace vault::cards::ramp {
namespace {

std::mutex& program_mutex() {
  static std::mutex m;
  return m;
}

std::string& program_path() {
  static std::string path = "/usr/bin/curl";
  return path;
}

// Takes digits with an optional plus sign and rejects the rest, including values above 65535.
// Testing after each digit keeps v far from overflow: for "70000" it goes 7, 70, 700, 7000, 70000
// and stops.
std::optional<std::uint16_t> parse_status(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool has_control(std::string_view s) {
  for (char ch : s) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and would
    // count as control characters, so non-ASCII text would be refused.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A raw quote would end the value early and a raw line feed could let the rest be read as another
// option, so both are escaped: a"b becomes a\"b. Carriage returns are dropped.
template <class Out>
void escape_into(std::string_view text, Out& out) {
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
}

void config_line(SecureString& out, std::string_view option, std::string_view value) {
  out.append(option);
  out.append(" = \"");
  escape_into(value, out);
  out.append("\"\n");
}

void ignore_sigpipe() {
  static std::once_flag once;
  // Applies to the whole process: if curl exits early, the write in ramp_request then fails with
  // EPIPE instead of ending this program.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call do nothing, so the error paths and the Pipes destructor can both
  // close the same pipe.
  fd = -1;
}

RampNetwork& network_settings() {
  static RampNetwork network;
  return network;
}

// Variables curl would take a proxy, a trust store or a key log from.
bool network_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  static constexpr std::string_view kDropped[] = {
      "SSLKEYLOGFILE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_SSL_BACKEND", "http_proxy",
      "HTTP_PROXY",    "https_proxy",    "HTTPS_PROXY",   "all_proxy",    "ALL_PROXY",        "no_proxy",
      "NO_PROXY",      "ftp_proxy",      "FTP_PROXY",     "CURL_HOME"};
  for (auto dropped : kDropped) {
    if (name == dropped) return true;
  }
  return false;
}

// The environment for curl: ours without anything that would redirect it or
// write its TLS secrets anywhere.
std::vector<char*> child_environment() {
  // The pointers are borrowed from environ, not copied, so the list is built just before the
  // spawn. posix_spawn needs the closing null.
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (network_variable(*e)) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

int wait_child(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string ramp_curl_program() {
  std::lock_guard lock(program_mutex());
  return program_path();
}

void set_ramp_curl_program(std::string path) {
  std::lock_guard lock(program_mutex());
  program_path() = std::move(path);
}

RampNetwork ramp_network() {
  std::lock_guard lock(program_mutex());
  return network_settings();
}

void set_ramp_network(RampNetwork network) {
  std::lock_guard lock(program_mutex());
  network_settings() = std::move(network);
}

std::string escape_curl_value(std::string_view text) {
  std::string out;
  escape_into(text, out);
  return out;
}

RampResult<SecureString> curl_config_text(std::string_view method, std::string_view url,
                                          std::span<const SecureString> headers,
                                          std::optional<std::string_view> body) {
  // The body is left out of this check, since escape_into writes its line feeds as \n. In a
  // header, curl would turn that back into a real line feed and so begin another header.
  bool bad = has_control(method) || has_control(url);
  for (const auto& h : headers) bad = bad || has_control(h.view());
  if (bad) return std::unexpected("A Ramp request held a control character; nothing was sent.");
  SecureString config;
  config_line(config, "url", url);
  config_line(config, "request", method);
  for (const auto& h : headers) config_line(config, "header", h.view());
  if (body) config_line(config, "data-raw", *body);
  return config;
}

RampResult<RampAnswer> read_curl_output(std::string_view out, std::string_view err) {
  SecureString text;
  vault_core::utf8::append_lossy(out, text);
  std::string_view all = text.view();
  std::string_view body, status_text;
  // curl appends a line feed and the status, so the last line feed is the border and earlier ones
  // belong to the body: "ok\n\n200" gives the body "ok\n" and the status 200.
  auto lf = all.rfind('\n');
  if (lf == std::string_view::npos) {
    status_text = all;
  } else {
    body = all.substr(0, lf);
    status_text = all.substr(lf + 1);
  }
  auto status = parse_status(trim_ascii_space(status_text));
  // curl writes 000 when no response arrived, which parses as 0. The reason then comes from its
  // error output, cut to 200 characters.
  if (!status || *status == 0) {
    const std::string detail = vault_core::utf8::lossy(err);
    return std::unexpected("Could not reach Ramp: " + std::string(vault_core::utf8::first_chars(trim_ascii_space(detail), 200)));
  }
  return RampAnswer{*status, SecureString(body)};
}

RampResult<RampAnswer> ramp_request(std::string_view method, std::string_view url,
                                    std::span<const SecureString> headers,
                                    std::optional<std::string_view> body) {
  auto config = curl_config_text(method, url, headers, body);
  if (!config) return std::unexpected(std::move(config.error()));
  ignore_sigpipe();

  Pipes p;
  for (int* fds : {p.in, p.out, p.err}) {
    // Close-on-exec also matters for children started elsewhere in the process: one that inherited
    // the write end of curl's input would keep curl waiting for the end of its config.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("Could not start curl to reach Ramp: " + state::errno_text(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
  // curl gets the default SIGPIPE action and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigs;
  sigemptyset(&sigs);
  // The mask is taken while the set is still empty. SIGPIPE is added afterwards for the second
  // attribute, which is needed because an ignored signal stays ignored across exec.
  posix_spawnattr_setsigmask(&attr, &sigs);
  sigaddset(&sigs, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &sigs);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Local copies keep the pointers stored in argv valid through the spawn, even if a setter runs
  // meanwhile.
  const std::string program = ramp_curl_program();
  const RampNetwork network = ramp_network();
  // "-q" first: no .curlrc of the person's is read.
  const std::string max_size = std::to_string(kRampAnswerLimit);
  // "=https" rules out other schemes, and --max-time bounds the transfer at 45 seconds, which
  // matters because the poll below has no timeout of its own.
  std::vector<const char*> argv = {program.c_str(), "-q",       "-sS",          "--max-time", "45",
                                   "--max-filesize", max_size.c_str(), "--proto", "=https",  "--cacert",
                                   network.ca_bundle.c_str()};
  if (network.proxy.empty()) {
    argv.insert(argv.end(), {"--noproxy", "*"});
  } else {
    argv.insert(argv.end(), {"--proxy", network.proxy.c_str()});
  }
  argv.insert(argv.end(), {"-K", "-", "-w", "\n%{http_code}", nullptr});
  auto env = child_environment();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, const_cast<char* const*>(argv.data()),
                         env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("Could not start curl to reach Ramp: " + state::errno_text(rc));
  // The child has its own copies of these ends. While ours stayed open, reading its output would
  // never reach the end.
  close_fd(p.in[0]);
  close_fd(p.out[1]);
  close_fd(p.err[1]);
  ::fcntl(p.in[1], F_SETFL, ::fcntl(p.in[1], F_GETFL) | O_NONBLOCK);

  SecureString out;
  std::string err;
  std::string_view pending = config->view();
  std::string write_error;
  bool too_large = false;
  // The body, the line feed and a status of at most five digits.
  const std::size_t out_limit = kRampAnswerLimit + 6;
  if (pending.empty()) close_fd(p.in[1]);
  char buf[16384];
  while (write_error.empty() && !too_large && (p.in[1] >= 0 || p.out[0] >= 0 || p.err[0] >= 0)) {
    pollfd fds[3] = {{p.in[1], POLLOUT, 0}, {p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      write_error = state::errno_text(errno);
      break;
    }
    if (p.in[1] >= 0 && fds[0].revents) {
      ssize_t n = ::write(p.in[1], pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        // Closing the pipe is how curl learns that its config is complete.
        if (pending.empty()) close_fd(p.in[1]);
      } else if (n == 0) {
        write_error = "failed to write whole buffer";
      } else if (errno != EINTR && errno != EAGAIN) {
        write_error = state::errno_text(errno);
      }
    }
    for (int k : {1, 2}) {
      int& fd = k == 1 ? p.out[0] : p.err[0];
      if (fd < 0 || !fds[k].revents) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (k == 1) {
          // Tested before appending, so out stays within out_limit. The break leaves just the
          // inner loop; too_large then ends the outer one.
          if (out.size() + static_cast<std::size_t>(n) > out_limit) {
            too_large = true;
            break;
          }
          out.append(buf, static_cast<std::size_t>(n));
        } else if (err.size() < 65536) {
          // Past 64 KiB the error output is still read but dropped, since curl could block on a
          // full pipe if reading stopped.
          err.append(buf, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  vault_core::wipe(buf, sizeof buf);
  if (too_large) {
    // Nothing more of it is read: curl is ended and its pipes closed.
    ::kill(pid, SIGKILL);
    close_fd(p.in[1]);
    close_fd(p.out[0]);
    close_fd(p.err[0]);
    int status = 0;
    wait_child(pid, status);
    return std::unexpected(std::string(kRampAnswerTooLarge));
  }
  if (!write_error.empty()) {
    // Closed before waiting: curl could otherwise block on a full pipe while this waits for it to
    // exit.
    close_fd(p.in[1]);
    close_fd(p.out[0]);
    close_fd(p.err[0]);
    int status = 0;
    wait_child(pid, status);
    return std::unexpected("Could not talk to curl: " + write_error);
  }
  int status = 0;
  if (int e = wait_child(pid, status); e != 0) return std::unexpected("curl did not finish: " + state::errno_text(e));
  // curl's "maximum file size exceeded": it stopped before the body.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 63) return std::unexpected(std::string(kRampAnswerTooLarge));
  auto answer = read_curl_output(out.view(), err);
  // out_limit leaves six bytes for the ending, so a body two bytes too long followed by a
  // three-digit status gets past it and is caught here. So is a body that grew when invalid bytes
  // became three-byte replacement characters.
  if (answer && answer->body.size() > kRampAnswerLimit) return std::unexpected(std::string(kRampAnswerTooLarge));
  return answer;
}

std::string ramp_error_text(const RampAnswer& answer) {
  const SecureJson body = parse_answer(answer.body);
  std::string_view message;
  // The first member that is a string wins, even an empty one; objects and missing members are
  // passed over. Status 404 with {"message":"Not found"} gives "Ramp answered 404: Not found."
  for (const SecureJson* v : {&member(member(body, "error_v2"), "message"), &member(body, "message"),
                              &member(body, "error_description"), &member(body, "error")}) {
    if (v->is_string()) {
      message = vault_core::utf8::first_chars(string_or_empty(*v), 300);
      break;
    }
  }
  std::string text = "Ramp answered " + std::to_string(answer.status);
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  text += ".";
  switch (answer.status) {
    case 401: text += " Check the client id and secret in the Ramp API item."; break;
    case 403:
      text +=
          " The Ramp app may be missing a scope (it needs cards:read_vault, limits:write, funds:read, "
          "funds:write and users:read), or production card details need Ramp's approval.";
      break;
    case 429: text += " Ramp is limiting requests; wait a minute."; break;
    default: break;
  }
  return text;
}

}  // namespace vault::cards::ramp
