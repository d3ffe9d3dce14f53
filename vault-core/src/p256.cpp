/*
 * Does ECDSA over P-256 with SHA-256, from reading keys and DER signatures to signing and
 * verifying. OpenSSL supplies the curve and big-number work, while scalars travel as 32-byte
 * big-endian arrays that small helpers compare, add and range-check. Verification checks r and s,
 * builds a key object and a prepared context, lowers s, re-encodes the pair as DER and lets
 * OpenSSL decide; PublicKey keeps the prepared context so repeated checks skip that setup. Signing
 * derives its nonce from the key and the digest, so equal input gives equal signatures. Malformed
 * input yields an empty or false result, whereas failed signing arithmetic ends the process.
 */
#include "vault_core/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vault_core/byte_reader.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"

namespace vault_core::p256 {
namespace {

using Scalar = std::array<std::uint8_t, 32>;

// The group order n and floor(n / 2), big-endian.
constexpr Scalar kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                           0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
// n is odd, so n = 2 * kHalfOrder + 1, and for s in 1..n-1 exactly one of s and n - s is at most
// kHalfOrder.
constexpr Scalar kHalfOrder = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b,
                               0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// One deleter for every OpenSSL type held here; overload resolution picks the matching free call.
// Numbers and points go through the clearing variants because they may hold a private scalar, a
// nonce or values derived from them.
struct Free {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_MONT_CTX* p) const { BN_MONT_CTX_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Built on first use and then shared for the life of the process. The static initializer runs once
// even when several threads arrive together, and the group is not modified afterwards, so callers
// must not free it.
const EC_GROUP* group() {
  static const EC_GROUP* g = [] {
    EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (made == nullptr) fatal("P-256 group unavailable");
    return made;
  }();
  return g;
}

// a < b for 32-byte big-endian integers, without data-dependent branches.
bool less_than(const std::uint8_t* a, const std::uint8_t* b) {
  // Subtracts b from a, last byte first, and keeps only the borrow. For bytes 0x00 and 0x01 the
  // unsigned difference wraps to 0xffffffff, whose bit 8 is set, so the borrow is 1; without a
  // wrap d stays below 256 and bit 8 is clear. A borrow left after the top byte means a < b.
  unsigned borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned d = unsigned{a[i]} - unsigned{b[i]} - borrow;
    borrow = (d >> 8) & 1u;
  }
  return borrow != 0;
}

// Folds all 32 bytes together instead of stopping at the first nonzero one, so the time does not
// show where that byte is.
bool is_zero(const std::uint8_t* a) {
  unsigned acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= a[i];
  return acc == 0;
}

// out = (a + b) mod n for a, b < n, big-endian, without data-dependent
// branches or memory accesses.
void add_mod_order(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  // Both the plain sum and the sum minus n are computed, and a mask then picks one. As a and b are
  // below n, the sum is below 2n and a single subtraction is enough. `out` may be the same memory
  // as `a` or `b`, since it is written only after both have been read; sign() relies on this.
  Scalar sum{}, diff{};
  unsigned carry = 0;
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned v = unsigned{a[i]} + unsigned{b[i]} + carry;
    sum[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  unsigned borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned d = unsigned{sum[i]} - unsigned{kOrder[i]} - borrow;
    diff[i] = static_cast<std::uint8_t>(d);
    borrow = (d >> 8) & 1u;
  }
  // The sum reached n when it carried out of 256 bits or n did not borrow.
  const auto take_diff = static_cast<std::uint8_t>(0u - (carry | (borrow ^ 1u)));
  // take_diff is 0xff or 0x00, so every output byte comes wholly from diff or wholly from sum, and
  // both arrays are read in full either way.
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>((diff[i] & take_diff) | (sum[i] & ~take_diff));
  wipe(sum.data(), sum.size());
  wipe(diff.data(), diff.size());
  wipe(&carry, sizeof carry);
  wipe(&borrow, sizeof borrow);
}

// 1 <= a < n
bool in_range(const std::uint8_t* a) { return !is_zero(a) && less_than(a, kOrder.data()); }

// Returns false when the encoding has any other length. The point at infinity, for one, encodes to
// a single byte.
bool uncompressed_of(const EC_POINT* point, Bytes& out, BN_CTX* ctx) {
  out.assign(kUncompressedSize, 0);
  return EC_POINT_point2oct(group(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                            ctx) == kUncompressedSize;
}

// Reads one DER INTEGER into a 32-byte big-endian value in 1..n-1.
bool read_integer(ByteReader& der, Scalar& out) {
  // A truncated input gives an empty optional, which compares unequal to the tag and is refused
  // here as well.
  if (der.u8() != 0x02) return false;
  const auto len = der.u8();
  // 33 bytes is the longest form: a 32-byte value whose top bit is set needs a leading zero to
  // stay positive.
  if (!len || *len == 0 || *len > 33) return false;
  const auto c = der.take(*len);
  if (!c) return false;
  const ByteView v = *c;
  if ((v[0] & 0x80) != 0) return false;                                  // negative
  // A leading zero is accepted only when the next byte has its top bit set. 02 02 00 80 reads as
  // 0x80, while 02 02 00 7f is refused because 02 01 7f says the same in fewer bytes.
  if (v[0] == 0 && (v.size() == 1 || (v[1] & 0x80) == 0)) return false;  // zero or not minimal
  const ByteView digits = v[0] == 0 ? v.subspan(1) : v;
  if (digits.size() > 32) return false;
  out.fill(0);
  // Right-aligns the digits, so shorter values get leading zeros. The size check above keeps the
  // offset from going below zero.
  std::memcpy(out.data() + 32 - digits.size(), digits.data(), digits.size());
  return in_range(out.data());
}

// Writes the shortest positive DER INTEGER: leading zeros are dropped, but one byte is always
// kept, and a zero is put back when the first kept byte has its top bit set. The value 0x80
// becomes 02 02 00 80, and a full 32-byte value with its top bit set gets length 33.
void write_integer(Bytes& out, const Scalar& v) {
  std::size_t start = 0;
  while (start < 31 && v[start] == 0) ++start;
  const bool pad = (v[start] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(32 - start + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  for (std::size_t i = start; i < v.size(); ++i) out.push_back(v[i]);
}

Ptr<BIGNUM> bn_from(const std::uint8_t* data, std::size_t len) {
  Ptr<BIGNUM> bn(BN_bin2bn(data, static_cast<int>(len), nullptr));
  if (!bn) fatal("out of memory");
  return bn;
}

// HMAC-SHA-256 of the concatenated parts.
void hmac(const Scalar& key, std::initializer_list<ByteView> parts, Scalar& out) {
  // Room for the longest input, which seeds the generator: v, a separator byte, the private scalar
  // and the digest. Nothing checks the total, so the parts must not exceed 97 bytes together.
  // Copying them first also lets `out` be one of the parts, and HMAC has taken in the key before
  // it writes the result, so `out` may be `key` too.
  std::array<std::uint8_t, 32 + 1 + 32 + 32> buf{};
  std::size_t n = 0;
  for (ByteView p : parts) {
    std::memcpy(buf.data() + n, p.data(), p.size());
    n += p.size();
  }
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), buf.data(), n, out.data(), &len) ==
      nullptr)
    fatal("HMAC-SHA-256 failed");
  // The buffer held the private scalar during seeding.
  wipe(buf.data(), buf.size());
}

}  // namespace

// Accepts the compressed and uncompressed SEC1 forms and returns the uncompressed one, so one key
// has one representation whichever form came in. The size is tested before the first byte is read,
// which makes an empty view fail cleanly.
std::optional<Bytes> parse_public_key(ByteView sec1) {
  const bool uncompressed = sec1.size() == kUncompressedSize && sec1[0] == 0x04;
  const bool compressed = sec1.size() == kCompressedSize && (sec1[0] == 0x02 || sec1[0] == 0x03);
  if (!uncompressed && !compressed) return std::nullopt;
  Ptr<BN_CTX> ctx(BN_CTX_new());
  Ptr<EC_POINT> point(EC_POINT_new(group()));
  if (!ctx || !point) fatal("out of memory");
  // Checks that the coordinates are below p and the point is on the curve.
  if (EC_POINT_oct2point(group(), point.get(), sec1.data(), sec1.size(), ctx.get()) != 1)
    return std::nullopt;
  if (EC_POINT_is_at_infinity(group(), point.get()) == 1) return std::nullopt;
  Bytes out;
  if (!uncompressed_of(point.get(), out, ctx.get())) return std::nullopt;
  return out;
}

// The smallest signature is 8 bytes: 30 06, then two INTEGERs of three bytes each, such as 02 01
// 01.
std::optional<Signature> parse_der(ByteView der) {
  if (der.size() < 8 || der.size() > kMaxDerSize) return std::nullopt;
  ByteReader r(der);
  if (r.u8() != 0x30) return std::nullopt;
  const auto len = r.u8();
  // Only the short length form is taken, and it must cover exactly what is left, so a signature
  // has a single accepted encoding. The done() check below refuses bytes left over after s.
  if (!len || *len >= 0x80 || *len != r.left()) return std::nullopt;
  Signature sig;
  if (!read_integer(r, sig.r) || !read_integer(r, sig.s) || !r.done()) return std::nullopt;
  return sig;
}

// The sequence length is unknown until both integers are written, so a placeholder goes in first
// and is patched at the end. Each integer takes at most 2 + 33 bytes, so the body is at most 70
// and fits the one-byte length form.
Bytes encode_der(const Signature& sig) {
  Bytes out;
  out.reserve(kMaxDerSize);
  out.push_back(0x30);
  out.push_back(0);
  write_integer(out, sig.r);
  write_integer(out, sig.s);
  out[1] = static_cast<std::uint8_t>(out.size() - 2);
  return out;
}

bool is_low_s(const Signature& sig) { return !less_than(kHalfOrder.data(), sig.s.data()); }

// Replaces a high s by n - s, which verifies equally for the same r, message and key. With s =
// kHalfOrder + 1 the result is kHalfOrder. The subtraction needs s < n, or the final borrow would
// be lost.
Signature to_low_s(const Signature& sig) {
  if (is_low_s(sig)) return sig;
  Signature out = sig;
  unsigned borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned d = unsigned{kOrder[i]} - unsigned{sig.s[i]} - borrow;
    out.s[i] = static_cast<std::uint8_t>(d);
    borrow = (d >> 8) & 1u;
  }
  return out;
}

