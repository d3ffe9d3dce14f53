// The age test kit against the backup reader: every vector through
// backup::decrypt, and the header, MAC and STREAM layers with the vector's
// own file key or passphrase.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_hex.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/kdf.hpp"

namespace backup_age_test {

using namespace vault_core;
namespace age = vault_core::backup::age;

namespace {

constexpr std::string_view kWrong = "Backup: wrong passphrase, or not a passphrase-encrypted backup";

struct Vector {
  std::string name;
  // A multimap, because a vector may list the same key more than once, as with several
  // passphrases. get returns just one of them, so code that needs each value has to walk the
  // range.
  std::multimap<std::string, std::string> keys;
  Bytes file;

  std::string get(const std::string& k) const {
    auto it = keys.find(k);
    // A missing key and an empty value both read as an empty string; has tells them apart.
    return it == keys.end() ? std::string() : it->second;
  }
  bool has(const std::string& k) const { return keys.count(k) > 0; }
};

Bytes inflate_all(const Bytes& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  // zlib declares its input pointer without const, but inflate only reads through it.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  std::uint8_t buf[65536];
  int rc = Z_OK;
  // Each pass appends what inflate wrote, up to 64 KiB. The loop ends on any code but Z_OK, so
  // broken or truncated input leaves it too and is caught by the check for Z_STREAM_END.
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Reads one vector: lines of "key: value", an empty line, then the raw bytes of the age file. The
// empty line must be present, since it is what ends the loop.
Vector load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Vector v;
  v.name = path.filename().string();
  std::size_t at = 0;
  while (true) {
    const auto end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break;
    const auto colon = line.find(": ");
    // The value starts two characters after the colon: in "expect: success" the colon is at 6 and
    // the value at 8.
    v.keys.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  v.file.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  // Compressed vectors are unpacked here, so the tests see the age file itself in either case.
  if (v.get("compressed") == "zlib") v.file = inflate_all(v.file);
  return v;
}

std::vector<Vector> all_vectors() {
  std::vector<Vector> out;
  for (const auto& e : std::filesystem::directory_iterator(VAULT_VECTORS_DIR "/age")) {
    if (e.path().filename().string().starts_with("README")) continue;
    out.push_back(load(e.path()));
  }
  // Directory order is unspecified; sorting by name keeps the order of failures the same between
  // runs.
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
  return out;
}

const std::vector<Vector>& vectors() {
  // The kit is read on first use and shared by the tests, which must therefore leave the vectors
  // unchanged.
  static const auto v = all_vectors();
  return v;
}

std::string hash_hex(ByteView data) { return to_hex(kdf::sha256(data)); }

// Header failures that only a recipient of that type detects; a stanza body
// that is not canonical base64 is refused by the header reader itself.
bool recipient_specific(const std::string& name) {
  return (name.starts_with("x25519") || name.starts_with("hybrid") || name.starts_with("scrypt")) &&
         !name.ends_with("_not_canonical_body");
}

}  // namespace

// Without this count a missing or half-copied kit would go unnoticed by the loop over decrypt,
// which passes when there is nothing to loop over.
TEST(AgeVectors, TheKitIsThere) { EXPECT_GT(vectors().size(), 140u); }

// What the person sees for every file of the kit.
TEST(AgeVectors, DecryptGivesTheOrderedFailures) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    const std::string expect = v.get("expect");
    // Vectors for key recipients carry no passphrase, so they get one that should open nothing.
    const std::string pass = v.has("passphrase") ? v.get("passphrase") : "not the passphrase";
    const auto r = backup::decrypt(v.file, pass);
    // Even vectors marked success must fail here, because their payload is not a backup document.
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().text();
    EXPECT_EQ(r.error().kind(), error::Kind::Backup);
    const bool scrypt_only = v.name == "scrypt";
    // Broken headers and the armoured form are refused before the passphrase matters. The text
    // after the prefix differs by cause and is not compared.
    if (v.get("armored") == "yes" || (expect == "header failure" && !recipient_specific(v.name))) {
      EXPECT_TRUE(text.starts_with("Backup: not an age file: ")) << text;
    } else if (scrypt_only && expect == "success") {
      // The payload decrypts but is no backup document.
      EXPECT_EQ(text, "Backup: not a Telvar vault backup");
    } else if (text.find("asks for scrypt work factor") != std::string::npos) {
      // A work factor above the limit is said before any scrypt work.
      EXPECT_EQ(text, "Backup: this backup asks for scrypt work factor 23; Telvar Vault opens backups made with 20 or less");
    } else {
      // Wrong or missing passphrase, key recipients, malformed scrypt stanzas
      // and bad header MACs all read the same.
      EXPECT_EQ(text, kWrong);
    }
  }
}

