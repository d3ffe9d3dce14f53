#include "vault_native/peer.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vault_native {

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

}  // namespace

namespace macos {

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
  if (static_cast<std::size_t>(n) >= exe.size()) {
    return fail(Error::failed("could not read the caller's signature: the program's path is too long"));
  }
  exe.resize(static_cast<std::size_t>(n));

  auto wanted = parse_requirement(requirement);
  if (!wanted) return fail(wanted.error());

  // A replaced or deleted executable reads as "<path> (deleted)" and never matches.
  if (cred.uid != geteuid() || exe != *wanted) {
    return fail(Error::failed("the caller is not Telvar Vault's AutoFill extension"));
  }
  return {};
}

Result<void> passkey_identities_replace(const std::vector<PasskeyIdentity>&) {
  // There is no system credential identity store on this platform.
  return fail(Error::unsupported(kFeatureAutoFill));
}

}  // namespace macos
}  // namespace vault_native
