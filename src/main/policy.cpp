/*
 * Builds the content-security policy and makes the window's decisions on addresses and menu
 * entries, as pure functions of their arguments.
 */
#include "main/policy.hpp"

namespace app {

std::string csp_with_hashes(std::span<const std::string_view> script_hashes) {
  std::string csp(kContentSecurityPolicy);
  std::string extra;
  for (auto h : script_hashes) {
    extra += ' ';
    extra += h;
  }
  // The insertion needs this exact text in kContentSecurityPolicy. One hash H turns it into
  // script-src 'self' H, still ahead of the semicolon; an empty span leaves the policy unchanged.
  constexpr std::string_view kScript = "script-src 'self'";
  auto at = csp.find(kScript);
  csp.insert(at + kScript.size(), extra);
  return csp;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

bool is_app_url(std::string_view url) {
  std::string prefix = std::string(kAppScheme) + ":";
  return lower(url.substr(0, prefix.size())) == prefix;
}

Navigation classify_navigation(std::string_view url) {
  if (is_app_url(url)) return Navigation::load;
  // about:blank is where WebKit starts; it runs nothing of ours.
  if (url == "about:blank") return Navigation::load;
  if (url.starts_with("https://") || url.starts_with("http://")) return Navigation::open_outside;
  return Navigation::refuse;
}

std::vector<MenuEntry> context_menu_entries(bool editable, bool selection) {
  std::vector<MenuEntry> out;
  if (selection) out.push_back(MenuEntry::copy);
  if (editable) out.push_back(MenuEntry::paste);
  out.push_back(MenuEntry::select_all);
  return out;
}

}  // namespace app