// Passphrase vectors through the scrypt layer: the right file key or none.
TEST(AgeVectors, ScryptStanzas) {
  // Counts the vectors that got through the filters, so that a renamed kit cannot turn the test
  // into an empty loop.
  int checked = 0;
  for (const auto& v : vectors()) {
    if (!v.name.starts_with("scrypt") || v.get("armored") == "yes") continue;
    SCOPED_TRACE(v.name);
    const std::string expect = v.get("expect");
    const auto h = age::parse_header(v.file);
    // What is left out here are scrypt vectors whose stanza body is not canonical base64, and
    // those must already fail in parse_header.
    if (!recipient_specific(v.name)) {
      EXPECT_FALSE(h.has_value());
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error();
    std::optional<SecureBytes> key;
    // Tries the listed passphrases in turn and stops at the first that yields a file key.
    for (auto [it, end] = v.keys.equal_range("passphrase"); it != end && !key; ++it) {
      key = age::unwrap_scrypt(*h, it->second, backup::kMaxWorkFactor);
    }
    if (expect == "success") {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(to_hex(key->view()), v.get("file key"));
      // The MAC ties the header to the file key, so it is checked before any payload is decrypted
      // with that key.
      ASSERT_TRUE(age::mac_matches(v.file, *h, key->view()));
      const auto plain = age::decrypt_payload(v.file, *h, key->view());
      ASSERT_TRUE(plain.has_value()) << plain.error();
      EXPECT_EQ(hash_hex(plain->view()), v.get("payload"));
    } else {
      // Whatever the kit calls the failure, for scrypt it must show as no file key at all.
      EXPECT_FALSE(key.has_value());
    }
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

// Header, MAC and STREAM vectors of every recipient type, with the vector's
// file key standing in for the recipient.
TEST(AgeVectors, HeaderMacAndStreamWithFileKey) {
  int checked = 0;
  for (const auto& v : vectors()) {
    if (v.get("armored") == "yes") continue;
    const std::string expect = v.get("expect");
    const auto h = age::parse_header(v.file);
    SCOPED_TRACE(v.name);
    if (expect == "header failure" && !recipient_specific(v.name)) {
      EXPECT_FALSE(h.has_value());
      ++checked;
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error();
    // These vectors fail, or cannot be followed further, at the recipient step that this test
    // leaves out. They have shown that their header parses and are not counted.
    if (!v.has("file key") || expect == "header failure" || expect == "no match") continue;
    const Bytes key = test::from_hex(v.get("file key"));
    // The header is well formed and the key is the vector's own, so the MAC comparison alone must
    // refuse the file.
    if (expect == "HMAC failure") {
      EXPECT_FALSE(age::mac_matches(v.file, *h, key));
      ++checked;
      continue;
    }
    ASSERT_TRUE(age::mac_matches(v.file, *h, key));
    const auto plain = age::decrypt_payload(v.file, *h, key);
    if (expect == "success") {
      ASSERT_TRUE(plain.has_value()) << plain.error();
      EXPECT_EQ(hash_hex(plain->view()), v.get("payload"));
    } else {
      // Only two outcomes should remain at this point; an unknown word in the kit stops the test
      // instead of passing as a payload failure.
      ASSERT_EQ(expect, "payload failure");
      EXPECT_FALSE(plain.has_value());
    }
    ++checked;
  }
  EXPECT_GE(checked, 50);
}

TEST(AgeFormat, RoundTripsAcrossChunkEdges) {
  // Sizes on both sides of one chunk, plus the empty file and an exact multiple, where the last
  // chunk is full and still has to be recognised as the last.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, age::kChunkLen - 1, age::kChunkLen, age::kChunkLen + 1,
                           3 * age::kChunkLen}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    // The cast keeps the low byte: i = 9 gives 286, stored as 30.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // A low work factor keeps scrypt quick: 2 means a cost of 2 to the power 2, which is 4.
    const auto file = age::encrypt(plain, "correct horse", 2);
    ASSERT_TRUE(file.has_value());
    const auto h = age::parse_header(*file);
    ASSERT_TRUE(h.has_value()) << h.error();
    ASSERT_EQ(h->stanzas.size(), 1u);
    EXPECT_EQ(h->stanzas[0].args[0], "scrypt");
    // The stanza arguments are the type, the salt and the work factor in decimal, so the factor is
    // at index 2.
    EXPECT_EQ(h->stanzas[0].args[2], "2");
    EXPECT_FALSE(age::unwrap_scrypt(*h, "correct horsf", 22).has_value());
    const auto key = age::unwrap_scrypt(*h, "correct horse", 22);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(age::mac_matches(*file, *h, key->view()));
    const auto back = age::decrypt_payload(*file, *h, key->view());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
    // Every payload byte is authenticated, the last one included.
    Bytes bad = *file;
    // The last byte belongs to the final chunk's 16-byte tag, which is there even when the
    // plaintext is empty.
    bad.back() ^= 1;
    EXPECT_FALSE(age::decrypt_payload(bad, *h, key->view()).has_value());
    // A file cut at a chunk boundary is refused rather than read short.
    if (size > age::kChunkLen) {
      // Keeps the header, the payload nonce and one whole chunk with its 16-byte tag. That chunk
      // is intact, but it was not sealed as the last one, and this is what must give the cut away.
      // A second chunk is needed for that, hence the size condition.
      Bytes cut(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(h->payload_at + age::kNonceLen + age::kChunkLen + 16));
      EXPECT_FALSE(age::decrypt_payload(cut, *h, key->view()).has_value());
    }
  }
}

TEST(AgeFormat, WorkFactorLimitIsInclusive) {
  const auto file = age::encrypt(as_bytes("x"), "pass phrase", 3);
  ASSERT_TRUE(file.has_value());
  const auto h = age::parse_header(*file);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(age::unwrap_scrypt(*h, "pass phrase", 3).has_value());
  // The passphrase is right, so it is the limit of 2 that refuses a file made with 3.
  EXPECT_FALSE(age::unwrap_scrypt(*h, "pass phrase", 2).has_value());
}

}  // namespace backup_age_test
