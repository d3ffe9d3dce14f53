/*
 * Seals an item payload into a signed envelope and opens such an envelope again. The item key
 * encrypts the padded JSON, and the vault key in turn encrypts the item key. Both ciphertexts
 * carry associated data that ties them to their place, so sealing and opening must build it
 * identically. Opening checks shape, sending device, revocation counter and signature before it
 * decrypts, and only then looks at what the payload claims.
 */
#include "vault_core/revision.hpp"

#include <algorithm>

#include "vault_core/aead.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/random.hpp"

namespace vault_core::revision {

Result<SecureBytes> new_item_key() { return random::bytes(kItemKeyLen); }

Bytes item_key_ad(std::string_view vault, std::string_view item, std::uint64_t epoch) {
  return Canon::make(labels::kItemKey).text(vault).text(item).u64(epoch).finish();
}

// Device and counter are bound here but not in item_key_ad, so a ciphertext copied into another
// revision's envelope fails to decrypt even where the item key is the same.
Bytes rev_ct_ad(std::string_view vault, std::string_view item, std::string_view device, std::uint64_t counter,
                std::uint64_t epoch) {
  return Canon::make(labels::kRevCt).text(vault).text(item).text(device).u64(counter).u64(epoch).finish();
}

Result<Envelope> seal(const SealInputs& in, DeviceSigner& signer) {
  if (auto ok = in.payload.item.validate(); !ok) return error::fail(ok.error());
  // The payload's stamp.d must already equal this id: open_with refuses a payload whose stamp
  // differs from the envelope's device.
  std::string device = signer.device_id();

  auto nonce = random::bytes(aead::kNonceLen);
  if (!nonce) return error::fail(nonce.error());
  Bytes wik = aead::seal_with_nonce(in.vaultKey, nonce->view(), in.itemKey, item_key_ad(in.vault, in.item, in.epoch));

  SecureBytes padded;
  {
    std::string json;
    sealed::write_payload(json, in.payload);
    padded = aead::pad(as_bytes(json));
    // A plain std::string does not clear itself, so the whole capacity is wiped, not just the
    // characters in use.
    wipe(json.data(), json.capacity());
  }
  auto ct = aead::seal(in.itemKey, padded.view(), rev_ct_ad(in.vault, in.item, device, in.counter, in.epoch));
  // Dropped ahead of the error check so that the padded plaintext is released on both paths.
  padded = SecureBytes();
  if (!ct) return error::fail(ct.error());

  Envelope e;
  e.v = 1;
  e.vault = std::string(in.vault);
  e.item = std::string(in.item);
  e.device = std::move(device);
  e.counter = in.counter;
  e.epoch = in.epoch;
  e.wik = std::move(wik);
  e.ct = std::move(*ct);
  // Taken after the fields above are filled, because the signature and the revision id are
  // computed from these same bytes.
  const Bytes body = e.body();
  auto sig = signer.sign(body);
  if (!sig) return error::fail(sig.error());
  e.sig = std::move(*sig);
  e.rev = envelope::rev_id(body);
  if (auto ok = e.check_shape(); !ok) return error::fail(ok.error());
  return e;
}

namespace {

// `device_key` is the parsed key of the record, or null to parse it here.
Result<Opened> open_with(const Envelope& e, const DeviceRecord& device, const std::optional<p256::PublicKey>* device_key,
                         ByteView vault_key, bool check_signature = true) {
  if (auto ok = e.check_shape(); !ok) return error::fail(ok.error());
  if (device.deviceId != e.device) return error::fail(Error::signature("revision device does not match"));
  // A record with lastCounters belongs to a revoked device. With 7 stored for this vault, counter
  // 7 still opens and 8 is refused; a vault without an entry refuses every counter.
  if (device.lastCounters) {
    const auto last = device.lastCounters->find(e.vault);
    if (last == device.lastCounters->end() || e.counter > last->second)
      return error::fail(Error::signature("revision from a revoked device"));
  }
  if (check_signature) {
    const Bytes body = e.body();
    // The pointer decides the branch, not the optional behind it: a pointer to an empty optional
    // still goes to the first overload.
    if (auto ok = device_key ? device::verify_device_sig(*device_key, body, e.sig)
                             : device::verify_device_sig(device.publicKey, body, e.sig);
        !ok)
      return error::fail(ok.error());
  }

  auto item_key = aead::open(vault_key, e.wik, item_key_ad(e.vault, e.item, e.epoch));
  if (!item_key || item_key->size() != kItemKeyLen) return error::fail(Error::decrypt());
  auto padded = aead::open(item_key->view(), e.ct, rev_ct_ad(e.vault, e.item, e.device, e.counter, e.epoch));
  if (!padded) return error::fail(Error::decrypt());
  auto json = aead::unpad(padded->view());
  if (!json) return error::fail(json.error());
  auto payload = sealed::read_payload(*json);
  if (!payload) return error::fail(payload.error());
  if (payload->v != 1) return error::fail(Error::invalid("unsupported payload version"));
  if (payload->stamp.d != e.device) return error::fail(Error::invalid("payload stamp names another device"));
  return Opened{{}, std::move(*payload), std::move(*item_key)};
}

Result<Opened> with_envelope(Result<Opened> opened, const Envelope& e) {
  // open_with leaves the envelope empty, and it is copied in only on success; open_contents skips
  // this copy.
  if (opened) opened->envelope = e;
  return opened;
}

}  // namespace

Result<Opened> open(const Envelope& e, const DeviceRecord& device, ByteView vault_key) {
  return with_envelope(open_with(e, device, nullptr, vault_key), e);
}

Result<Opened> open(const Envelope& e, const DeviceRecord& device, const std::optional<p256::PublicKey>& device_key,
                    ByteView vault_key) {
  return with_envelope(open_with(e, device, &device_key, vault_key), e);
}

Result<Opened> open_contents(const Envelope& e, const DeviceRecord& device,
                             const std::optional<p256::PublicKey>* device_key, ByteView vault_key,
                             bool check_signature) {
  return open_with(e, device, device_key, vault_key, check_signature);
}

}  // namespace vault_core::revision
