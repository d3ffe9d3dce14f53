#pragma once
// Repair of text read from outside (file names, host names, environment).
#include <cstddef>
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"

namespace vault {

// The bytes as UTF-8, each maximal invalid part replaced by one U+FFFD (the
// usual lossy decoding); at most `limit` characters, a replacement counting as one.
std::string lossy_utf8(std::string_view bytes, std::size_t limit = std::string_view::npos);

// The same repair appended to wiping memory.
void append_lossy_utf8(std::string_view bytes, vault_core::SecureString& out);

bool valid_utf8(std::string_view bytes);

}  // namespace vault
