/*
 * Works out the helper's start-up settings: a socket path, two optional companion program paths
 * and a prompt switch. The defaults come from the home directory and from the app bundle around
 * the running executable, and command-line flags then replace them.
 */
#include "computer_use/args.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace computer_use {

namespace fs = std::filesystem;

std::string home_dir() {
  // An unset or empty HOME falls through to the password database, then to the root directory.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string HelperArgs::socket_name(const std::optional<std::string>& bundle_id) {
  static constexpr std::string_view prefix = "com.telvar.computer-use.";
  // The id must be longer than the prefix. A suffix of abcdef gives computer-use-abcd.sock, and a
  // two-letter suffix is used whole.
  if (bundle_id && bundle_id->size() > prefix.size() && bundle_id->starts_with(prefix))
    return "computer-use-" + bundle_id->substr(prefix.size(), 4) + ".sock";
  return "computer-use.sock";
}

std::string HelperArgs::default_socket(const std::optional<std::string>& bundle_id) {
  return (fs::path(home_dir()) / ".telvar/run" / socket_name(bundle_id)).string();
}

std::optional<std::string> HelperArgs::enclosing_app_file(const std::string& bundle_dir,
                                                          const std::string& relative) {
  fs::path own = fs::path(bundle_dir).lexically_normal();
  // A trailing slash leaves an empty last component, which would put each parent below one level
  // off.
  if (!own.has_filename()) own = own.parent_path();
  fs::path resources = own.parent_path();
  fs::path contents = resources.parent_path();
  fs::path app = contents.parent_path();
  if (resources.filename() != "Resources" || contents.filename() != "Contents" ||
      app.extension() != ".app")
    return std::nullopt;
  fs::path file = app / relative;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return file.string();
}

std::optional<std::string> HelperArgs::enclosing_app_file(const std::string& relative) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return enclosing_app_file(exe.parent_path().string(), relative);
}

HelperArgs HelperArgs::parse(const std::vector<std::string>& argv) {
  HelperArgs a;
  a.socket = default_socket();
  a.trusted_agent = enclosing_app_file("Contents/Resources/agent/telvar-agent");
  a.trusted_tray = enclosing_app_file("Contents/MacOS/TelvarTray");
  // Starts at 1 to skip the program name. Unknown flags and a value flag in last place are
  // ignored, and a repeated flag keeps its last value.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    bool has_next = i + 1 < argv.size();
    if (arg == "--socket") {
      if (has_next) a.socket = argv[++i];
    } else if (arg == "--trusted-agent") {
      if (has_next) a.trusted_agent = argv[++i];
    } else if (arg == "--trusted-tray") {
      if (has_next) a.trusted_tray = argv[++i];
    } else if (arg == "--no-prompt") {
      a.no_prompt = true;
    }
  }
  return a;
}

}  // namespace computer_use
