#pragma once
// Socket peer check, passkey identities and dictionary booleans.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_native/error.hpp"

namespace vault_native {

// One passkey as the system's identity store lists it.
struct PasskeyIdentity {
  std::string relyingPartyIdentifier;
  std::string userName;
  vault_core::Bytes credentialID;
  vault_core::Bytes userHandle;
  std::string recordIdentifier;
};

// A session dictionary: key text to a boolean, number or text value.
using DictionaryValue = std::variant<bool, std::int64_t, double, std::string>;
using Dictionary = std::map<std::string, DictionaryValue, std::less<>>;

// The key's value when it is a boolean; none when absent or of another type.
std::optional<bool> dictionary_bool(const Dictionary& dictionary, std::string_view key);

namespace platform {

// Checks the program on the other end of a connected unix socket against a
// requirement. On Linux the requirement reads `path "/absolute/path/of/exe"`:
// the peer must run as this user from exactly that executable, must not have
// been started with libraries preloaded (LD_PRELOAD, LD_AUDIT in its start-up
// environment) and must not be traced. A library that is loaded and then
// wipes its own environment strings is not seen.
Result<void> unix_peer_matches(int socket, std::string_view requirement);

Result<void> passkey_identities_replace(const std::vector<PasskeyIdentity>& identities);

}  // namespace platform
}  // namespace vault_native
