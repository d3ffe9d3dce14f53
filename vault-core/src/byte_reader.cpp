/*
 * Reads big-endian integers and byte runs from the front of a view. The integer and prefixed reads
 * go through take, which shortens data_ as it hands bytes out, so calls must follow the order of
 * the fields in the input. A read that needs more bytes than remain returns nullopt and leaves the
 * position unchanged.
 */
#include "vault_core/byte_reader.hpp"

namespace vault_core {

std::optional<ByteView> ByteReader::take(std::size_t n) {
  if (n > data_.size()) return std::nullopt;
  const ByteView out = data_.first(n);
  data_ = data_.subspan(n);
  return out;
}

std::optional<std::uint64_t> ByteReader::big_endian(std::size_t width) {
  const auto bytes = take(width);
  if (!bytes) return std::nullopt;
  std::uint64_t value = 0;
  // Bytes 01 02 give (1 << 8) | 2 = 258.
  for (const std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

std::optional<std::uint8_t> ByteReader::u8() {
  const auto v = big_endian(1);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint16_t> ByteReader::u16() {
  const auto v = big_endian(2);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> ByteReader::u32() {
  const auto v = big_endian(4);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> ByteReader::u64() { return big_endian(8); }

// Works on a copy so that a failed read consumes nothing: with 00 05 followed by three bytes, the
// length is read but the piece is short, and both length bytes stay unread.
std::optional<ByteView> ByteReader::u16_prefixed() {
  ByteReader probe = *this;
  const auto n = probe.u16();
  if (!n) return std::nullopt;
  auto piece = probe.take(*n);
  if (piece) *this = probe;
  return piece;
}

std::optional<ByteView> ByteReader::u32_prefixed() {
  ByteReader probe = *this;
  const auto n = probe.u32();
  if (!n) return std::nullopt;
  auto piece = probe.take(*n);
  if (piece) *this = probe;
  return piece;
}

ByteView ByteReader::rest() {
  const ByteView out = data_;
  data_ = data_.subspan(data_.size());
  return out;
}

}  // namespace vault_core
