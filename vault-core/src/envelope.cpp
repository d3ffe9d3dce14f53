#include "vault_core/envelope.hpp"

#include <fmt/format.h>

#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"

namespace vault_core::envelope {

bool is_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLen) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

Bytes body(std::uint32_t v, std::string_view vault, std::string_view item, std::string_view device,
           std::uint64_t counter, std::uint64_t epoch, ByteView wik, ByteView ct) {
  return Canon::make(labels::kRev)
      .u64(v)
      .text(vault)
      .text(item)
      .text(device)
      .u64(counter)
      .u64(epoch)
      .bytes(wik)
      .bytes(ct)
      .finish();
}

std::string rev_id(ByteView body) { return to_hex(kdf::sha256(body)); }

Bytes Envelope::body() const { return envelope::body(v, vault, item, device, counter, epoch, wik, ct); }

std::string Envelope::expected_rev() const { return rev_id(body()); }

Result<void> Envelope::check_shape() const {
  if (v != 1) return error::fail(Error::invalid(fmt::format("unsupported revision version {}", v)));
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"vault", &vault}, {"item", &item}, {"device", &device}, {"rev", &rev}};
  for (const auto& [name, id] : ids)
    if (!is_id(*id)) return error::fail(Error::invalid(fmt::format("bad {} id", name)));
  if (counter < 1 || epoch < 1) return error::fail(Error::invalid("counter and epoch start at 1"));
  if (wik.size() != kWikLen) return error::fail(Error::invalid("bad wrapped item key length"));
  if (ct.size() < kMinCtLen || ct.size() > kMaxCtLen) return error::fail(Error::invalid("ciphertext size out of range"));
  if (sig.empty() || sig.size() > kMaxSigLen) return error::fail(Error::invalid("bad signature length"));
  if (rev != expected_rev()) return error::fail(Error::invalid("revision id does not match its content"));
  return {};
}

}  // namespace vault_core::envelope
