/*
 * Handles the app's dealings with the desktop: it starts other programs, opens or raises the main
 * window, works out a name for this computer, and copies text that is cleared again after a delay.
 * Links and folders go through launch, which uses the launcher set by set_launcher or, without
 * one, spawn_detached. The launcher is state shared by the whole process and guarded by a mutex.
 * Child processes and timed clears are each looked after by a detached thread, so callers do not
 * wait for them.
 */
#include "vault/state/desktop.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "vault/state/data_dirs.hpp"
#include "vault_core/utf8.hpp"
#include "vault_core/text_case.hpp"
#include "vault_native/clipboard.hpp"

extern char** environ;

namespace vault::state {
namespace {

// The length limit handed to utf8::lossy for a computer name, whichever source it comes from.
constexpr std::size_t kNameChars = 100;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> env_name(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v || !vault_core::utf8::valid(v)) return std::nullopt;
  return vault_core::utf8::lossy(v, kNameChars);
}

// This mutex and the slot below are function statics, built at first use, so they work even when
// called while other globals are still being set up.
std::mutex& launcher_mutex() {
  static std::mutex m;
  return m;
}

Launcher& launcher_slot() {
  static Launcher l;
  return l;
}

}  // namespace

// Success means that the program was started, not that it did its work: its exit status is
// collected and dropped. The first element must be a path, since posix_spawn does not search PATH.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which outlive the spawn call. Both arrays must
  // end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    // TLS libraries that honour this variable write their session keys to the file it names, so
    // started programs do not inherit it. The 14 characters include the "=", so a longer name with
    // the same beginning is passed on.
    if (std::strncmp(*e, "SSLKEYLOGFILE=", 14) == 0) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return std::unexpected(errno_text(rc));
  try {
    // A finished child stays a zombie until someone waits for it. The thread takes the pid by
    // value, because this function has returned by then.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Started but not reaped: it stays a zombie until we exit.
  }
  return {};
}

namespace {

// The profile of a TELVAR_PROFILE value: valid UTF-8, trimmed, not empty or "default".
std::optional<std::string> profile_name(const std::optional<std::string>& value) {
  if (!value || !vault_core::utf8::valid(*value)) return std::nullopt;
  std::string_view p = vault_core::text_case::trim_space(*value);
  if (p.empty() || p == "default") return std::nullopt;
  return std::string(p);
}

}  // namespace

// For the name "Telvar Vault", the profile " work " gives "Telvar work — Telvar Vault"; "default",
// blanks or invalid UTF-8 give the name alone.
std::string profile_title_for(std::string_view name, const std::optional<std::string>& profile) {
  auto p = profile_name(profile);
  if (!p) return std::string(name);
  return "Telvar " + *p + " \xE2\x80\x94 " + std::string(name);
}

std::string profile_title(std::string_view name) {
  const char* p = std::getenv("TELVAR_PROFILE");
  return profile_title_for(name, p ? std::optional<std::string>(p) : std::nullopt);
}

std::expected<void, std::string> open_main_window(AppHandle& app) {
  // An existing window is brought forward, not built twice. The results of the three calls are
  // dropped, so this branch reports success whatever they answer.
  if (app.has_window(kMainWindowLabel)) {
    (void)app.unminimize(kMainWindowLabel);
    (void)app.show(kMainWindowLabel);
    (void)app.focus(kMainWindowLabel);
    return {};
  }
  WindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  spec.page = "index.html";
  spec.title = profile_title("Telvar Vault");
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

// Reads shell-style assignments, where quotes may open and close within a value: a"b c"d gives ab
// cd. The last matching line wins, even with an empty value; none means that no line matched.
std::optional<std::string> pretty_hostname(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string_view raw = line.substr(16);
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Inside single quotes a backslash is an ordinary character, so this test comes before the
      // escape. Elsewhere a backslash takes the next character literally: "Study \"B\"" gives
      // Study "B". A backslash at the very end is kept as it is.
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

// The sources are tried in order: the machine info file, the given host name, two environment
// variables, then a fixed text. A source that is blank after trimming counts as missing, so an
// empty pretty name falls through to the host name.
std::string computer_name_from(const std::string& machine_info_path, std::optional<std::string> host_name) {
  std::ifstream in(machine_info_path, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto pretty = pretty_hostname(text)) {
      std::string_view name = trim(*pretty);
      if (!name.empty()) return vault_core::utf8::lossy(name, kNameChars);
    }
  }
  if (host_name) {
    std::string_view name = trim(*host_name);
    if (!name.empty()) return vault_core::utf8::lossy(name, kNameChars);
  }
  if (auto v = env_name("HOSTNAME")) return *v;
  if (auto v = env_name("COMPUTERNAME")) return *v;
  return "This computer";
}

std::string computer_name() {
  char buf[256] = {};
  std::optional<std::string> host;
  // One byte less than the zeroed buffer is offered, so the text ends in a zero even when a long
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return computer_name_from("/etc/machine-info", host);
}

// Keeps the delay within 10 to 300 seconds: -5 gives 10, 45 stays 45, 4000 gives 300, and no value
// gives 30. Both ends are tested before the cast, so a negative number cannot wrap to a huge one.
std::uint32_t clear_delay_seconds(std::optional<std::int64_t> seconds) {
  if (!seconds) return 30;
  if (*seconds <= 10) return 10;
  if (*seconds >= 300) return 300;
  return static_cast<std::uint32_t>(*seconds);
}

std::expected<void, std::string> copy_with_delay(std::string_view text, std::chrono::milliseconds delay) {
  auto count = vault_native::platform::clipboard_copy_concealed(text);
  if (!count) return std::unexpected(count.error().text());
  // The count identifies this copy; the thread hands it back when the delay is over, so that the
  // clear can be tied to it.
  std::int64_t change = *count;
  try {
    std::thread([change, delay] {
      // sleep_until resumes after interruptions until the time has passed.
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
      vault_native::platform::clipboard_clear_if_unchanged(change);
    }).detach();
  } catch (const std::system_error&) {
    // A copy that would never be cleared is worse than stopping.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return {};
}

std::expected<void, std::string> copy_with_timed_clear(std::string_view text, std::optional<std::int64_t> seconds) {
  return copy_with_delay(text, std::chrono::seconds(clear_delay_seconds(seconds)));
}

// Returns the previous launcher so that a caller can put it back later. An empty one makes launch
// use spawn_detached again.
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
    // The launcher is copied under the lock and called outside it, so a launcher may itself call
    // set_launcher without deadlock, and a slow start blocks nobody else.
    std::lock_guard lock(launcher_mutex());
    launcher = launcher_slot();
  }
  if (launcher) return launcher(argv);
  return spawn_detached(argv);
}

}  // namespace

std::expected<void, std::string> open_web_link(std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return std::unexpected(std::string("only web links open"));
  }
  return launch({std::string(kOpenProgram), std::string(address)});
}

std::expected<void, std::string> open_folder(const std::string& path) {
  return launch({std::string(kOpenProgram), path});
}

}  // namespace vault::state
