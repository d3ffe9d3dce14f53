/*
 * Routes a command name and its JSON arguments to the matching function and brings back one
 * answer. Both dispatch forms wrap the arguments in a Payload and meet in start, which searches
 * the sorted table, builds a Call around the reply and queues it on the runtime's pool. The
 * calling window is shared state behind a mutex, and dispatch reads it once per call. The invoke
 * functions add a blocking layer: they pass a Waiter's reply to a dispatch form and sleep until it
 * has been filled.
 */
#include "commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "commands/commands.hpp"

namespace app {

namespace {

// The name views a string literal, so it stays valid for the whole run and may be handed to calls
// that outlive the dispatch.
struct Entry {
  std::string_view name;
  commands::CommandFn fn;
};

// Sorted by name (byte order); looked up whole and case-sensitively.
constexpr auto kCommands = std::to_array<Entry>({
    {"vault_accept", &commands::vault_accept},
    {"vault_activity", &commands::vault_activity},
    {"vault_agent_access", &commands::vault_agent_access},
    {"vault_agent_revoke", &commands::vault_agent_revoke},
    {"vault_assist_preview", &commands::vault_assist_preview},
    {"vault_assist_send", &commands::vault_assist_send},
    {"vault_audit", &commands::vault_audit},
    {"vault_auth_view_place", &commands::vault_auth_view_place},
    {"vault_auth_view_remove", &commands::vault_auth_view_remove},
    {"vault_auth_view_show", &commands::vault_auth_view_show},
    {"vault_backup_now", &commands::vault_backup_now},
    {"vault_backup_passphrase", &commands::vault_backup_passphrase},
    {"vault_backup_settings", &commands::vault_backup_settings},
    {"vault_browser_approve", &commands::vault_browser_approve},
    {"vault_browser_decline", &commands::vault_browser_decline},
    {"vault_browser_settings", &commands::vault_browser_settings},
    {"vault_browser_settings_set", &commands::vault_browser_settings_set},
    {"vault_capture_dismiss", &commands::vault_capture_dismiss},
    {"vault_capture_save", &commands::vault_capture_save},
    {"vault_captures", &commands::vault_captures},
    {"vault_contact_pin", &commands::vault_contact_pin},
    {"vault_copy", &commands::vault_copy},
    {"vault_devices", &commands::vault_devices},
    {"vault_diagnostics", &commands::vault_diagnostics},
    {"vault_directory", &commands::vault_directory},
    {"vault_draft_discard", &commands::vault_draft_discard},
    {"vault_draft_put", &commands::vault_draft_put},
    {"vault_drafts", &commands::vault_drafts},
    {"vault_duplicates", &commands::vault_duplicates},
    {"vault_env_copy", &commands::vault_env_copy},
    {"vault_env_rows", &commands::vault_env_rows},
    {"vault_env_sources", &commands::vault_env_sources},
    {"vault_ext_browsers", &commands::vault_ext_browsers},
    {"vault_fill_approve", &commands::vault_fill_approve},
    {"vault_fill_decline", &commands::vault_fill_decline},
    {"vault_fill_requests", &commands::vault_fill_requests},
    {"vault_forget_device", &commands::vault_forget_device},
    {"vault_generate", &commands::vault_generate},
    {"vault_generate_with", &commands::vault_generate_with},
    {"vault_grant_revoke", &commands::vault_grant_revoke},
    {"vault_grants", &commands::vault_grants},
    {"vault_import_csv", &commands::vault_import_csv},
    {"vault_invitations", &commands::vault_invitations},
    {"vault_item", &commands::vault_item},
    {"vault_join", &commands::vault_join},
    {"vault_leave", &commands::vault_leave},
    {"vault_link_approve", &commands::vault_link_approve},
    {"vault_link_cancel", &commands::vault_link_cancel},
    {"vault_link_decline", &commands::vault_link_decline},
    {"vault_link_poll", &commands::vault_link_poll},
    {"vault_link_requests", &commands::vault_link_requests},
    {"vault_link_start", &commands::vault_link_start},
    {"vault_list", &commands::vault_list},
    {"vault_lock", &commands::vault_lock},
    {"vault_member_remove", &commands::vault_member_remove},
    {"vault_member_role", &commands::vault_member_role},
    {"vault_members", &commands::vault_members},
    {"vault_merge", &commands::vault_merge},
    {"vault_merge_apply", &commands::vault_merge_apply},
    {"vault_merge_cancel", &commands::vault_merge_cancel},
    {"vault_merge_preview", &commands::vault_merge_preview},
    {"vault_move_item", &commands::vault_move_item},
    {"vault_move_section", &commands::vault_move_section},
    {"vault_page_add", &commands::vault_page_add},
    {"vault_page_dismiss", &commands::vault_page_dismiss},
    {"vault_page_new", &commands::vault_page_new},
    {"vault_pages", &commands::vault_pages},
    {"vault_place_add", &commands::vault_place_add},
    {"vault_place_remove", &commands::vault_place_remove},
    {"vault_places", &commands::vault_places},
    {"vault_places_sync", &commands::vault_places_sync},
    {"vault_prefs", &commands::vault_prefs},
    {"vault_prefs_set", &commands::vault_prefs_set},
    {"vault_print", &commands::vault_print},
    {"vault_purge", &commands::vault_purge},
    {"vault_ramp_card", &commands::vault_ramp_card},
    {"vault_ramp_card_action", &commands::vault_ramp_card_action},
    {"vault_ramp_connect", &commands::vault_ramp_connect},
    {"vault_ramp_disconnect", &commands::vault_ramp_disconnect},
    {"vault_ramp_status", &commands::vault_ramp_status},
    {"vault_ramp_update", &commands::vault_ramp_update},
    {"vault_refresh", &commands::vault_refresh},
    {"vault_require_verified", &commands::vault_require_verified},
    {"vault_restore", &commands::vault_restore},
    {"vault_reveal_backups", &commands::vault_reveal_backups},
    {"vault_revoke_device", &commands::vault_revoke_device},
    {"vault_save", &commands::vault_save},
    {"vault_security", &commands::vault_security},
    {"vault_select_server", &commands::vault_select_server},
    {"vault_setup", &commands::vault_setup},
    {"vault_share", &commands::vault_share},
    {"vault_status", &commands::vault_status},
    {"vault_switch_to_owner", &commands::vault_switch_to_owner},
    {"vault_timeline", &commands::vault_timeline},
    {"vault_totp", &commands::vault_totp},
    {"vault_touchid_set", &commands::vault_touchid_set},
    {"vault_unlock", &commands::vault_unlock},
    {"vault_unlock_device", &commands::vault_unlock_device},
    {"vault_unlock_touchid", &commands::vault_unlock_touchid},
    {"vault_url_check", &commands::vault_url_check},
    {"vault_url_test", &commands::vault_url_test},
    {"vault_vault_create", &commands::vault_vault_create},
    {"vault_vault_delete", &commands::vault_vault_delete},
    {"vault_vault_update", &commands::vault_vault_update},
    {"vault_vaults", &commands::vault_vaults},});
// The look-up below is a binary search: the table must stay sorted, each name once.
static_assert(std::ranges::adjacent_find(kCommands, std::ranges::greater_equal{}, &Entry::name) == kCommands.end(),
              "kCommands: names in strict byte order");

// Finds the first entry not less than the name, then demands equality. For example "vault_i" lands
// on "vault_import_csv", which differs, so the result is null.
const Entry* find_command(std::string_view name) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  // The end test must come first: a name sorting after "vault_vaults" leaves nothing to
  // dereference.
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

// Guards g_window, which may be replaced on one thread while another dispatches.
std::mutex g_window_mutex;
std::shared_ptr<CallingWindow> g_window;

// Queues exactly one task for either outcome, so the reply does not run inside the dispatching
// call, not even for an unknown name.
void start(std::string_view name, commands::Payload payload, Reply done, std::shared_ptr<CallingWindow> window) {
  auto& rt = commands::runtime();
  const std::uint64_t id = commands::Runtime::next_task_id();
  const Entry* entry = find_command(name);
  if (!entry) {
    // The name is copied into the text now, because the caller's view may be gone by the time the
    // pool runs the task.
    std::string text = "Command " + std::string(name) + " not found";
    rt.spawn([done = std::move(done), text = std::move(text)]() mutable {
      done(false, std::move(text), vault::state::ErrorCode::Plain);
    });
    // The payload and window are dropped unused here; only the reply went into the task.
    return;
  }
  // Uses the table's name rather than the caller's, since the call keeps a view of it and runs
  // later.
  commands::Call call(entry->name, std::move(payload), std::move(window), std::move(done), id);
  // The task owns the call. A command that returns without answering or moving it on still gets an
  // answer, from the call's destructor when the task is destroyed.
  rt.spawn([fn = entry->fn, call = std::move(call)]() mutable {
    try {
      fn(call);
    } catch (const std::exception& e) {
      // Covers exceptions thrown by the command function itself; those from a blocking body are
      // caught in run_blocking. The task id can still be read after the function moved the call
      // away, because Call's move copies it.
      call.fail("background task failed: task " + std::to_string(call.task_id()) + " panicked with message " +
                e.what());
    } catch (...) {
      call.fail("background task failed: task " + std::to_string(call.task_id()) + " panicked");
    }
  });
}

}  // namespace

// The window is picked up here, at dispatch time, so a later set_calling_window does not affect a
// call already queued.
void dispatch(std::string_view name, std::string args_json, Reply done) {
  start(name, commands::Payload::from_text(std::move(args_json)), std::move(done), calling_window());
}

// Does not consult the shared window: a null one passed here stays null, and commands that ask for
// it get an error.
void dispatch_value(std::string_view name, vault_core::json::Value args, Reply done,
                    std::shared_ptr<CallingWindow> window) {
  start(name, commands::Payload::from_value(std::move(args)), std::move(done), std::move(window));
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// Built from the table on first use and then kept, so the reference and the views in it stay
// valid. Initialising a local static is thread-safe.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& e : kCommands) out.push_back(e.name);
    return out;
  }();
  return names;
}

