#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../src/mlkem_internal.hpp"
#include "test_hex.hpp"
#include "vault_core/mlkem.hpp"

namespace mlkem_test {

using namespace vault_core;
using vault_core::test::from_hex;

namespace {

// These vector files follow the FIPS 203 initial public draft (with the
// matrix index order of the final standard), whose key generation hashes d
// without the parameter byte; encapsulation and decapsulation are the same
// as in the final standard. Key generation from d is therefore checked with
// the draft form here, and the final form through the X-Wing answers.
const std::string kDir = std::string(VAULT_VECTORS_DIR) + "/ml-kem/";

// "name = hex" lines; the first occurrence of each name wins.
std::map<std::string, Bytes> read_values(const std::string& file) {
  std::ifstream in(kDir + file);
  EXPECT_TRUE(in) << file;
  std::map<std::string, Bytes> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 3);
    if (value.empty() || value.front() == '{' ||
        value.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    out.emplace(line.substr(0, eq), from_hex(value));
  }
  return out;
}

Bytes view_bytes(const SecureBytes& s) { return Bytes(s.begin(), s.end()); }

class Shake128 {
 public:
  Shake128() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex2(ctx_.get(), EVP_shake128(), nullptr); }
  void absorb(ByteView b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  Bytes squeeze(std::size_t n) {
    Bytes out(n);
    EVP_DigestFinalXOF(ctx_.get(), out.data(), n);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The implicit-rejection key J(z || c), computed here independently.
Bytes reject_key(const SecureBytes& dk, ByteView ct) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, dk.data() + dk.size() - 32, 32);
  EVP_DigestUpdate(ctx, ct.data(), ct.size());
  Bytes out(32);
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

void check_full_case(const std::map<std::string, Bytes>& v) {
  for (const char* name : {"d", "z", "ek", "dk", "m", "K", "c"}) ASSERT_TRUE(v.count(name)) << name;
  const auto kp = mlkem::internal::keygen_internal_draft(v.at("d"), v.at("z"));
  EXPECT_EQ(kp.encaps_key, v.at("ek"));
  // The final form differs in the matrix seed and the secret, not in z.
  const auto final_kp = mlkem::keygen_internal(v.at("d"), v.at("z"));
  EXPECT_NE(final_kp.encaps_key, v.at("ek"));
  EXPECT_TRUE(std::equal(final_kp.decaps_key.end() - 32, final_kp.decaps_key.end(), kp.decaps_key.end() - 32));
  EXPECT_EQ(view_bytes(kp.decaps_key), v.at("dk"));
  EXPECT_TRUE(mlkem::check_encaps_key(kp.encaps_key));
  auto enc = mlkem::encaps_internal(v.at("ek"), v.at("m"));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ciphertext, v.at("c"));
  EXPECT_EQ(view_bytes(enc->shared_secret), v.at("K"));
  auto dec = mlkem::decaps(kp.decaps_key.view(), v.at("c"));
  ASSERT_TRUE(dec);
  EXPECT_EQ(view_bytes(*dec), v.at("K"));
}

}  // namespace

TEST(MlKem, IntermediateValuesCase) { check_full_case(read_values("intermediate-ML-KEM-768.txt")); }

TEST(MlKem, UnluckySamplingCase) { check_full_case(read_values("unluckysample-ML-KEM-768.txt")); }

TEST(MlKem, StrcmpCaseIsRejectedImplicitly) {
  const auto v = read_values("strcmp-ML-KEM-768.txt");
  for (const char* name : {"dk", "c", "K"}) ASSERT_TRUE(v.count(name)) << name;
  const SecureBytes dk(v.at("dk"));
  auto k = mlkem::decaps(dk.view(), v.at("c"));
  ASSERT_TRUE(k);
  EXPECT_EQ(view_bytes(*k), v.at("K"));
  EXPECT_EQ(view_bytes(*k), reject_key(dk, v.at("c")));
}

TEST(MlKem, EncapsulationKeysWithUnreducedCoefficientsAreRefused) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen(("gzip -dc '" + kDir + "modulus-ML-KEM-768.txt.gz'").c_str(), "r"), &::pclose);
  ASSERT_TRUE(pipe);
  std::string all;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) all.append(buf, n);
  std::size_t count = 0, start = 0;
  const Bytes m(32, 0x42);
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const Bytes ek = from_hex(line);
    ASSERT_EQ(ek.size(), mlkem::kEncapsKeySize);
    EXPECT_FALSE(mlkem::check_encaps_key(ek)) << count;
    auto r = mlkem::encaps_internal(ek, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid vault data: bad ML-KEM encapsulation key");
    ++count;
  }
  EXPECT_GT(count, 700u);
}

