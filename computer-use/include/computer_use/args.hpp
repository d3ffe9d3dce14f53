#pragma once
// The helper's command line.
#include <optional>
#include <string>
#include <vector>

namespace computer_use {

struct HelperArgs {
  std::string socket;
  std::optional<std::string> trusted_agent;
  std::optional<std::string> trusted_tray;
  bool no_prompt = false;

  // argv as given (the first entry is the program path).
  static HelperArgs parse(const std::vector<std::string>& argv);

  // <home>/.telvar/run/computer-use[-xxxx].sock; the suffix comes from a bundle
  // identifier under "com.telvar.computer-use." (none on this platform).
  static std::string default_socket(const std::optional<std::string>& bundle_id = std::nullopt);
  static std::string socket_name(const std::optional<std::string>& bundle_id);

  // A file of the enclosing app bundle when the helper lies in its
  // Contents/Resources folder; the helper's own folder is `bundle_dir`.
  static std::optional<std::string> enclosing_app_file(const std::string& bundle_dir,
                                                       const std::string& relative);
  static std::optional<std::string> enclosing_app_file(const std::string& relative);
};

std::string home_dir();

}  // namespace computer_use