// Releasing the previous window may run its destructor while the mutex is held, so that destructor
// must not call back into set_calling_window or calling_window.
void set_calling_window(std::shared_ptr<CallingWindow> window) {
  std::lock_guard lock(g_window_mutex);
  g_window = std::move(window);
}

// Returns a shared owner, so a call keeps its window alive even if another one is set meanwhile.
std::shared_ptr<CallingWindow> calling_window() {
  std::lock_guard lock(g_window_mutex);
  return g_window;
}

namespace {

// One-shot meeting point between the waiting thread and the pool thread that answers. The reply
// captures this object by address, so it must stay in place until the answer has come; wait
// ensures that by not returning earlier.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> answer;
  Reply reply() {
    return [this](bool ok, std::string text, vault::state::ErrorCode code) {
      std::lock_guard lock(m);
      answer.emplace(Outcome{ok, std::move(text), code});
      // Notified while the lock is still held: the waiter cannot leave wait and destroy the
      // condition variable until this reply has finished with it.
      cv.notify_all();
    };
  }
  Outcome wait() {
    std::unique_lock lock(m);
    // The predicate covers both an answer that arrived before the wait began and a spurious
    // wake-up.
    cv.wait(lock, [&] { return answer.has_value(); });
    // Moves the answer out, so wait is good for one call.
    return std::move(*answer);
  }
};

}  // namespace

// Blocks the calling thread for the whole command. Called from a pool thread, it would hold that
// thread while the command needs another one to run on.
Outcome invoke_outcome(std::string_view name, vault_core::json::Value args) {
  Waiter w;
  dispatch_value(name, std::move(args), w.reply(), calling_window());
  return w.wait();
}

// Goes through the text form, so the arguments get the same parsing and wiping as a call from the
// window.
std::pair<bool, std::string> invoke(std::string_view name, std::string args_json) {
  Waiter w;
  dispatch(name, std::move(args_json), w.reply());
  auto out = w.wait();
  return {out.ok, std::move(out.text)};
}

// Drops the error code; use invoke_outcome where the code matters.
std::pair<bool, std::string> invoke_value(std::string_view name, vault_core::json::Value args) {
  auto out = invoke_outcome(name, std::move(args));
  return {out.ok, std::move(out.text)};
}

}  // namespace app
