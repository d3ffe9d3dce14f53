#pragma once
// Percent-encoding of texts for URLs and form bodies (RFC 3986 unreserved set).
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"

namespace vault::state {

// Appends `text` to `out` with every byte outside A-Z, a-z, 0-9, "-", ".",
// "_" and "~" written as "%" and two upper-case hexadecimal digits.
void percent_encode_into(std::string_view text, std::string& out);
void percent_encode_into(std::string_view text, vault_core::SecureString& out);

// The encoded text alone.
std::string percent_encode(std::string_view text);

}  // namespace vault::state
