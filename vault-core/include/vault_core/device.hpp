#pragma once
// Device records (certificates of device keys by the account identity key),
// revocation, the DeviceSigner interface and the software device key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vault_core/account.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::device {

inline constexpr std::string_view kAlg = "p256-sha256";

// Vault id → last acceptable revision counter, ascending by vault id.
using Counters = std::map<std::string, std::uint64_t>;

// One certified device. Members in record order; the names are the JSON keys.
struct DeviceRecord {
  std::string deviceId;
  std::string accountId;
  std::string alg;
  Bytes publicKey;  // SEC1 P-256 point
  std::string label;
  std::string platform;
  std::uint64_t createdAt = 0;  // ms since the Unix epoch
  Bytes cert;                   // Ed25519 by the account identity key
  // Present together once the device is revoked.
  std::optional<std::uint64_t> revokedAt;
  std::optional<Counters> lastCounters;
  std::optional<Bytes> revokeSig;

  bool operator==(const DeviceRecord&) const = default;

  // Invalid "device public key is not a P-256 point".
  static Result<DeviceRecord> certify(const Keyset& keyset, std::string device_id, std::string account_id,
                                      ByteView public_key, std::string label, std::string platform,
                                      std::uint64_t created_at_ms);
  // Signature "device belongs to another account", "unsupported device key
  // algorithm", "device certificate", "incomplete device revocation",
  // "device revocation" (checked in that order).
  Result<void> verify(ByteView identity_pub, std::string_view account_id) const;
  // Marks the record revoked, replacing any earlier revocation.
  void revoke(const Keyset& keyset, std::uint64_t at_ms, Counters counters);
};

// The certificate input of a record's certified fields.
Bytes certificate_bytes(const DeviceRecord& record);
// The revocation input.
Bytes revocation_bytes(std::string_view device_id, std::uint64_t revoked_at, const Counters& counters);

// Signature "bad identity key", "bad signature encoding", "identity signature".
Result<void> verify_ed25519(ByteView public_key, ByteView message, ByteView signature);
// Signature "bad device key", "bad device signature encoding", "device signature".
// Either form of s is accepted.
Result<void> verify_device_sig(ByteView public_key, ByteView message, ByteView signature);
// The same with the key parsed beforehand (none: it is not a P-256 point).
Result<void> verify_device_sig(const std::optional<p256::PublicKey>& key, ByteView message, ByteView signature);

// Anything that can sign revisions as a device.
class DeviceSigner {
 public:
  virtual ~DeviceSigner() = default;
  // The deviceId of the record that holds this key's public key.
  virtual std::string device_id() const = 0;
  // DER ECDSA P-256 signature over SHA-256(message).
  virtual Result<Bytes> sign(ByteView message) = 0;
  // The public key of a signer that holds its key in this process and whose
  // signatures always verify under it; null for a key kept elsewhere.
  virtual const Bytes* held_public_key() const { return nullptr; }
  // Whether sign() may run on several threads at once.
  virtual bool signs_concurrently() const { return false; }
};

// A P-256 device key held in memory; the secret scalar is wiped on discard.
class SoftwareDeviceKey final : public DeviceSigner {
 public:
  // A uniformly random scalar (rejection sampling), or NoRandom.
  static Result<SoftwareDeviceKey> generate(std::string device_id);
  // A 32-byte big-endian scalar (24 to 31 bytes are left-padded with zeros);
  // Invalid "bad device key" otherwise.
  static Result<SoftwareDeviceKey> from_secret(std::string device_id, ByteView secret);

  // 65-byte uncompressed SEC1 public key.
  const Bytes& public_key() const { return key_.public_key(); }
  // 32-byte big-endian secret scalar.
  const SecureBytes& secret_bytes() const { return key_.scalar(); }

  std::string device_id() const override { return deviceId_; }
  // RFC 6979 deterministic ECDSA, DER, s as computed; never fails.
  Result<Bytes> sign(ByteView message) override;
  const Bytes* held_public_key() const override { return &public_key(); }
  bool signs_concurrently() const override { return true; }

 private:
  SoftwareDeviceKey(std::string id, p256::SigningKey key) : deviceId_(std::move(id)), key_(std::move(key)) {}
  std::string deviceId_;
  p256::SigningKey key_;
};

}  // namespace vault_core::device

namespace vault_core {
using device::DeviceRecord;
using device::DeviceSigner;
using device::SoftwareDeviceKey;
}  // namespace vault_core