namespace {

// OpenSSL decodes and checks the point itself; only its SEC1 form is
// narrowed here (no hybrid or infinity encodings).
Ptr<EVP_PKEY> key_object(ByteView public_key) {
  const bool uncompressed = public_key.size() == kUncompressedSize && public_key[0] == 0x04;
  const bool compressed =
      public_key.size() == kCompressedSize && (public_key[0] == 0x02 || public_key[0] == 0x03);
  if (!uncompressed && !compressed) return nullptr;
  // The parameter list takes non-const pointers and does not copy what they point at, so `point`
  // and `group_name` must live until EVP_PKEY_fromdata has returned.
  Bytes point(public_key.begin(), public_key.end());
  char group_name[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  Ptr<EVP_PKEY_CTX> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return Ptr<EVP_PKEY>(raw);
}

// A context ready to verify SHA-256 digests with the key; none on failure.
Ptr<EVP_PKEY_CTX> verifier_of(EVP_PKEY* pkey) {
  Ptr<EVP_PKEY_CTX> vctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // The digest can be set only after verify_init has chosen the operation.
  if (!vctx || EVP_PKEY_verify_init(vctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256()) != 1)
    return nullptr;
  return vctx;
}

// r and s are already known to be in 1..n-1. `vctx` is used for this check only.
bool verify_with(EVP_PKEY_CTX* vctx, ByteView message, const Signature& sig) {
  // Lowering s lets both forms of a signature verify; a caller that wants only the low form has to
  // test is_low_s itself.
  const Bytes der = encode_der(to_low_s(sig));
  const auto digest = kdf::sha256(message);
  return EVP_PKEY_verify(vctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
}

}  // namespace

bool verify(ByteView public_key, ByteView message, const Signature& sig) {
  // Zero and values from n upward are refused before the signature is encoded, which keeps the
  // precondition of to_low_s and verify_with.
  if (!in_range(sig.r.data()) || !in_range(sig.s.data())) return false;
  const Ptr<EVP_PKEY> pkey = key_object(public_key);
  if (!pkey) return false;
  const Ptr<EVP_PKEY_CTX> vctx = verifier_of(pkey.get());
  return vctx && verify_with(vctx.get(), message, sig);
}

// Decodes the point first, so bad coordinates are refused before a key object is built, then
// prepares the verification context once. The shared pointers are given Free explicitly, as a
// shared_ptr would otherwise call delete on OpenSSL objects.
std::optional<PublicKey> PublicKey::parse(ByteView sec1) {
  if (!parse_public_key(sec1)) return std::nullopt;
  Ptr<EVP_PKEY> pkey = key_object(sec1);
  if (!pkey) return std::nullopt;
  Ptr<EVP_PKEY_CTX> vctx = verifier_of(pkey.get());
  if (!vctx) return std::nullopt;
  return PublicKey(std::shared_ptr<EVP_PKEY>(pkey.release(), Free{}),
                   std::shared_ptr<EVP_PKEY_CTX>(vctx.release(), Free{}));
}

bool PublicKey::verify(ByteView message, const Signature& sig) const {
  if (!in_range(sig.r.data()) || !in_range(sig.s.data())) return false;
  // Each check works on its own duplicate, so the stored context stays in its freshly prepared
  // state and is never consumed by a verification. A failed duplication makes the check return
  // false.
  const Ptr<EVP_PKEY_CTX> vctx(EVP_PKEY_CTX_dup(verifier_.get()));
  return vctx && verify_with(vctx.get(), message, sig);
}

// Draws again when the 32 bytes are zero or not below n, rather than reducing them, so every valid
// scalar is equally likely. A redraw is very rare, because n is within about 2^224 of 2^256.
Result<SigningKey> SigningKey::generate() {
  for (;;) {
    auto drawn = random::bytes(kScalarSize);
    if (!drawn) return error::fail(drawn.error());
    if (auto key = from_scalar(drawn->view())) return std::move(*key);
  }
}

std::optional<SigningKey> SigningKey::from_scalar(ByteView scalar) {
  if (scalar.size() != kScalarSize || !in_range(scalar.data())) return std::nullopt;
  Ptr<BN_CTX> ctx(BN_CTX_new());
  Ptr<EC_POINT> point(EC_POINT_new(group()));
  if (!ctx || !point) fatal("out of memory");
  Ptr<BIGNUM> d = bn_from(scalar.data(), scalar.size());
  // Asks OpenSSL for its constant-time code paths, as d is the private scalar. The multiplication
  // below gives d times the generator.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Bytes pub;
  if (EC_POINT_mul(group(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      !uncompressed_of(point.get(), pub, ctx.get()))
    fatal("P-256 public key computation failed");
  return SigningKey(SecureBytes(scalar), std::move(pub));
}

// Returns s as computed, which may be the high form; to_low_s is a separate step.
Signature SigningKey::sign(ByteView message) const {
  Scalar h = kdf::sha256(message);
  // bits2octets: the digest reduced mod n (it is below 2n, so one subtraction).
  if (!less_than(h.data(), kOrder.data())) {
    unsigned borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
      const unsigned d = unsigned{h[i]} - unsigned{kOrder[i]} - borrow;
      h[i] = static_cast<std::uint8_t>(d);
      borrow = (d >> 8) & 1u;
    }
  }

  Ptr<BN_CTX> ctx(BN_CTX_new());
  Ptr<BN_MONT_CTX> mont(BN_MONT_CTX_new());
  Ptr<EC_POINT> point(EC_POINT_new(group()));
  if (!ctx || !mont || !point) fatal("out of memory");
  Ptr<BIGNUM> n = bn_from(kOrder.data(), kOrder.size());
  Ptr<BIGNUM> n_minus_2 = bn_from(kOrder.data(), kOrder.size());
  Ptr<BIGNUM> x = bn_from(scalar_.data(), scalar_.size());
  Ptr<BIGNUM> k(BN_new()), kinv(BN_new()), r(BN_new()), s(BN_new()), t(BN_new()), xm(BN_new());
  if (!k || !kinv || !r || !s || !t || !xm) fatal("out of memory");
  // The flag has to be on before these numbers enter any arithmetic, since OpenSSL picks its code
  // path from it.
  for (BIGNUM* secret : {x.get(), k.get(), kinv.get(), s.get(), t.get(), xm.get()})
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  // xm holds x times the Montgomery factor R. A Montgomery multiplication divides by R, so
  // multiplying xm by the plain r later gives r x mod n in plain form, with no conversion back.
  if (BN_sub_word(n_minus_2.get(), 2) != 1 || BN_MONT_CTX_set(mont.get(), n.get(), ctx.get()) != 1 ||
      BN_to_montgomery(xm.get(), x.get(), mont.get(), ctx.get()) != 1)
    fatal("signature operation failed");

  // HMAC-DRBG of RFC 6979 section 3.2.
  Scalar key{}, v{}, candidate{}, sum{};
  v.fill(0x01);
  const std::uint8_t zero = 0x00, one = 0x01;
  const ByteView xv = scalar_.view();
  // Seeds the generator from the private scalar and the reduced digest. The order matters: v is
  // refreshed with the new key after each key update, and the separator byte tells the two rounds
  // apart.
  hmac(key, {v, {&zero, 1}, xv, h}, key);
  hmac(key, {v}, v);
  hmac(key, {v, {&one, 1}, xv, h}, key);
  hmac(key, {v}, v);

  Signature sig;
  for (;;) {
    hmac(key, {v}, v);
    candidate = v;
    // A candidate outside 1..n-1 is skipped, not reduced, since reducing would make some nonces
    // more likely than others. The x coordinate found below is smaller than p, but p is larger
    // than n, so it still has to be taken mod n to give r.
    if (in_range(candidate.data())) {
      if (BN_bin2bn(candidate.data(), 32, k.get()) == nullptr ||
          EC_POINT_mul(group(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(group(), point.get(), r.get(), nullptr, ctx.get()) != 1 ||
          BN_nnmod(r.get(), r.get(), n.get(), ctx.get()) != 1)
        fatal("signature operation failed");
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (e + r x) mod n, the inverse by Fermat in constant time.
        if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), n.get(), ctx.get(),
                                      mont.get()) != 1 ||
            BN_mod_mul_montgomery(t.get(), r.get(), xm.get(), mont.get(), ctx.get()) != 1 ||
            BN_bn2binpad(t.get(), sum.data(), 32) != 32)
          fatal("signature operation failed");
        // e + r x, both below n, by a masked addition: a big-number addition
        // takes time that depends on the secret.
        add_mod_order(sum.data(), h.data(), sum.data());
        // The inverse is moved into Montgomery form so that its product with the plain t comes out
        // as plain s.
        if (BN_bin2bn(sum.data(), 32, t.get()) == nullptr ||
            BN_to_montgomery(kinv.get(), kinv.get(), mont.get(), ctx.get()) != 1 ||
            BN_mod_mul_montgomery(s.get(), kinv.get(), t.get(), mont.get(), ctx.get()) != 1)
          fatal("signature operation failed");
        // A zero r or s is not a valid signature, so either one falls through to the next
        // candidate.
        if (!BN_is_zero(s.get())) {
          if (BN_bn2binpad(r.get(), sig.r.data(), 32) != 32 ||
              BN_bn2binpad(s.get(), sig.s.data(), 32) != 32)
            fatal("signature operation failed");
          break;
        }
      }
    }
    // Steps the generator on after a rejected candidate; without the key update and fresh v the
    // retry would not follow the same defined sequence.
    hmac(key, {v, {&zero, 1}}, key);
    hmac(key, {v}, v);
  }
  // The stack copies go here, while the big numbers are cleared by their deleter. The nonce
  // matters as much as the key: with it, a signature and its digest reveal the private scalar.
  wipe(key.data(), key.size());
  wipe(v.data(), v.size());
  wipe(candidate.data(), candidate.size());
  wipe(sum.data(), sum.size());
  wipe(h.data(), h.size());
  return sig;
}

}  // namespace vault_core::p256
