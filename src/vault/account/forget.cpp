#include "vault/account/forget.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "vault/state/data_dirs.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/account/revoke.hpp"
#include "vault/state/state.hpp"
#include "vault/account/unlock.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace vault::account {
namespace {

std::string could_not_delete(const std::filesystem::path& path, int error) {
  return "Could not delete " + path.string() + ": " + state::errno_text(error);
}

}  // namespace

std::expected<Json, std::string> forget_this_mac() {
  auto loaded = state::load_device_file();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string("This Mac is not set up."));
  const records::DeviceFile& file = **loaded;

  std::optional<std::string> not_told;
  {
    auto guard = state::lock_vault_state();
    if (!guard->unlocked) {
      not_told = std::string(kNotToldLocked);
    } else if (auto revoked = revoke_device(*guard->unlocked, file.deviceId); !revoked) {
      not_told = std::move(revoked.error());
    }
  }

  // The file goes aside first, so a failure before the keys are deleted leaves
  // this computer as it was, and one after leaves it not set up.
  auto dir = state::device_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto path = *dir / "device.json";
  const auto aside = *dir / kForgetAsideName;
  if (std::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(could_not_delete(path, errno));

  for (const auto& name : {state::device_sign_key_name(file.deviceId), state::older_unlock_key_name(file.deviceId),
                           state::owner_unlock_key_name(file.deviceId)}) {
    (void)vault_native::EnclaveKey::delete_key(name);
  }
  (void)vault_native::platform::secret_delete(kSecretKeyService, file.account.accountId);

  // This computer is forgotten once the keys are gone; a set-aside file left
  // behind is removed at the next start.
  if (std::remove(aside.c_str()) != 0) state::log_line("[vault] " + could_not_delete(aside, errno));
  state::lock_vault();
  return Json{{"notRevoked", not_told ? Json(*not_told) : Json(nullptr)}};
}

void remove_forget_leftover() {
  auto dir = state::device_dir();
  if (!dir) return;
  const auto aside = *dir / kForgetAsideName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(aside, ec))) return;
  if (std::remove(aside.c_str()) != 0) state::log_line("[vault] " + could_not_delete(aside, errno));
}

}  // namespace vault::account
