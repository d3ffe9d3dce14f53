#pragma once
// Three-way line merge of texts.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vault_core/secure.hpp"

namespace vault_core::diff3 {

// Largest line-matching table (cells of (lines+1) x (lines+1)) built for one
// merge; beyond it the texts are treated as conflicting.
inline constexpr std::size_t kMaxMatchCells = std::size_t{16} << 20;

// Splits at every LF (removed); CR stays in its line; the empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Both sides' changes joined, or none when they conflict. Output lines are
// views of the input lines.
std::optional<std::vector<std::string_view>> merge_lines(const std::vector<std::string_view>& base,
                                                         const std::vector<std::string_view>& ours,
                                                         const std::vector<std::string_view>& theirs);

// merge_lines over the texts' lines, joined with LF.
std::optional<SecureString> merge_text(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace vault_core::diff3
