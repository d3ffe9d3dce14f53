#pragma once
// UTF-8 of outside text: well-formedness, its first fault, lossy repair and
// cutting to a number of characters. Well-formed means no overlong forms, no
// surrogates, nothing past U+10FFFF and no sequence cut off.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"

namespace vault_core::utf8 {

bool valid(std::string_view bytes);

// The first fault, else none: "invalid utf-8 sequence of {n} bytes from index
// {i}" ({n} the bytes taken before the one that does not fit) or "incomplete
// utf-8 byte sequence from index {i}" (the text ends inside a sequence).
std::optional<std::string> error_text(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid part replaced by one U+FFFD (the
// usual lossy decoding); at most `limit` characters, a replacement counting as one.
std::string lossy(std::string_view bytes, std::size_t limit = std::string_view::npos);
// The same repair appended to wiping memory.
void append_lossy(std::string_view bytes, SecureString& out);

// The first `n` characters (Unicode scalar values) of UTF-8 text; a sequence
// is never cut. A byte that starts no character counts as one with the
// continuation bytes after it.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace vault_core::utf8
