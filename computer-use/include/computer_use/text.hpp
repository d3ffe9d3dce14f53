#pragma once
// Text helpers: UTF-8 repair and user-perceived characters.
#include <string>
#include <string_view>
#include <vector>

namespace computer_use::text {

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);
// The grapheme clusters of UTF-8 text (an emoji sequence or a letter with
// combining marks is one); CR LF is one cluster.
std::vector<std::string> graphemes(std::string_view utf8);

}  // namespace computer_use::text
