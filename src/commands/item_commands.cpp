// The item list and item view, saving and changing items, the clipboard copy
// and the sync-health view.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "commands/commands.hpp"
#include "vault/state/desktop.hpp"
#include "vault/items/item_edit.hpp"
#include "vault/items/item_views.hpp"
#include "vault/records/args.hpp"

namespace app::commands {

// The list comes from list_view as finished JSON text, so it leaves through answer_text_of and is
// not encoded a second time as a string. The second callback holds the call in a shared_ptr; if
// that callback is dropped, the call goes with it and answers as cancelled.
void vault_list(Call& call) {
  auto shared = std::make_shared<Call>(std::move(call));
  run_blocking(
      []() -> Answer {
        auto text = vault::items::list_view();
        if (!text) return json::fail(std::move(text.error()));
        return json::Value(std::move(*text));
      },
      [shared](Answer a) { shared->answer_text_of(std::move(a)); });
}

void vault_item(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  // The call moves into the pool last: a VAULT_ARG that failed after this would answer through an
  // emptied call. The body owns both texts because the handler may return before it runs.
  run_blocking(std::move(call), [vault = std::move(vault), id = std::move(id)] {
    return value_of(vault::items::item_view(vault, id));
  });
}

void vault_save(Call& call) {
  Args args(call);
  VAULT_ARG(save, args.required<vault::records::SaveArgs>("args"));
  run_blocking(std::move(call), [save = std::move(save)] { return value_of(vault::items::save_item(save)); });
}

// Copies on the calling thread, while `text` is still alive behind the view, and answers null or
// the copy's error.
void vault_copy(Call& call) {
  Args args(call);
  VAULT_ARG(text, args.secret("text"));
  VAULT_ARG(clear_after, args.opt_u64("clearAfter"));
  std::optional<std::int64_t> seconds;
  if (clear_after) {
    // Capped before the cast: 2^63 would turn negative as a signed number, but becomes 2^63 - 1
    // here. An absent or null `clearAfter` leaves `seconds` empty and is passed on that way.
    seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(*clear_after, std::numeric_limits<std::int64_t>::max()));
  }
  auto copied = vault::state::copy_with_timed_clear(text.view(), seconds);
  call.answer(unit_of(copied));
}

void vault_diagnostics(Call& call) {
  run_blocking(std::move(call), [] { return value_of(vault::items::vault_diagnostics()); });
}

void vault_move_item(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  VAULT_ARG(target, args.text("target"));
  run_blocking(std::move(call), [vault = std::move(vault), id = std::move(id), target = std::move(target)] {
    return value_of(vault::items::move_item(vault, id, target));
  });
}

// Without `targetVault`, or with null, move_section gets an empty optional; the other three keys
// are required.
void vault_move_section(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  VAULT_ARG(section, args.text("section"));
  VAULT_ARG(target_vault, args.opt_text("targetVault"));
  run_blocking(std::move(call), [vault = std::move(vault), id = std::move(id), section = std::move(section),
                                 target_vault = std::move(target_vault)] {
    return value_of(vault::items::move_section(vault, id, section, target_vault));
  });
}

// Success carries no value, so the caller gets null; an error keeps its code.
void vault_purge(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  run_blocking(std::move(call), [vault = std::move(vault), id = std::move(id)] {
    return unit_of(vault::items::purge_item(vault, id));
  });
}

void vault_merge(Call& call) {
  Args args(call);
  VAULT_ARG(merge, args.required<vault::records::MergeArgs>("args"));
  run_blocking(std::move(call), [merge = std::move(merge)] { return value_of(vault::items::merge_entries(merge)); });
}

}  // namespace app::commands
