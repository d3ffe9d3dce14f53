/*
 * Builds a byte string from a raw label followed by fields, each preceded by its length as four
 * big-endian bytes. The lengths keep neighbouring fields apart, so "ab", "c" and "a", "bc" give
 * different bytes.
 */
#include "vault_core/canon.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vault_core {

Canon Canon::make(std::string_view label) {
  Canon c;
  auto b = as_bytes(label);
  c.buf_.assign(b.begin(), b.end());
  return c;
}

Canon& Canon::bytes(ByteView field) & {
  // A larger size would wrap in the 32-bit length and break the framing.
  if (field.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("canon field under 4 GiB\n", stderr);
    std::abort();
  }
  const auto n = static_cast<std::uint32_t>(field.size());
  buf_.push_back(static_cast<std::uint8_t>(n >> 24));
  buf_.push_back(static_cast<std::uint8_t>(n >> 16));
  buf_.push_back(static_cast<std::uint8_t>(n >> 8));
  buf_.push_back(static_cast<std::uint8_t>(n));
  buf_.insert(buf_.end(), field.begin(), field.end());
  return *this;
}

// Goes through bytes, so a number takes twelve bytes: 00 00 00 08, then the value.
Canon& Canon::u64(std::uint64_t value) & {
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return bytes(ByteView(be, 8));
}

}  // namespace vault_core
