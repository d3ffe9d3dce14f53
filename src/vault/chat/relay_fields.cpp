/*
 * Produces the single secret text that a relay request hands over, either read from a stored login
 * or newly generated. Both functions return it as a SecureString, or else a message as the error.
 * login_field_value needs only the session, while generate_with_saved_options also reads the
 * synced preferences.
 */
#include "vault/chat/relay_fields.hpp"

#include <chrono>

#include "vault/sync/prefs_item.hpp"
#include "vault_core/generator.hpp"
#include "vault_core/totp.hpp"

namespace vault::chat {

using vault_core::SecureString;

std::expected<SecureString, std::string> login_field_value(const vault_core::Session& session, std::string_view vault,
                                                           std::string_view item_id, std::string_view field) {
  auto entry = session.item(vault, item_id);
  if (!entry) return std::unexpected(std::string("That login is gone."));
  const auto& it = entry->resolved.item;
  const auto missing = [&] { return std::unexpected("That login has no " + std::string(field) + "."); };
  if (field == "username" || field == "password") {
    auto value = it.get(field);
    if (!value) return missing();
    return SecureString(*value);
  }
  if (field == "totp") {
    auto value = it.get("totp");
    if (!value) return std::unexpected(std::string("That login has no one-time code."));
    auto totp = vault_core::Totp::parse(*value);
    if (!totp) return std::unexpected(totp.error().text());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // cast to unsigned, so it is held at 0. Only the code itself, the first part of the pair, is
    // returned.
    return SecureString(totp->code_at(secs > 0 ? static_cast<std::uint64_t>(secs) : 0).first);
  }
  // Any other field name ends here even if the item holds such a field: "number" gives "That login
  // has no number."
  return missing();
}

std::expected<SecureString, std::string> generate_with_saved_options(const state::UnlockedVault& v) {
  const auto prefs = sync::load_prefs(v);
  vault_core::generator::Options options;
  // Saved options of another kind are ignored as a whole and not merged with the defaults, because
  // the call below makes passwords only.
  if (prefs.gen && prefs.gen->kind == vault_core::generator::GenKind::Password) {
    options = *prefs.gen;
  } else {
    options.kind = vault_core::generator::GenKind::Password;
    options.length = 24;
    options.upper = options.lower = options.digits = options.symbols = true;
    options.minDigits = 1;
    options.minSymbols = 1;
    options.avoidAmbiguous = true;
  }
  auto made = vault_core::generator::password(options);
  // Saved options are not checked beforehand, so a set the generator cannot satisfy comes back as
  // its error text.
  if (!made) return std::unexpected(made.error().text());
  return std::move(*made);
}

}  // namespace vault::chat
