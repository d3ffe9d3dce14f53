// Device list and owner-unlock commands.
#include <utility>

#include "commands/commands.hpp"
#include "vault/account/devices.hpp"

namespace app::commands {

namespace {

// Shared by both commands below. It moves the call away although it takes it by reference, so a
// caller must decode its arguments first and leave the call alone afterwards.
void touch_id_set(Call& call, bool enabled) {
  run_blocking(std::move(call), [enabled]() -> Answer {
    auto done = vault::account::set_touch_id(enabled);
    if (!done) return json::fail(std::move(done.error()));
    return unit();
  });
}

}  // namespace

void vault_devices(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    auto view = vault::account::devices_view();
    if (!view) return json::fail(std::move(view.error()));
    return std::move(*view);
  });
}

void vault_touchid_set(Call& call) {
  Args args(call);
  VAULT_ARG(enabled, args.boolean("enabled"));
  touch_id_set(call, enabled);
}

// Same path as vault_touchid_set with enabled fixed to true, so it reads no arguments.
void vault_switch_to_owner(Call& call) { touch_id_set(call, true); }

}  // namespace app::commands
