// Where a vault is kept: the view, adding and removing a place, and syncing.
#include "commands/commands.hpp"
#include "vault/sync/place_edit.hpp"

namespace app::commands {

// The result of places_view converts to Answer directly, so value_of is not needed.
void vault_places(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  run_blocking(std::move(call), [vault = std::move(vault)]() -> Answer { return vault::sync::places_view(vault); });
}

// Here `place` is checked only for being present and a text; its content goes to add_place as
// given.
void vault_place_add(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(place, args.text("place"));
  run_blocking(std::move(call), [vault = std::move(vault), place = std::move(place)]() -> Answer {
    return vault::sync::add_place(vault, place);
  });
}

void vault_place_remove(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(place, args.text("place"));
  run_blocking(std::move(call), [vault = std::move(vault), place = std::move(place)]() -> Answer {
    return vault::sync::remove_place(vault, place);
  });
}

// Reads no argument, so the caller cannot pick a vault. The answer goes out after sync_places_now
// has returned.
void vault_places_sync(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return vault::sync::sync_places_now(); });
}

}  // namespace app::commands
