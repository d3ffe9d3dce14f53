#pragma once
// The window's security policy: the content-security policy of its pages,
// the app's own URI scheme, and which addresses the window may load.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The app's pages live at telvar://app/…
inline constexpr std::string_view kAppScheme = "telvar";
inline constexpr std::string_view kAppOrigin = "telvar://app";
inline constexpr std::string_view kIndexUrl = "telvar://app/index.html";

// The nine directives, before any hash is added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'none'; form-action 'none'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The policy with the hash sources appended to script-src.
std::string csp_with_hashes(std::span<const std::string_view> script_hashes);

// Whether an address is one of the app's own pages (its scheme, any case).
bool is_app_url(std::string_view url);

// What the window does with a navigation to `url`.
enum class Navigation { load, open_outside, refuse };
Navigation classify_navigation(std::string_view url);

// The window's own context menu: editing entries only, never a link's
// navigation, download or the inspector. Copy is offered over a selection,
// paste in an editable field, select all everywhere.
enum class MenuEntry { copy, paste, select_all };
std::vector<MenuEntry> context_menu_entries(bool editable, bool selection);

}  // namespace app
