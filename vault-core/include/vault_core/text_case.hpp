#pragma once
// Full Unicode lower case of whole texts (one character may become several,
// a final sigma becomes "ς"). Bytes that are not UTF-8 stay as they are.
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/secure.hpp"

namespace vault_core::text_case {

std::string lower(std::string_view text);
// Full Unicode case folding, the one form texts are compared in: both sides
// of a comparison take it ("ΟΔΟΣ" and "οδος" fold alike, "ß" folds to "ss").
std::string fold(std::string_view text);
// For secrets: every buffer used on the way is wiped.
void append_lower(SecureString& out, std::string_view text);

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_space(std::string_view text);
// The pieces of `text` between runs of Unicode White_Space characters.
std::vector<std::string_view> split_space(std::string_view text);

// Equal texts when ASCII letters are taken without case.
bool ascii_equal_fold(std::string_view a, std::string_view b);

}  // namespace vault_core::text_case
