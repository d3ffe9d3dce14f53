/*
 * Certifies, verifies and revokes device records, and signs with a device key held in software.
 * The identity keyset signs a canonical encoding of the record, and verify rebuilds the same bytes
 * from the fields, so both sides depend on the same encoding functions. A revocation is a second
 * signature over its own bytes. Device signatures are separate: they use P-256 in DER form, while
 * identity signatures use Ed25519.
 */
#include "vault_core/device.hpp"

#include "vault_core/canon.hpp"
#include "vault_core/ed25519.hpp"

namespace vault_core::device {

// The order of fields is part of what is signed, so changing it invalidates existing certificates.
// Revocation fields are left out, which lets a device be revoked without a new certificate.
Bytes certificate_bytes(const DeviceRecord& r) {
  return Canon::make(labels::kDevice)
      .text(r.deviceId)
      .text(r.accountId)
      .text(r.alg)
      .bytes(r.publicKey)
      .text(r.label)
      .text(r.platform)
      .u64(r.createdAt)
      .finish();
}

Bytes revocation_bytes(std::string_view device_id, std::uint64_t revoked_at, const Counters& counters) {
  Canon c = Canon::make(labels::kDeviceRevoke);
  // The number of counters goes in before the pairs. The pairs follow the map's iteration order,
  // which must be the same when signing and when verifying.
  c.text(device_id).u64(revoked_at).u64(counters.size());
  for (const auto& [vault, counter] : counters) c.text(vault).u64(counter);
  return std::move(c).finish();
}

Result<DeviceRecord> DeviceRecord::certify(const Keyset& keyset, std::string device_id, std::string account_id,
                                           ByteView public_key, std::string label, std::string platform,
                                           std::uint64_t created_at_ms) {
  if (!p256::parse_public_key(public_key)) return error::fail(Error::invalid("device public key is not a P-256 point"));
  DeviceRecord r;
  r.deviceId = std::move(device_id);
  r.accountId = std::move(account_id);
  r.alg = std::string(kAlg);
  r.publicKey.assign(public_key.begin(), public_key.end());
  r.label = std::move(label);
  r.platform = std::move(platform);
  r.createdAt = created_at_ms;
  // Signing comes last because certificate_bytes reads the fields filled in above.
  r.cert = keyset.sign(certificate_bytes(r));
  return r;
}

// Success means the record is authentic, not that the device is active: a properly signed
// revocation also passes, so callers must look at revokedAt themselves.
Result<void> DeviceRecord::verify(ByteView identity_pub, std::string_view account_id) const {
  if (accountId != account_id) return error::fail(Error::signature("device belongs to another account"));
  if (alg != kAlg) return error::fail(Error::signature("unsupported device key algorithm"));
  if (!verify_ed25519(identity_pub, certificate_bytes(*this), cert))
    return error::fail(Error::signature("device certificate"));
  const bool revoked = revokedAt.has_value();
  // The time, counters and signature of a revocation must be all present or all absent. This also
  // makes the dereferences below valid.
  if (lastCounters.has_value() != revoked || revokeSig.has_value() != revoked)
    return error::fail(Error::signature("incomplete device revocation"));
  if (revoked && !verify_ed25519(identity_pub, revocation_bytes(deviceId, *revokedAt, *lastCounters), *revokeSig))
    return error::fail(Error::signature("device revocation"));
  return {};
}

void DeviceRecord::revoke(const Keyset& keyset, std::uint64_t at_ms, Counters counters) {
  // Sign before the move below; a moved-from map could no longer supply the counters being signed.
  revokeSig = keyset.sign(revocation_bytes(deviceId, at_ms, counters));
  revokedAt = at_ms;
  lastCounters = std::move(counters);
}

Result<void> verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
  if (!ed25519::is_point(public_key)) return error::fail(Error::signature("bad identity key"));
  if (signature.size() != ed25519::kSignatureSize) return error::fail(Error::signature("bad signature encoding"));
  if (!ed25519::verify(public_key, message, signature)) return error::fail(Error::signature("identity signature"));
  return {};
}

Result<void> verify_device_sig(ByteView public_key, ByteView message, ByteView signature) {
  return verify_device_sig(p256::PublicKey::parse(public_key), message, signature);
}

// Taking a parsed key lets a caller parse once and check many signatures. An empty optional, which
// is how a failed parse arrives from the overload above, becomes an error here.
Result<void> verify_device_sig(const std::optional<p256::PublicKey>& key, ByteView message, ByteView signature) {
  if (!key) return error::fail(Error::signature("bad device key"));
  const auto sig = p256::parse_der(signature);
  if (!sig) return error::fail(Error::signature("bad device signature encoding"));
  if (!key->verify(message, *sig)) return error::fail(Error::signature("device signature"));
  return {};
}

Result<SoftwareDeviceKey> SoftwareDeviceKey::generate(std::string device_id) {
  auto key = p256::SigningKey::generate();
  if (!key) return error::fail(key.error());
  return SoftwareDeviceKey(std::move(device_id), std::move(*key));
}

// Accepts a scalar whose leading zero bytes were dropped. It is right-aligned in a zeroed buffer,
// which keeps its big-endian value: 30 bytes land at offset 2 of 32. The range check also keeps
// that offset from going negative.
Result<SoftwareDeviceKey> SoftwareDeviceKey::from_secret(std::string device_id, ByteView secret) {
  if (secret.size() < 24 || secret.size() > p256::kScalarSize) return error::fail(Error::invalid("bad device key"));
  SecureBytes scalar(p256::kScalarSize, 0);
  std::copy(secret.begin(), secret.end(), scalar.begin() + static_cast<std::ptrdiff_t>(p256::kScalarSize - secret.size()));
  auto key = p256::SigningKey::from_scalar(scalar.view());
  if (!key) return error::fail(Error::invalid("bad device key"));
  return SoftwareDeviceKey(std::move(device_id), std::move(*key));
}

Result<Bytes> SoftwareDeviceKey::sign(ByteView message) { return key_.sign_der(message); }

}  // namespace vault_core::device
