#include "main/acl.hpp"

#include <algorithm>

namespace app {

const std::array<std::string_view, 105> kVaultCommands = {
    "vault_accept", "vault_activity", "vault_agent_access", "vault_agent_revoke",
    "vault_assist_preview", "vault_assist_send", "vault_audit", "vault_auth_view_place",
    "vault_auth_view_remove", "vault_auth_view_show", "vault_backup_now",
    "vault_backup_passphrase", "vault_backup_settings", "vault_browser_approve",
    "vault_browser_decline", "vault_browser_settings", "vault_browser_settings_set",
    "vault_capture_dismiss", "vault_capture_save", "vault_captures", "vault_contact_pin",
    "vault_copy", "vault_devices", "vault_diagnostics", "vault_directory", "vault_draft_discard",
    "vault_draft_put", "vault_drafts", "vault_duplicates", "vault_env_copy", "vault_env_rows",
    "vault_env_sources", "vault_ext_browsers", "vault_fill_approve", "vault_fill_decline",
    "vault_fill_requests", "vault_forget_device", "vault_generate", "vault_generate_with",
    "vault_grant_revoke", "vault_grants", "vault_import_csv", "vault_invitations", "vault_item",
    "vault_join", "vault_leave", "vault_link_approve", "vault_link_cancel", "vault_link_decline",
    "vault_link_poll", "vault_link_requests", "vault_link_start", "vault_list", "vault_lock",
    "vault_member_remove", "vault_member_role", "vault_members", "vault_merge",
    "vault_merge_apply", "vault_merge_cancel", "vault_merge_preview", "vault_move_item",
    "vault_move_section", "vault_page_add", "vault_page_dismiss", "vault_page_new", "vault_pages",
    "vault_place_add", "vault_place_remove", "vault_places", "vault_places_sync", "vault_prefs",
    "vault_prefs_set", "vault_print", "vault_purge", "vault_ramp_card", "vault_ramp_card_action",
    "vault_ramp_connect", "vault_ramp_disconnect", "vault_ramp_status", "vault_ramp_update",
    "vault_refresh", "vault_require_verified", "vault_restore", "vault_reveal_backups",
    "vault_revoke_device", "vault_save", "vault_security", "vault_select_server", "vault_setup",
    "vault_share", "vault_status", "vault_switch_to_owner", "vault_timeline", "vault_totp",
    "vault_touchid_set", "vault_unlock", "vault_unlock_device", "vault_unlock_touchid",
    "vault_url_check", "vault_url_test", "vault_vault_create", "vault_vault_delete",
    "vault_vault_update", "vault_vaults"};

const std::vector<Permission>& app_permissions() {
  static const std::vector<Permission> perms = [] {
    std::vector<Permission> out;
    for (auto name : kVaultCommands) {
      std::string id(name);
      std::replace(id.begin(), id.end(), '_', '-');
      out.push_back({"allow-" + id, {std::string(name)}, {}});
      out.push_back({"deny-" + id, {}, {std::string(name)}});
    }
    std::sort(out.begin(), out.end(),
              [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
    return out;
  }();
  return perms;
}

const std::vector<std::string_view>& granted_commands() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out(kVaultCommands.begin(), kVaultCommands.end());
    out.insert(out.end(), kWindowCommands.begin(), kWindowCommands.end());
    return out;
  }();
  return keys;
}

bool command_allowed(std::string_view command, std::string_view label, bool local) {
  if (!local || label != kMainWindowLabel) return false;
  if (std::binary_search(kVaultCommands.begin(), kVaultCommands.end(), command)) return true;
  return std::find(kWindowCommands.begin(), kWindowCommands.end(), command) != kWindowCommands.end();
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace app
