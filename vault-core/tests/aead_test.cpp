/*
 * Tests authenticated encryption with XChaCha20-Poly1305 and the padding that hides the length of
 * what is sealed. A published vector fixes the byte layout, and a round trip with a table of
 * damaged inputs covers sealing and opening. The padding tests check sizes at the edges of each
 * class, then hand-made blocks that must be read or refused.
 */
#include "vault_core/aead.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"

namespace aead_test {

using namespace vault_core;
using vault_core::test::from_hex;
using vault_core::test::run;

namespace {
ByteView view(const SecureBytes& b) { return b.view(); }
}  // namespace

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(Aead, XChaChaDraftVector) {
  const Bytes key = run(0x80, 32);
  const Bytes nonce = run(0x40, 24);
  const Bytes ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The sealed form is the 24-byte nonce, here 40 to 57, then 114 bytes of ciphertext and the
  // 16-byte tag on the last line.
  const std::string expect =
      "404142434445464748494a4b4c4d4e4f5051525354555657"
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const Bytes sealed = aead::seal_with_nonce(key, nonce, as_bytes(plain), ad);
  EXPECT_EQ(to_hex(sealed), expect);
  auto opened = aead::open(key, sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(view(*opened)), plain);
}

TEST(Aead, SealOpenAndRefusals) {
  const Bytes key = run(1, 32);
  const Bytes ad = Canon::make(labels::kRevCt).text("vault-1").u64(7).finish();

  auto empty = aead::seal(key, {}, ad);
  ASSERT_TRUE(empty);
  // An empty message still costs 24 bytes of nonce and 16 of tag.
  ASSERT_EQ(empty->size(), 40u);
  auto back = aead::open(key, *empty, ad);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  const Bytes msg{1, 2, 3, 4, 5};
  auto a = aead::seal(key, msg, ad);
  auto b = aead::seal(key, msg, ad);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), msg.size() + 40);
  EXPECT_NE(*a, *b) << "every seal draws a fresh nonce";

  const Bytes other_ad = Canon::make(labels::kRevCt).text("vault-1").u64(8).finish();
  Bytes altered = *a;
  // With a 5-byte message the ciphertext fills bytes 24 to 28 and the tag 29 to 44, so this flips
  // a bit in the tag.
  altered[30] ^= 1;
  Bytes other_key = key;
  other_key[0] ^= 1;
  // One byte less than the smallest possible sealed value.
  const Bytes short_value(a->begin(), a->begin() + 39);
  struct Case {
    const char* what;
    // These are views only, so the buffers above must live until the loop ends.
    ByteView key, sealed, ad;
  };
  const Case refused[] = {
      {"other associated data", key, *a, other_ad},
      {"altered byte", key, altered, ad},
      {"other key", other_key, *a, ad},
      {"39 bytes", key, short_value, ad},
      {"short key", ByteView(key).first(31), *a, ad},
  };
  for (const auto& c : refused) {
    auto r = aead::open(c.key, c.sealed, c.ad);
    ASSERT_FALSE(r) << c.what;
    // One text serves each refusal, the short key included.
    EXPECT_EQ(r.error().text(), "Decryption failed: the data is damaged or was not encrypted for this key.")
        << c.what;
  }
}

TEST(Aead, PadSizeClasses) {
  // Four bytes of length come before the data: 252 + 4 fills 256, while 253 + 4 = 257 moves up to
  // 512. Above 4096 the sizes go in steps of 4096, so 8189 + 4 = 8193 gives 12288.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 256}, {252, 256}, {253, 512}, {1020, 1024}, {2044, 2048},
      {4092, 4096}, {4093, 8192}, {8188, 8192}, {8189, 12288},
  };
  for (auto [n, total] : cases) {
    const Bytes data(n, 0xAB);
    const SecureBytes padded = aead::pad(data);
    ASSERT_EQ(padded.size(), total) << n;
    auto back = aead::unpad(padded.view());
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin(), data.end())) << n;
  }
  const SecureBytes zero = aead::pad({});
  EXPECT_EQ(to_hex(zero.view().first(8)), "0000000000000000");
}

TEST(Aead, Unpad) {
  // The length is big-endian: 2, then the two data bytes, then zero padding. Unpad does not insist
  // on a size class, as these 8 bytes show.
  const Bytes good = from_hex("0000000241420000");
  auto ok = aead::unpad(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(*ok), "4142");
  // The first claims 5 bytes where 2 follow, the second claims 1 and leaves a nonzero padding
  // byte, and the third is shorter than the length field.
  const std::pair<const char*, const char*> bad[] = {
      {"000000054142", "Invalid vault data: bad padding"},
      {"000000014142", "Invalid vault data: bad padding"},
      {"0000", "Invalid vault data: padding too short"},
  };
  for (auto [hex, text] : bad) {
    const Bytes in = from_hex(hex);
    auto r = aead::unpad(in);
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().text(), text) << hex;
  }
}

}  // namespace aead_test
