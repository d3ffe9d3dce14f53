/*
 * Decides whether the process at the other end of a Unix socket is one particular program run by
 * the same user. unix_peer_matches asks the kernel for the peer's process id, reads its executable
 * path from /proc and compares that with the path in the requirement text. A match is then checked
 * for preloaded libraries and an attached debugger. Whatever cannot be read or parsed on the way
 * is a refusal, and no state is kept between calls.
 */
#include "vault_native/peer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace vault_native {

// A missing key and a value of another type both give nullopt, so a caller can tell them from a
// stored false.
std::optional<bool> dictionary_bool(const Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  if (const bool* value = std::get_if<bool>(&it->second)) return *value;
  return std::nullopt;
}

namespace {

Error bad_requirement(std::string_view reason) { return Error::failed("bad code requirement: " + std::string(reason)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The executable path named by `path "..."` (\" and \\ escape inside quotes).
Result<std::string> parse_requirement(std::string_view text) {
  // Walks the text once with i. For example, path "/opt/a\"b" yields /opt/a"b, while a relative
  // path, an unknown escape or anything after the closing quotation mark is an error.
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size()) return fail(bad_requirement("the requirement is empty"));
  constexpr std::string_view kKeyword = "path";
  if (text.substr(i, kKeyword.size()) != kKeyword) {
    return fail(bad_requirement("expected path \"/absolute/path\""));
  }
  i += kKeyword.size();
  const std::size_t after_keyword = i;
  while (i < text.size() && is_space(text[i])) ++i;
  // At least one space must follow the keyword: in path"/a" the index has not moved past
  // after_keyword, so it is refused.
  if (i == after_keyword || i == text.size() || text[i] != '"') {
    return fail(bad_requirement("expected path \"/absolute/path\""));
  }
  ++i;
  std::string path;
  bool closed = false;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\') {
      // A backslash at the very end leaves closed false, so it is reported as a missing quotation
      // mark.
      if (i == text.size()) break;
      const char next = text[i++];
      if (next != '"' && next != '\\') return fail(bad_requirement("unknown escape in the path"));
      path += next;
      continue;
    }
    if (c == '\0') return fail(bad_requirement("the path holds a NUL character"));
    path += c;
  }
  if (!closed) return fail(bad_requirement("the path is not closed by a quotation mark"));
  while (i < text.size() && is_space(text[i])) ++i;
  if (i != text.size()) return fail(bad_requirement("unexpected text after the path"));
  if (path.empty() || path.front() != '/') return fail(bad_requirement("the path must be absolute"));
  return path;
}

// The whole of a small /proc file; none when it cannot be read or is longer
// than `limit` bytes.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  // Files in /proc generally report a size of 0, so the content is read until the end and not
  // sized beforehand.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the append, so the result never grows past the limit. A negative n is caught
    // first and never reaches the cast.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Refuses a peer started with libraries preloaded into it or one that a
// debugger is attached to: either can run other code inside the program.
Result<void> peer_runs_only_its_program(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // 16 MiB. A longer environment is refused and not checked in part.
  constexpr std::size_t kEnvironLimit = std::size_t{16} << 20;
  const auto environ_text = read_proc_file(proc + "/environ", kEnvironLimit);
  if (!environ_text) return fail(Error::failed("could not read the caller's environment"));
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // Entries are separated by NUL bytes. If the last one lacks its NUL, substr takes all that is
    // left and the loop ends after it.
    const std::string_view entry = rest.substr(0, end);
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT="}) {
      // A variable that is set but empty passes, because it names no library to load.
      if (entry.starts_with(name) && entry.size() > name.size()) {
        return fail(Error::failed("the caller was started with other libraries loaded into it"));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto status = read_proc_file(proc + "/status", std::size_t{1} << 20);
  if (!status) return fail(Error::failed("could not read the caller's status"));
  // The leading newline ties the match to the start of a line, so a program whose own name
  // contains this text does not match in the Name line.
  constexpr std::string_view kTracer = "\nTracerPid:";
  const auto at = status->find(kTracer);
  if (at == std::string::npos) return fail(Error::failed("could not read the caller's status"));
  std::string_view value = std::string_view(*status).substr(at + kTracer.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // from_chars skips no white space, hence the trimming above; it stops at the line's end, so "0"
  // followed by a newline gives 0, which means no tracer.
  long tracer = -1;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), tracer);
  if (ec != std::errc() || ptr == value.data()) return fail(Error::failed("could not read the caller's status"));
  if (tracer != 0) return fail(Error::failed("the caller is being traced"));
  return {};
}

}  // namespace

namespace platform {

Result<void> unix_peer_matches(int socket, std::string_view requirement) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred || cred.pid <= 0) {
    return fail(Error::failed("could not identify the program on the other end"));
  }

  const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
  std::string exe(4096, '\0');
  const ssize_t n = readlink(link.c_str(), exe.data(), exe.size());
  if (n < 0) return fail(Error::failed(std::string("could not read the caller's signature: ") + std::strerror(errno)));
  // readlink cuts a long path without an error and adds no NUL. A completely filled buffer may
  // therefore be a cut path; 4095 bytes is the longest accepted.
  if (static_cast<std::size_t>(n) >= exe.size()) {
    return fail(Error::failed("could not read the caller's signature: the program's path is too long"));
  }
  exe.resize(static_cast<std::size_t>(n));

  // The kernel reports the executable with symbolic links resolved and the comparison is byte for
  // byte, so the requirement must name the real file and not a link to it.
  auto wanted = parse_requirement(requirement);
  if (!wanted) return fail(wanted.error());

  // A replaced or deleted executable reads as "<path> (deleted)" and never matches.
  if (cred.uid != geteuid() || exe != *wanted) {
    return fail(Error::failed("the caller is not Telvar Vault's AutoFill extension"));
  }
  return peer_runs_only_its_program(cred.pid);
}

Result<void> passkey_identities_replace(const std::vector<PasskeyIdentity>&) {
  // There is no system credential identity store on this platform.
  return fail(Error::unsupported(kFeatureAutoFill));
}

}  // namespace platform
}  // namespace vault_native
