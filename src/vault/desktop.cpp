/*
 * Connects the vault to the desktop around it: it opens or refocuses the main window, finds a
 * readable computer name, puts text on the clipboard with a delayed clear, and hands links and
 * folders to an opener program. Links and folders both go through launch, which prefers a
 * replaceable process-wide launcher and otherwise spawns the program itself. Clipboard clearing
 * and child reaping happen on detached threads, so callers return before that work is done.
 */
#include "vault/desktop.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "vault/data_dirs.hpp"
#include "vault_native/clipboard.hpp"

extern char** environ;

namespace vault {
namespace {

// Counted in code points, not bytes, so a name can take up to 400 bytes of UTF-8.
constexpr std::size_t kNameChars = 100;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Invalid UTF-8 becomes U+FFFD; then the first `limit` code points.
std::string first_chars(std::string_view bytes, std::size_t limit) {
  std::string out;
  std::size_t count = 0, i = 0;
  while (i < bytes.size() && count < limit) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte decides the length. Stray continuation bytes, the overlong leads 0xC0 and
    // 0xC1, and anything above 0xF4 get 0 and count as invalid.
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
      // 0x9F would encode a surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      // The same idea for four bytes: 0xF0 with a low second byte is overlong, and 0xF4 above 0x8F
      // passes U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte survives. A sequence
      // cut off after two bytes, such as E2 80 at the end, gives two replacement characters.
      ++i;
    }
    ++count;
  }
  return out;
}

// Works by round trip: any replacement changes the bytes, so the result equals the input only if
// nothing was replaced. The size is a sufficient limit because a code point takes at least one
// byte.
bool valid_utf8(std::string_view s) { return first_chars(s, s.size()) == s; }

// Unset, empty and non-UTF-8 values all count as absent, which lets the caller fall through to its
// next source.
std::optional<std::string> env_name(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v || !valid_utf8(v)) return std::nullopt;
  return first_chars(v, kNameChars);
}

std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}

// Read or change the slot only while holding launcher_mutex; the returned reference carries no
// lock of its own.
Launcher& launcher_slot() {
  static Launcher l;
  return l;
}

// posix_spawn with a scrubbed environment; the child is reaped by a detached
// thread so the caller never waits.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which must hold at least the program path and stay alive until
  // posix_spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    // TLS libraries that honour this variable write session keys to the file it names, so children
    // do not inherit it. The 14 characters include the equals sign, so longer variable names still
    // pass.
    if (std::strncmp(*e, "SSLKEYLOGFILE=", 14) == 0) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path without a PATH search. The error comes back as the return value, not
  // through errno.
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_text(rc));
  std::thread([pid] {
    int status = 0;
    // Without this wait the finished child would stay a zombie. Its exit status is dropped, so
    // callers learn only of spawn errors, not of a program that fails later.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::expected<void, std::string> open_main_window(AppHandle& app) {
  // An existing window is reused rather than built twice. Bringing it forward is best effort: the
  // three results are ignored and the call still succeeds.
  if (app.has_window(kMainWindowLabel)) {
    (void)app.unminimize(kMainWindowLabel);
    (void)app.show(kMainWindowLabel);
    (void)app.focus(kMainWindowLabel);
    return {};
  }
  WindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  spec.page = "index.html";
  spec.title = "Telvar Vault";
  if (const char* profile = std::getenv("TELVAR_PROFILE")) {
    std::string_view p = trim(profile);
    // A profile of " work " gives "Telvar work — Telvar Vault", while a blank one or "default"
    // keeps the plain title.
    if (!p.empty() && p != "default") spec.title = "Telvar " + std::string(p) + " \xE2\x80\x94 Telvar Vault";
  }
  spec.width = 920;
  spec.height = 640;
  spec.minWidth = 720;
  spec.minHeight = 480;
  spec.controlsX = 19;
  spec.controlsY = 26;
  auto built = app.build(spec);
  if (!built) return std::unexpected("Could not open the Telvar Vault window: " + built.error());
  return {};
}

std::expected<void, std::string> open_main_window() {
  auto shell = window_shell();
  if (!shell) return std::unexpected(std::string("Could not open the Telvar Vault window: there is no window shell"));
  return open_main_window(*shell);
}

// The last assignment in the text wins. An assignment with nothing after it yields an empty string
// rather than nullopt, so callers must check for both.
std::optional<std::string> pretty_hostname(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // On a last line without a newline the remainder becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string_view raw = line.substr(16);
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Single quotes are tested first because a backslash is literal inside them. Elsewhere it
      // takes the next character as is, so "My \"big\" PC" reads as My "big" PC, and a backslash
      // at the very end is kept.
      if (quote == '\'') {
        if (c == '\'') quote = 0; else value += c;
      } else if (c == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (quote == '"') {
        if (c == '"') quote = 0; else value += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        value += c;
      }
    }
    found = std::move(value);
  }
  return found;
}

