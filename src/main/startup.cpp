#include "main/startup.hpp"

#include <utf8proc.h>

#include <cstdlib>

namespace app {

std::optional<std::string> server_arg(const std::vector<std::string>& args) {
  constexpr std::string_view kEq = "--server=";
  const std::string* candidate = nullptr;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--server") {
      candidate = &args[i + 1];
      break;
    }
  }
  if (!candidate) {
    for (const auto& a : args) {
      if (a.size() > 8 && a.starts_with(kEq)) {
        candidate = &a;
        break;
      }
    }
  }
  if (!candidate) return std::nullopt;
  if (candidate->starts_with(kEq)) return candidate->substr(kEq.size());
  return *candidate;
}

namespace {

bool white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The text trimmed of white space at both ends; none when not valid UTF-8.
std::optional<std::string> trim_utf8(std::string_view s) {
  std::size_t first = std::string_view::npos, end = 0, pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
    if (n <= 0) return std::nullopt;
    if (!white_space(c)) {
      if (first == std::string_view::npos) first = pos;
      end = pos + static_cast<std::size_t>(n);
    }
    pos += static_cast<std::size_t>(n);
  }
  if (first == std::string_view::npos) return std::string();
  return std::string(s.substr(first, end - first));
}

}  // namespace

std::string profile_title_for(std::string_view name, const std::optional<std::string>& profile) {
  if (!profile) return std::string(name);
  auto trimmed = trim_utf8(*profile);
  if (!trimmed || trimmed->empty() || *trimmed == "default") return std::string(name);
  return "Telvar " + *trimmed + " \u2014 " + std::string(name);
}

std::string profile_title(std::string_view name) {
  const char* p = std::getenv("TELVAR_PROFILE");
  return profile_title_for(name, p ? std::optional<std::string>(p) : std::nullopt);
}

std::optional<std::filesystem::path> app_support_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::filesystem::path(data) / "Telvar";
  return std::filesystem::path(home) / ".local" / "share" / "Telvar";
}

}  // namespace app
