/*
 * Checks the small building blocks that the rest of the vault code relies on: strict base64,
 * random ids and numbers, the canonical byte layout, and Unicode case folding and trimming. The
 * helpers are independent of one another, and so are the tests. Fixed vectors are used where the
 * output is determined, and repeated draws where it is random.
 */
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include "vault_core/b64.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/random.hpp"
#include "vault_core/text_case.hpp"

namespace basics_test {

using namespace vault_core;

TEST(B64, CanonicalDecoding) {
  auto ok = b64::decode("  QQ==\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Bytes{0x41});
  // Each text breaks one form of strictness: missing, short or surplus padding, a space inside, or
  // padding out of place. QR== is subtler: R is 17, binary 010001, and its last four bits belong
  // to no byte and must be zero, so only QQ== may stand for 0x41.
  for (const char* bad : {"QQ", "QQ=", "QR==", "Q Q==", "QQ===", "Q===", "=QQ=", "QQ=A"}) {
    auto r = b64::decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Invalid vault data: bad base64") << bad;
  }
  EXPECT_EQ(b64::decode(" \t ")->size(), 0u);
}

TEST(B64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(b64::encode(as_bytes(plain)), enc);
    auto d = b64::decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(as_text(*d), plain);
  }
  const Bytes raw{0xfb, 0xff};
  // The bytes fb ff split into the six-bit values 62, 63 and 60, giving the two characters that
  // differ in the URL alphabet and then 8. No padding is written or needed.
  EXPECT_EQ(b64::encode_url(raw), "-_8");
  EXPECT_EQ(*b64::decode_url("-_8"), raw);
}

TEST(Random, UuidShape) {
  for (int i = 0; i < 200; ++i) {
    auto u = random::uuid();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 36u);
    // With the dashes counted, position 14 holds the version digit and position 19 the variant,
    // whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
  }
}

TEST(Random, BelowRange) {
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*random::below(1), 0u);
  std::set<std::uint32_t> seen;
  // Missing one of six values in 2000 draws has odds far below one in a billion, so the test does
  // not fail by chance.
  for (int i = 0; i < 2000; ++i) {
    auto v = random::below(6);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 6u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(Canon, ByteLayout) {
  // The label is written raw, with no length before it, so a new Canon holds exactly its 19 bytes.
  EXPECT_EQ(Canon::make(labels::kRev).data().size(), 19u);
  Bytes expect(labels::kRev.begin(), labels::kRev.end());
  // Each later field starts with a four-byte big-endian length. The empty field is therefore four
  // zero bytes, and the number is length 8 followed by its eight bytes.
  for (auto b : {0, 0, 0, 0}) expect.push_back(static_cast<std::uint8_t>(b));
  for (auto b : {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}) expect.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(Canon::make(labels::kRev).bytes({}).u64(1).finish(), expect);
  EXPECT_NE(Canon::make("x").text("a").text("b").finish(), Canon::make("x").text("b").text("a").finish());
}

// Folding is what comparisons use: forms that lower-casing keeps apart fold alike.
TEST(TextCase, FoldingMakesCaseVariantsEqual) {
  using vault_core::text_case::fold;
  using vault_core::text_case::lower;
  EXPECT_NE(lower("οδος"), lower("οδοσ"));  // final and other sigma
  EXPECT_EQ(fold("οδος"), fold("οδοσ"));
  EXPECT_EQ(fold("ΟΔΟΣ"), fold("οδος"));
  EXPECT_EQ(fold("Straße"), fold("STRASSE"));
  EXPECT_EQ(fold("İ"), "i\xCC\x87");
  // The literal is split because a hex escape would otherwise swallow the letters ABC as further
  // digits.
  EXPECT_EQ(fold("\xFF" "ABC"), "\xFF" "abc");  // bytes that are not UTF-8 stay
  EXPECT_EQ(fold(""), "");
  // The widest growth there is: three bytes out for each byte in.
  EXPECT_EQ(fold("\xCE\x90"), "\xCE\xB9\xCC\x88\xCC\x81");
}

TEST(TextCase, TrimAndSplitAtUnicodeWhiteSpace) {
  using vault_core::text_case::split_space;
  using vault_core::text_case::trim_space;
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", {"HTTP/1.1", "200", "OK"}},
      {"\xC2\xA0" "a\xE3\x80\x80" "b\xE2\x80\xA8", "a\xE3\x80\x80" "b", {"a", "b"}},  // NBSP, ideographic space, LS
      {"\xFF x", "\xFF x", {"\xFF", "x"}},  // an invalid byte is not space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(split_space(c.text), c.pieces) << c.text;
  }
}

}  // namespace basics_test
