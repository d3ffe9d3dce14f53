#pragma once
// The command functions, one per command, named like the command. Each takes
// its call, decodes its arguments and answers once.
#include "commands/frame.hpp"

namespace app::commands {

using CommandFn = void (*)(Call&);

// Commands whose work is not built yet: "{name} is not available yet".
void not_available(Call& call);
std::string not_available_text(std::string_view name);

// Account, unlock and device commands.
void vault_status(Call& call);
void vault_setup(Call& call);
void vault_join(Call& call);
void vault_unlock(Call& call);
void vault_unlock_device(Call& call);
void vault_unlock_touchid(Call& call);
void vault_lock(Call& call);
void vault_activity(Call& call);
void vault_select_server(Call& call);
void vault_refresh(Call& call);
void vault_switch_to_owner(Call& call);
void vault_touchid_set(Call& call);
void vault_devices(Call& call);
void vault_forget_device(Call& call);
void vault_revoke_device(Call& call);
void vault_diagnostics(Call& call);

// Item, clipboard and backup commands.
void vault_list(Call& call);
void vault_item(Call& call);
void vault_save(Call& call);
void vault_copy(Call& call);
void vault_totp(Call& call);
void vault_generate(Call& call);
void vault_print(Call& call);
void vault_restore(Call& call);
void vault_import_csv(Call& call);
void vault_backup_now(Call& call);
void vault_backup_passphrase(Call& call);
void vault_backup_settings(Call& call);
void vault_reveal_backups(Call& call);

// Item editing commands.
void vault_move_item(Call& call);
void vault_move_section(Call& call);
void vault_purge(Call& call);
void vault_merge(Call& call);

// Vault commands.
void vault_vaults(Call& call);
void vault_vault_create(Call& call);
void vault_vault_update(Call& call);
void vault_vault_delete(Call& call);

// Settings, generator and environment commands.
void vault_prefs(Call& call);
void vault_prefs_set(Call& call);
void vault_generate_with(Call& call);
void vault_env_copy(Call& call);
void vault_env_rows(Call& call);
void vault_env_sources(Call& call);

// Website-rule checks and reports.
void vault_url_check(Call& call);
void vault_url_test(Call& call);
void vault_duplicates(Call& call);
void vault_security(Call& call);
void vault_timeline(Call& call);

// Audit records.
void vault_audit(Call& call);

// Places commands.
void vault_places(Call& call);
void vault_place_add(Call& call);
void vault_place_remove(Call& call);
void vault_places_sync(Call& call);

// Sharing commands.
void vault_share(Call& call);
void vault_leave(Call& call);
void vault_accept(Call& call);
void vault_invitations(Call& call);
void vault_members(Call& call);
void vault_require_verified(Call& call);
void vault_member_remove(Call& call);
void vault_member_role(Call& call);
void vault_contact_pin(Call& call);
void vault_directory(Call& call);

// Embedded authentication-view commands.
void vault_auth_view_show(Call& call);
void vault_auth_view_place(Call& call);
void vault_auth_view_remove(Call& call);

// Card commands.
void vault_ramp_status(Call& call);
void vault_ramp_connect(Call& call);
void vault_ramp_update(Call& call);
void vault_ramp_disconnect(Call& call);
void vault_ramp_card(Call& call);
void vault_ramp_card_action(Call& call);

// Agent-access and captured-login commands.
void vault_fill_requests(Call& call);
void vault_fill_approve(Call& call);
void vault_fill_decline(Call& call);
void vault_agent_access(Call& call);
void vault_agent_revoke(Call& call);
void vault_captures(Call& call);
void vault_capture_save(Call& call);
void vault_capture_dismiss(Call& call);

// Draft commands.
void vault_drafts(Call& call);
void vault_draft_put(Call& call);
void vault_draft_discard(Call& call);

// Device-link commands.
void vault_link_start(Call& call);
void vault_link_poll(Call& call);
void vault_link_cancel(Call& call);
void vault_link_requests(Call& call);
void vault_link_approve(Call& call);
void vault_link_decline(Call& call);

// Pages offered for saving and the merge-suggestion assistant.
void vault_pages(Call& call);
void vault_page_add(Call& call);
void vault_page_new(Call& call);
void vault_page_dismiss(Call& call);
void vault_assist_preview(Call& call);
void vault_assist_send(Call& call);

// Joining a main account.
void vault_merge_preview(Call& call);
void vault_merge_apply(Call& call);
void vault_merge_cancel(Call& call);

// Browser relay commands.
void vault_browser_approve(Call& call);
void vault_browser_decline(Call& call);
void vault_browser_settings(Call& call);
void vault_browser_settings_set(Call& call);
void vault_grants(Call& call);
void vault_grant_revoke(Call& call);
void vault_ext_browsers(Call& call);

}  // namespace app::commands
