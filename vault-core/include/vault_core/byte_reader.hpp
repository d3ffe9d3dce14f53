#pragma once
// A bounds-checked reader over outside bytes: every read either takes what it
// names and moves on, or fails and leaves the reader where it was.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vault_core/bytes.hpp"

namespace vault_core {

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  // The next `n` bytes.
  std::optional<ByteView> take(std::size_t n);
  // Unsigned integers, big-endian.
  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  // A piece behind its 2- or 4-byte big-endian length (the second is a Canon field).
  std::optional<ByteView> u16_prefixed();
  std::optional<ByteView> u32_prefixed();
  // Whatever is left, leaving the reader at the end.
  ByteView rest();

  std::size_t left() const { return data_.size(); }
  // All read.
  bool done() const { return data_.empty(); }

 private:
  std::optional<std::uint64_t> big_endian(std::size_t width);
  ByteView data_;
};

}  // namespace vault_core
