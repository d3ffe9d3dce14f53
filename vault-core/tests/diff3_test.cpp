/*
 * Checks the three-way line merge on small texts. A table of base, ours and theirs goes through
 * merge_text, where an empty result stands for a conflict; two further tests call merge_lines
 * directly to pin the choice between equally long matchings and the origin of the output lines.
 * The split rules are tested first because the expected merges follow from them.
 */
#include <gtest/gtest.h>

#include <string>

#include "vault_core/diff3.hpp"

namespace diff3_test {

using namespace vault_core;

namespace {

// Copies the text out of r before r is destroyed; a conflict becomes nullopt, so one EXPECT_EQ
// covers both outcomes.
std::optional<std::string> merge(std::string_view b, std::string_view o, std::string_view t) {
  auto r = diff3::merge_text(b, o, t);
  if (!r) return std::nullopt;
  return std::string(r->view());
}

}  // namespace

TEST(Diff3, SplitLines) {
  using V = std::vector<std::string_view>;
  // LF separates lines rather than ending them: n LFs give n + 1 lines, so an empty text is one
  // empty line and a final LF leaves an empty last line.
  EXPECT_EQ(diff3::split_lines(""), V{""});
  EXPECT_EQ(diff3::split_lines("a\n"), (V{"a", ""}));
  EXPECT_EQ(diff3::split_lines("a\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(diff3::split_lines("\n\n"), (V{"", "", ""}));
}

TEST(Diff3, MergeTextCases) {
  struct Case {
    const char* what;
    const char* base;
    const char* ours;
    const char* theirs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"changes of first and last line", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC"},
      {"same change on both sides", "a\nb\nc", "a\nB\nc", "a\nB\nc", "a\nB\nc"},
      {"different changes of one line", "a\nb\nc", "a\nX\nc", "a\nY\nc", std::nullopt},
      {"different insertions at the end", "a\nb", "a\nb\nx", "a\nb\ny", std::nullopt},
      {"append on one side, change on the other", "a\nb", "A\nb", "a\nb\nz", "A\nb\nz"},
      {"final LF kept", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n"},
      {"final LF removed on one side", "a\nb\n", "a\nb", "a\nb\n", "a\nb"},
      {"final LF removed vs. appended line", "a\nb\n", "a\nb", "a\nb\nc\n", std::nullopt},
      {"CR is part of the line", "a\r\nb\nc", "a\nb\nc", "a\r\nb\nC", "a\nb\nC"},
      {"edits of neighbouring lines collide", "a\r\nb", "a\nb", "a\r\nB", std::nullopt},
      {"empty base, different texts", "", "x", "y", std::nullopt},
      {"empty base, shared empty line", "", "x\n", "\ny", "x\n\ny"},
      {"identical sides", "base", "same\ntext", "same\ntext", "same\ntext"},
      {"one side unchanged", "a\nb", "a\nb", "q\nr\ns", "q\nr\ns"},
      {"insertions at different places", "a\nb\nc", "a\nx\nb\nc", "a\nb\ny\nc", "a\nx\nb\ny\nc"},
      {"deletion and distant change", "a\nb\nc\nd", "a\nc\nd", "a\nb\nc\nD", "a\nc\nD"},
      {"deletion vs. change of the same line", "a\nb\nc", "a\nc", "a\nB\nc", std::nullopt},
  };
  // A line kept by both sides separates their edits: in the first case b stands between A and C,
  // so both survive. In the neighbouring-lines case no line is common to all three texts, so both
  // edits fall into one stretch and conflict.
  for (const auto& c : cases) EXPECT_EQ(merge(c.base, c.ours, c.theirs), c.want) << c.what;
}

TEST(Diff3, TieBreakSkipsBaseLineFirst) {
  // base "a b" against ours "b a": two matchings of length 1. Skipping the base
  // line first pairs the "b"s, which makes "b" a sync point with theirs and
  // lets the merge succeed; pairing the "a"s instead would conflict.
  const std::vector<std::string_view> base{"a", "b"}, ours{"b", "a"}, theirs{"b"};
  // With b as the sync point, both sides have dropped the a before it, and only ours adds an a
  // after it, which gives b, a.
  auto r = diff3::merge_lines(base, ours, theirs);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string_view>{"b", "a"}));
}

TEST(Diff3, OutputLinesAreViewsOfInput) {
  const std::string b = "a\nb", o = "A\nb", t = "a\nb\nc";
  const auto lb = diff3::split_lines(b), lo = diff3::split_lines(o), lt = diff3::split_lines(t);
  auto r = diff3::merge_lines(lb, lo, lt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // Compares addresses, not text: A must point into ours and c into theirs, so the input strings
  // have to outlive the result.
  EXPECT_EQ((*r)[0].data(), lo[0].data());
  EXPECT_EQ((*r)[2].data(), lt[2].data());
}

}  // namespace diff3_test
