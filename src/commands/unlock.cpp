// Set-up, joining, unlocking and refresh commands.
#include <utility>

#include "commands/commands.hpp"
#include "vault/account/refresh.hpp"
#include "vault/account/setup.hpp"
#include "vault/account/unlock.hpp"

namespace app::commands {

namespace {

// Both Touch ID commands end here. The flag is captured by value, so the work does not depend on
// this frame still existing.
void touch_id_unlock(Call& call, bool embedded) {
  run_blocking(std::move(call), [embedded]() -> Answer { return unit_of(vault::account::unlock_with_touch_id(embedded)); });
}

}  // namespace

void vault_setup(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return vault::account::setup_account(); });
}

void vault_join(Call& call) {
  Args args(call);
  VAULT_ARG(password, args.secret("password"));
  VAULT_ARG(secret_key, args.secret("secretKey"));
  // The wipe has to follow both reads, which take their text from the call, and come before the
  // move that gives the call away.
  call.payload().wipe();
  // mutable lets the body move the secrets out of the captures; otherwise they would be const and
  // std::move could not empty them.
  run_blocking(std::move(call), [password = std::move(password), secret_key = std::move(secret_key)]() mutable -> Answer {
    return vault::account::join_with_emergency_kit(std::move(password), std::optional<SecureString>(std::move(secret_key)));
  });
}

void vault_unlock(Call& call) {
  Args args(call);
  VAULT_ARG(password, args.secret("password"));
  // Unlike in vault_join, the secret key may be absent here, and the optional is handed on as it
  // is.
  VAULT_ARG(secret_key, args.opt_secret("secretKey"));
  call.payload().wipe();
  run_blocking(std::move(call), [password = std::move(password), secret_key = std::move(secret_key)]() mutable -> Answer {
    return vault::account::unlock_with_password(std::move(password), std::move(secret_key));
  });
}

void vault_unlock_device(Call& call) {
  Args args(call);
  VAULT_ARG(mode, args.opt_text("mode"));
  const std::string chosen = mode.value_or(std::string());
  // Only the exact text "embedded" gives true; a missing mode or any other text acts like
  // vault_unlock_touchid.
  touch_id_unlock(call, chosen == "embedded");
}

void vault_unlock_touchid(Call& call) { touch_id_unlock(call, false); }

void vault_refresh(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return vault::account::refresh_vault(); });
}

}  // namespace app::commands
