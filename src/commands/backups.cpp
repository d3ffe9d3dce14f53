// Backup, restore and import commands.
#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "vault/account/backup_bodies.hpp"
#include "vault/records/args.hpp"

namespace app::commands {

// Both arguments are decoded before the call is moved into run_blocking, because Args reads them
// out of the call's payload. The closure then owns the secrets, and run_blocking drops it as soon
// as the restore has returned.
void vault_restore(Call& call) {
  Args args(call);
  VAULT_ARG(data, args.secret("data"));
  VAULT_ARG(passphrase, args.opt_secret("passphrase"));
  run_blocking(std::move(call), [data = std::move(data), passphrase = std::move(passphrase)]() -> Answer {
    // Without a passphrase restore_backup gets a null pointer. Otherwise it points into the
    // closure's own copy, which lives only until this body is released.
    return vault::account::restore_backup(data.view(), passphrase ? &*passphrase : nullptr);
  });
}

void vault_import_csv(Call& call) {
  Args args(call);
  VAULT_ARG(text, args.secret("text"));
  run_blocking(std::move(call), [text = std::move(text)]() -> Answer { return vault::account::import_csv_items(text.view()); });
}

void vault_backup_now(Call& call) {
  Args args(call);
  VAULT_ARG(passphrase, args.opt_secret("passphrase"));
  run_blocking(std::move(call), [passphrase = std::move(passphrase)]() -> Answer {
    return vault::account::backup_now(passphrase ? &*passphrase : nullptr);
  });
}

void vault_backup_passphrase(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    auto passphrase = vault::account::read_backup_passphrase();
    if (!passphrase) return json::fail(std::move(passphrase.error()));
    // The passphrase has to be copied into a plain JSON string to be answered; Call::answer wipes
    // that value after dumping it.
    return json::Value(std::string(passphrase->view()));
  });
}

// The whole update object is optional, and an absent one is handed on as such.
void vault_backup_settings(Call& call) {
  Args args(call);
  VAULT_ARG(update, args.optional<vault::records::BackupSettingsArgs>("update"));
  run_blocking(std::move(call), [update = std::move(update)]() -> Answer { return vault::account::update_backup_settings(update); });
}

void vault_reveal_backups(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    if (auto opened = vault::account::reveal_backups(); !opened) return json::fail(std::move(opened.error()));
    return unit();
  });
}

}  // namespace app::commands
