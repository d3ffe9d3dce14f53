/*
 * Turns an error's kind and stored detail into one line of text for a person. The unlock,
 * decryption and missing-randomness cases return a fixed sentence and leave the detail out, so
 * text put there is not shown.
 */
#include "vault_core/error.hpp"

namespace vault_core::error {

std::string Error::text() const {
  switch (kind_) {
    case Kind::Unlock:
      return "That master password and Secret Key don't unlock this account.";
    case Kind::BadSecretKey:
      return "That doesn't look like a Secret Key: " + detail_;
    case Kind::Plain:
      return detail_;
    case Kind::Decrypt:
      return "Decryption failed: the data is damaged or was not encrypted for this key.";
    case Kind::Signature:
      return "A signature did not verify: " + detail_;
    case Kind::Invalid:
      return "Invalid vault data: " + detail_;
    case Kind::Kdf:
      return "Password hashing failed: " + detail_;
    case Kind::Backup:
      return "Backup: " + detail_;
    case Kind::Import:
      return "Import: " + detail_;
    case Kind::NoRandom:
      return "No secure random numbers are available on this machine.";
  }
  // Reached only if kind_ matches none of the cases, since the switch has no default.
  return detail_;
}

}  // namespace vault_core::error
