#pragma once
// Base64 of the library's JSON (RFC 4648 standard alphabet with padding), and
// the unpadded URL-safe form used by WebAuthn.
#include <string>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"

namespace vault_core::b64 {

std::string encode(ByteView bytes);
// Canonical decoding after trimming Unicode white space at both ends;
// any violation is Invalid "bad base64".
Result<Bytes> decode(std::string_view text);

// Strict canonical decoding without trimming; on failure the decoder's own
// text ("Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding").
std::expected<Bytes, std::string> decode_strict(std::string_view text);
// The same into `out`, whose storage is reused; on failure `out` is wiped and its contents unspecified.
std::expected<void, std::string> decode_strict_into(std::string_view text, Bytes& out);

// URL-safe alphabet, no padding.
std::string encode_url(ByteView bytes);
Result<Bytes> decode_url(std::string_view text);

}  // namespace vault_core::b64