// Tries the pretty name in the file, then host_name, then two environment variables, then a fixed
// text, so the result is not empty. An unreadable file or a blank name just moves on to the next
// source.
std::string computer_name_from(const std::string& machine_info_path, std::optional<std::string> host_name) {
  std::ifstream in(machine_info_path, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto pretty = pretty_hostname(text)) {
      std::string_view name = trim(*pretty);
      if (!name.empty()) return first_chars(name, kNameChars);
    }
  }
  if (host_name) {
    std::string_view name = trim(*host_name);
    if (!name.empty()) return first_chars(name, kNameChars);
  }
  if (auto v = env_name("HOSTNAME")) return *v;
  if (auto v = env_name("COMPUTERNAME")) return *v;
  return "This computer";
}

std::string computer_name() {
  char buf[256] = {};
  std::optional<std::string> host;
  // The buffer starts zeroed and its last byte is withheld from the call, so the string is
  // terminated even if the name was cut.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return computer_name_from("/etc/machine-info", host);
}

// Defaults to 30 and clamps to 10 through 300: 5 becomes 10, 45 stays 45 and 900 becomes 300. The
// range is settled before the cast, so negative or huge values cannot wrap.
std::uint32_t clear_delay_seconds(std::optional<std::int64_t> seconds) {
  if (!seconds) return 30;
  if (*seconds <= 10) return 10;
  if (*seconds >= 300) return 300;
  return static_cast<std::uint32_t>(*seconds);
}

std::expected<void, std::string> copy_with_delay(std::string_view text, std::chrono::milliseconds delay) {
  auto count = vault_native::macos::clipboard_copy_concealed(text);
  if (!count) return std::unexpected(count.error().text());
  // The thread captures this change count and the delay but not the text, so it holds no copy of
  // what was put on the clipboard.
  std::int64_t change = *count;
  // std::thread throws when it cannot start, which ends the process.
  std::thread([change, delay] {
    // sleep_until resumes after interruptions until the time has passed.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
    vault_native::macos::clipboard_clear_if_unchanged(change);
  }).detach();
  return {};
}

std::expected<void, std::string> copy_with_timed_clear(std::string_view text, std::optional<std::int64_t> seconds) {
  return copy_with_delay(text, std::chrono::seconds(clear_delay_seconds(seconds)));
}

// Returns the previous launcher so that a caller can put it back later. Setting an empty one
// restores direct spawning.
Launcher set_launcher(Launcher launcher) {
  std::lock_guard lock(launcher_mutex());
  Launcher old = std::move(launcher_slot());
  launcher_slot() = std::move(launcher);
  return old;
}

namespace {

std::expected<void, std::string> launch(const std::vector<std::string>& argv) {
  Launcher launcher;
  {
    // The launcher is copied under the lock and called after it is released, so a slow launcher
    // blocks no one and may itself call set_launcher without deadlocking.
    std::lock_guard lock(launcher_mutex());
    launcher = launcher_slot();
  }
  if (launcher) return launcher(argv);
  return spawn_detached(argv);
}

}  // namespace

std::expected<void, std::string> open_web_link(std::string_view address) {
  // The match is case-sensitive and must be at the very start, so "file:" addresses and text that
  // looks like an option are refused. The address then travels as one argument, with no shell to
  // interpret it.
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return std::unexpected(std::string("only web links open"));
  }
  return launch({std::string(kOpenProgram), std::string(address)});
}

std::expected<void, std::string> open_folder(const std::string& path) {
  return launch({std::string(kOpenProgram), path});
}

}  // namespace vault