namespace {

// Cases drawn from one SHAKE-128 stream; every output goes into a running
// SHAKE-128 whose first 32 bytes are published for 10,000 and 1,000,000 cases.
std::string accumulated_hash(int cases) {
  Shake128 rng;
  Shake128 acc;
  constexpr std::size_t kPerCase = 32 + 32 + 32 + mlkem::kCiphertextSize;
  // OpenSSL 3.0 squeezes an XOF only once, so the whole stream is drawn up
  // front (1.2 GB for the million cases).
  Bytes stream = rng.squeeze(std::size_t(cases) * kPerCase);
  std::size_t pos = 0;
  auto draw = [&](std::size_t n) {
    ByteView out(stream.data() + pos, n);
    pos += n;
    return out;
  };
  for (int i = 0; i < cases; ++i) {
    const ByteView d = draw(32), z = draw(32), m = draw(32), bad_ct = draw(mlkem::kCiphertextSize);
    const auto kp = mlkem::internal::keygen_internal_draft(d, z);
    acc.absorb(kp.encaps_key);
    acc.absorb(kp.decaps_key.view());
    auto enc = mlkem::encaps_internal(kp.encaps_key, m);
    EXPECT_TRUE(enc);
    if (!enc) return {};
    acc.absorb(enc->ciphertext);
    acc.absorb(enc->shared_secret.view());
    auto back = mlkem::decaps(kp.decaps_key.view(), enc->ciphertext);
    EXPECT_TRUE(back && *back == enc->shared_secret) << "case " << i;
    auto rejected = mlkem::decaps(kp.decaps_key.view(), bad_ct);
    EXPECT_TRUE(rejected);
    if (!rejected) return {};
    acc.absorb(rejected->view());
  }
  return to_hex(acc.squeeze(32));
}

}  // namespace

TEST(MlKem, AccumulatedTenThousandCases) {
  EXPECT_EQ(accumulated_hash(10000), "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

// Opt-in (several minutes, 1.2 GB): VAULT_MLKEM_MILLION=1.
TEST(MlKem, AccumulatedMillionCases) {
  if (std::getenv("VAULT_MLKEM_MILLION") == nullptr) GTEST_SKIP() << "set VAULT_MLKEM_MILLION=1 to run";
  EXPECT_EQ(accumulated_hash(1000000), "70090cc5842aad0ec43d5042c783fae9bc320c047b5dafcb6e134821db02384d");
}

TEST(MlKem, RandomisedRoundTripAndRejection) {
  auto kp = mlkem::keygen();
  ASSERT_TRUE(kp);
  auto enc = mlkem::encaps(kp->encaps_key);
  ASSERT_TRUE(enc);
  auto enc2 = mlkem::encaps(kp->encaps_key);
  ASSERT_TRUE(enc2);
  EXPECT_NE(enc->ciphertext, enc2->ciphertext);
  auto k = mlkem::decaps(kp->decaps_key.view(), enc->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, enc->shared_secret);

  // Any changed byte, also the very last one, gives J(z || c').
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, mlkem::kCiphertextSize - 1}) {
    Bytes ct = enc->ciphertext;
    ct[at] ^= 0x01;
    auto r = mlkem::decaps(kp->decaps_key.view(), ct);
    ASSERT_TRUE(r);
    EXPECT_NE(*r, enc->shared_secret);
    EXPECT_EQ(view_bytes(*r), reject_key(kp->decaps_key, ct)) << at;
  }
}

TEST(MlKem, InputChecks) {
  auto kp = mlkem::keygen();
  ASSERT_TRUE(kp);
  auto enc = mlkem::encaps(kp->encaps_key);
  ASSERT_TRUE(enc);
  const ByteView ct = enc->ciphertext;
  const ByteView dk = kp->decaps_key.view();

  EXPECT_EQ(mlkem::decaps(dk, ct.first(1087)).error().text(), "Invalid vault data: bad ML-KEM ciphertext");
  Bytes long_ct(ct.begin(), ct.end());
  long_ct.push_back(0);
  EXPECT_FALSE(mlkem::decaps(dk, long_ct));
  EXPECT_EQ(mlkem::decaps(dk.first(2399), ct).error().text(),
            "Invalid vault data: bad ML-KEM decapsulation key");
  // The hash of the embedded encapsulation key is checked.
  SecureBytes tampered = kp->decaps_key;
  tampered[1152 + 10] ^= 0x01;
  EXPECT_EQ(mlkem::decaps(tampered.view(), ct).error().text(),
            "Invalid vault data: bad ML-KEM decapsulation key");

  const Bytes m(32, 7);
  EXPECT_FALSE(mlkem::check_encaps_key(ByteView(kp->encaps_key).first(1183)));
  EXPECT_FALSE(mlkem::encaps_internal(ByteView(kp->encaps_key).first(1183), m));
  // Coefficient q (0xd01) in the first slot; the seed bytes are not checked.
  Bytes bad = kp->encaps_key;
  bad[0] = 0x01;
  bad[1] = static_cast<std::uint8_t>((bad[1] & 0xf0) | 0x0d);
  EXPECT_FALSE(mlkem::check_encaps_key(bad));
  Bytes seed_changed = kp->encaps_key;
  seed_changed[1183] ^= 0xff;
  EXPECT_TRUE(mlkem::check_encaps_key(seed_changed));
}

}  // namespace mlkem_test
