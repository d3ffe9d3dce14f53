/*
 * Changes the case of UTF-8 text through ICU and finds white space in it. The case-changing
 * functions share one lazily opened case map and one helper that sizes the output buffer, and they
 * abort the process if ICU fails. Trimming and splitting copy no text: they return views into the
 * caller's bytes, which must outlive the results.
 */
#include "vault_core/text_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "tools_text.hpp"

namespace vault_core::text_case {
namespace {

struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root-locale case map (no language-specific rules), shared by all threads.
const UCaseMap* case_map() {
  // The static is initialised once, even when several threads arrive together, and a failed open
  // aborts, so callers never get null.
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
    if (U_FAILURE(err) || !m) {
      std::fputs("could not open the Unicode case map\n", stderr);
      std::abort();
    }
    return m;
  }();
  return map.get();
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Lower-cases (or folds, with `fn`) `text` into `buf` (resized to the result).
template <class Buf>
void lower_into(Buf& buf, std::string_view text, CaseFn fn = ucasemap_utf8ToLower) {
  if (text.empty()) return;
  // ICU takes int32_t lengths, so the tripled size must fit too: 715827882 * 3 = 2147483646, just
  // under the limit.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    std::fputs("text too long to change its case\n", stderr);
    std::abort();
  }
  // One UTF-8 byte lowers or folds to at most three.
  buf.resize(text.size() * 3);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n =
      fn(case_map(), buf.data(), static_cast<int32_t>(buf.size()), text.data(), static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) {
    std::fputs("could not change the case of a text\n", stderr);
    std::abort();
  }
  // Drops the unused tail: "AB" reserves 6 bytes, ICU reports 2, and 2 remain.
  buf.resize(static_cast<std::size_t>(n));
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  lower_into(out, text);
  return out;
}

std::string fold(std::string_view text) {
  std::string out;
  lower_into(out, text, ucasemap_utf8FoldCase);
  return out;
}

void append_lower(SecureString& out, std::string_view text) {
  // lower_into overwrites its buffer from the start, so a separate one is needed to keep what
  // `out` already holds.
  SecureString buf;
  lower_into(buf, text);
  out.append(buf.view());
}

std::string_view trim_space(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return text;
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(text.data(), next, n, c);
    // Malformed UTF-8 gives a negative code point, which counts as text and ends the trimming.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Passing `begin` as the lower bound stops the backward step from entering the part already
    // trimmed.
    U8_PREV(text.data(), begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {text};
  const auto n = static_cast<int32_t>(text.size());
  // -1 means no piece is open. For "a  b", the space at 1 closes "a", the one at 2 is skipped, and
  // 3 opens "b".
  int32_t start = -1;
  for (int32_t i = 0; i < n;) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(text.data(), next, n, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      pieces.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = i;
    }
    i = next;
  }
  // A piece that runs to the end has no space after it to close it.
  if (start >= 0) pieces.push_back(text.substr(static_cast<std::size_t>(start)));
  return pieces;
}


bool ascii_equal_fold(std::string_view a, std::string_view b) {
  // The loop indexes both texts by the length of `a`, so it relies on this check.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (tools_text::ascii_lower(a[i]) != tools_text::ascii_lower(b[i])) return false;
  return true;
}

}  // namespace vault_core::text_case
