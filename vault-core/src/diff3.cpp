/*
 * Merges two edited versions of a text line by line against their common base. Each side is
 * matched to the base by longest common subsequence, and base lines matched on both sides become
 * anchors. The gaps between anchors are settled one at a time, and a gap that both sides changed
 * differently makes the whole merge return nullopt. Lines are views into the input texts, which
 * must outlive them; merge_text copies the result into its own string.
 */
#include "vault_core/diff3.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vault_core::diff3 {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Longest-common-subsequence matching of base lines x with other lines y,
// given as line ids (equal lines, equal ids). match[i] is the index in y paired
// with x[i], or kNone. False when the table would exceed the cell cap.
bool match(const std::vector<std::uint32_t>& x, const std::vector<std::uint32_t>& y, std::vector<std::size_t>& pair) {
  const std::size_t n = x.size(), m = y.size();
  pair.assign(n, kNone);
  if (n == 0 || m == 0) return true;
  const std::size_t cols = m + 1;
  // Dividing the cap avoids the overflow that multiplying the two sizes could cause.
  if ((n + 1) > kMaxMatchCells / cols) return false;
  // L[i * cols + j] holds the longest match between x from i on and y from j on. The extra last
  // row and column stay zero, so the fill from the end needs no bounds tests.
  std::vector<std::uint32_t> L((n + 1) * cols, 0);
  for (std::size_t i = n; i-- > 0;) {
    std::uint32_t* row = &L[i * cols];
    const std::uint32_t* next = &L[(i + 1) * cols];
    for (std::size_t j = m; j-- > 0;) {
      row[j] = x[i] == y[j] ? next[j + 1] + 1 : std::max(next[j], row[j + 1]);
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (x[i] == y[j]) {
      pair[i] = j;
      ++i;
      ++j;
    } else if (L[(i + 1) * cols + j] < L[i * cols + j + 1]) {
      ++j;
    } else {
      ++i;
    }
  }
  return true;
}

bool same(const std::vector<std::string_view>& a, std::size_t a0, std::size_t a1,
          const std::vector<std::string_view>& b, std::size_t b0, std::size_t b1) {
  if (a1 - a0 != b1 - b0) return false;
  for (std::size_t k = 0; k < a1 - a0; ++k) {
    if (a[a0 + k] != b[b0 + k]) return false;
  }
  return true;
}

}  // namespace

// Keeps an empty last line, so "a\n" gives "a" and "", and joining with newlines restores the text
// exactly. Empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::optional<std::vector<std::string_view>> merge_lines(const std::vector<std::string_view>& base,
                                                         const std::vector<std::string_view>& ours,
                                                         const std::vector<std::string_view>& theirs) {
  // Give each distinct line a number so the tables compare integers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto to_ids = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    // try_emplace keeps the number of a line already seen, so equal lines share an id across all
    // three texts.
    for (auto l : lines) out.push_back(ids.try_emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const auto xb = to_ids(base), xo = to_ids(ours), xt = to_ids(theirs);

  std::vector<std::size_t> to_ours, to_theirs;
  if (!match(xb, xo, to_ours) || !match(xb, xt, to_theirs)) return std::nullopt;

  std::vector<std::string_view> out;
  std::size_t b = 0, o = 0, t = 0;
  // Settles the gap up to the given ends. If ours equals base, theirs wins, even when it is empty
  // because lines were deleted; if theirs equals base or both made the same change, ours is used.
  // Otherwise it is a conflict.
  auto take = [&](std::size_t B, std::size_t O, std::size_t T) {
    if (same(ours, o, O, base, b, B)) {
      out.insert(out.end(), theirs.begin() + static_cast<std::ptrdiff_t>(t), theirs.begin() + static_cast<std::ptrdiff_t>(T));
    } else if (same(theirs, t, T, base, b, B) || same(ours, o, O, theirs, t, T)) {
      out.insert(out.end(), ours.begin() + static_cast<std::ptrdiff_t>(o), ours.begin() + static_cast<std::ptrdiff_t>(O));
    } else {
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < base.size(); ++i) {
    // A base line missing from either side is no anchor and falls into the next gap. With base a b
    // c and ours a X c, b is compared with X once c is reached.
    if (to_ours[i] == kNone || to_theirs[i] == kNone) continue;
    if (!take(i, to_ours[i], to_theirs[i])) return std::nullopt;
    out.push_back(base[i]);
    b = i + 1;
    o = to_ours[i] + 1;
    t = to_theirs[i] + 1;
  }
  // The lines after the last anchor form a final gap; without this call, text added at the end
  // would be lost.
  if (!take(base.size(), ours.size(), theirs.size())) return std::nullopt;
  return out;
}

std::optional<SecureString> merge_text(std::string_view base, std::string_view ours, std::string_view theirs) {
  auto merged = merge_lines(split_lines(base), split_lines(ours), split_lines(theirs));
  if (!merged) return std::nullopt;
  // One newline fewer than there are lines. Reserving the full size up front keeps the string from
  // regrowing as it is filled.
  std::size_t size = merged->empty() ? 0 : merged->size() - 1;
  for (auto l : *merged) size += l.size();
  SecureString text;
  text.reserve(size);
  for (std::size_t i = 0; i < merged->size(); ++i) {
    if (i) text.push_back('\n');
    text.append((*merged)[i].data(), (*merged)[i].size());
  }
  return text;
}

}  // namespace vault_core::diff3
