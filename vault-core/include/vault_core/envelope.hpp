#pragma once
// Revision envelopes: the signed, sealed record of one item revision as the
// sync servers store it.
#include <cstdint>
#include <string>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"

namespace vault_core::envelope {

inline constexpr std::size_t kMaxIdLen = 64;
inline constexpr std::size_t kWikLen = 72;
inline constexpr std::size_t kMinCtLen = 296;
inline constexpr std::size_t kMaxCtLen = 262144;
inline constexpr std::size_t kMaxSigLen = 80;

// Members in record order; the names are the JSON keys.
struct Envelope {
  std::uint32_t v = 1;
  std::string vault;
  std::string item;
  std::string rev;  // rev_id of the body
  std::string device;
  std::uint64_t counter = 0;
  std::uint64_t epoch = 0;
  Bytes wik;  // wrapped item key
  Bytes ct;   // sealed padded payload
  Bytes sig;  // DER ECDSA P-256 by the device over the body

  bool operator==(const Envelope&) const = default;

  // The shape rules in order, the revision id last (Invalid with their texts).
  Result<void> check_shape() const;
  // The canonical body: every field but rev and sig.
  Bytes body() const;
  // rev_id of body().
  std::string expected_rev() const;
};

Bytes body(std::uint32_t v, std::string_view vault, std::string_view item, std::string_view device,
           std::uint64_t counter, std::uint64_t epoch, ByteView wik, ByteView ct);
// 64 lower-case hex digits of SHA-256(body).
std::string rev_id(ByteView body);
// 1 to 64 characters from 0-9, a-f and "-".
bool is_id(std::string_view id);

}  // namespace vault_core::envelope

namespace vault_core {
using envelope::Envelope;
}  // namespace vault_core
