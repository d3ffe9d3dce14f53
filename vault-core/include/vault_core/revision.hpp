#pragma once
// Sealing an item's new state into a signed revision envelope, and opening one.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/device.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/error.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::revision {

inline constexpr std::size_t kItemKeyLen = 32;

// An envelope that passed open(), with its payload and the item key it was sealed with.
struct Opened {
  Envelope envelope;
  Payload payload;
  SecureBytes itemKey;
};

// What seal() writes; the vault key must be the one of `epoch` and the counter
// above any the device has used in the vault (neither is checked here).
struct SealInputs {
  std::string_view vault;
  std::string_view item;
  ByteView vaultKey;  // 32 bytes
  ByteView itemKey;   // 32 bytes
  const Payload& payload;
  std::uint64_t epoch = 0;
  std::uint64_t counter = 0;
};

// 32 random bytes, or NoRandom.
Result<SecureBytes> new_item_key();

Bytes item_key_ad(std::string_view vault, std::string_view item, std::uint64_t epoch);
Bytes rev_ct_ad(std::string_view vault, std::string_view item, std::string_view device, std::uint64_t counter,
                std::uint64_t epoch);

// Item::validate's texts, NoRandom, the signer's error, the shape check's texts.
Result<Envelope> seal(const SealInputs& inputs, DeviceSigner& signer);
// The shape, the device record (already verified by the caller), the device
// signature, then the two keys and the payload.
Result<Opened> open(const Envelope& envelope, const DeviceRecord& device, ByteView vault_key);
// The same with the device's public key parsed beforehand (none: it is not a P-256 point).
Result<Opened> open(const Envelope& envelope, const DeviceRecord& device,
                    const std::optional<p256::PublicKey>& device_key, ByteView vault_key);
// The same checks, with the envelope left out of the result for the caller to
// move in; `device_key` null: the record's key is parsed here. `check_signature`
// false only for a signature this process has just made with a key already
// shown to match the record.
Result<Opened> open_contents(const Envelope& envelope, const DeviceRecord& device,
                             const std::optional<p256::PublicKey>* device_key, ByteView vault_key,
                             bool check_signature = true);

}  // namespace vault_core::revision

namespace vault_core {
using revision::Opened;
}  // namespace vault_core
