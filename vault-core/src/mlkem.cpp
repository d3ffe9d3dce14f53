/*
 * Implements the ML-KEM-768 key encapsulation scheme, taking SHA-3 and SHAKE from OpenSSL. Modular
 * arithmetic carries the number-theoretic transform, which together with sampling and bit packing
 * makes up the inner public-key encryption; key generation, encapsulation and decapsulation wrap
 * that. Encapsulation derives its encryption randomness from the message and the key, so
 * decapsulation can encrypt again and compare. Polynomials are kept with coefficients in [0, q)
 * between steps, and the bounds inside each step rest on that. Secret intermediates are mostly
 * held in wrappers that wipe themselves.
 */
#include "vault_core/mlkem.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "mlkem_internal.hpp"
#include "vault_core/random.hpp"

namespace vault_core::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients at 12 bits each.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1,152
constexpr std::size_t kC1Bytes = kK * 32 * kDu;     // 960
constexpr std::size_t kC2Bytes = 32 * kDv;          // 128
static_assert(kC1Bytes + kC2Bytes == kCiphertextSize);

using internal::fatal;
using internal::require;

// ---- Arithmetic mod q, coefficients kept in [0, q) ----

// q subtracted when x >= q; x < 2q.
inline std::uint32_t csub(std::uint32_t x) {
  // For x below q the subtraction wraps and sets the top bit, which turns into a mask that adds q
  // back. 3330 gives 1; 5 wraps and comes back as 5. There is no branch on the value.
  const std::uint32_t y = x - kQ;
  return y + (kQ & (0u - (y >> 31)));
}

// Barrett reduction for x < 2^26.
inline std::uint32_t reduce(std::uint32_t x) {
  // The factor is 2^32 / q rounded down, so t is the true quotient or one less, and csub repairs
  // the latter. For x = 3329, t is 0 and csub turns 3329 into 0.
  const std::uint32_t t = static_cast<std::uint32_t>((std::uint64_t{x} * 1290167u) >> 32);
  return csub(x - t * kQ);
}

inline std::uint32_t add(std::uint32_t a, std::uint32_t b) { return csub(a + b); }
// Adding q first keeps the unsigned difference from wrapping when b is larger than a.
inline std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return csub(a + kQ - b); }
// Operands below q give a product below q^2 = 11,082,241, well inside the range of reduce.
inline std::uint32_t mul(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }

constexpr std::uint32_t pow_mod(std::uint32_t base, unsigned e) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}

// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
constexpr unsigned bitrev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1), zeta = 17; the first also in
// Montgomery form (times 2^16 mod q, centred) for the transforms.
struct Tables {
  std::array<std::int16_t, 128> zetas_mont{};
  std::array<std::uint16_t, 128> gammas{};
  constexpr Tables() {
    for (unsigned i = 0; i < 128; ++i) {
      // For i = 0 this is 65536 mod q = 2285, which is above q / 2 and is stored as -1044.
      const std::uint32_t z = pow_mod(17, bitrev7(i)) * 65536u % kQ;
      zetas_mont[i] = static_cast<std::int16_t>(z > kQ / 2 ? static_cast<int>(z) - static_cast<int>(kQ)
                                                           : static_cast<int>(z));
      // Kept in plain form, because basemul_acc multiplies with mul and not with the Montgomery
      // routines.
      gammas[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
    }
  }
};
constexpr Tables kTables{};

using Poly = std::array<std::uint16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

// Wipes its value on destruction.
template <class T>
struct Secret {
  T v{};
  Secret() = default;
  // A copy would be a second value to keep track of. Declaring these also rules out moves, so the
  // value stays where it is until wiped.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // Clears the object's own bytes only, so T has to be a plain array type without memory
  // elsewhere.
  ~Secret() { wipe(&v, sizeof(T)); }
};

// Signed arithmetic for the transforms: a * b * 2^-16 mod q in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) {
  // 3329 * -3327 = -11,075,583, which is 1 modulo 65536.
  constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  // t is chosen so that a - t * q is a multiple of 2^16, which makes the shift exact. The result
  // stays within (-q, q) for |a| below q * 2^15.
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * static_cast<std::int32_t>(kQ)) >> 16);
}
// If one factor is in Montgomery form, its 2^16 cancels the 2^-16 and the result is the plain
// product mod q.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}
// Centred representative in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + static_cast<std::int32_t>(kQ) / 2) / static_cast<std::int32_t>(kQ);
  // The added 2^25 rounds to the nearest quotient. For a = 3000, t is 1 and the result is -329.
  const std::int32_t t = (kV * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * static_cast<std::int32_t>(kQ));
}
// From a centred representative to [0, q).
inline std::uint16_t canonical(std::int16_t a) {
  // The shift yields all ones for a negative value, so q is added just then: -329 becomes 3000.
  return static_cast<std::uint16_t>(a + (static_cast<std::int16_t>(kQ) & (a >> 15)));
}

// Algorithm 9. Inputs in [0, q); the unreduced values stay below 8q.
void ntt(Poly& f) {
  std::array<std::int16_t, kN> r;
  for (int c = 0; c < kN; ++c) r[c] = static_cast<std::int16_t>(f[c]);
  unsigned i = 1;
  // Stops at length 2, after seven layers, which leaves 128 pairs of coefficients. That is why
  // products in this domain go through basemul_acc and not coefficient by coefficient.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kTables.zetas_mont[i++];
      for (int j = start; j < start + len; ++j) {
        // The product lies in (-q, q), so each layer widens the range by less than q. Seven layers
        // on inputs below q stay under 8q = 26,632, which fits 16 bits without reducing in
        // between.
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (int c = 0; c < kN; ++c) f[c] = canonical(barrett_reduce(r[c]));
  // The working copy may hold secret coefficients and is not in a Secret.
  wipe(r.data(), sizeof(r));
}

// Algorithm 10, ending with the factor 128^-1 (512 = 2^16 / 128 in
// Montgomery form).
void ntt_inverse(Poly& f) {
  std::array<std::int16_t, kN> r;
  for (int c = 0; c < kN; ++c) r[c] = static_cast<std::int16_t>(f[c]);
  // Takes the zetas in the opposite order to ntt, from 127 down to 1.
  unsigned i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kTables.zetas_mont[i--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        // Subtracts the lower half from the upper one. The inverse factors are the negatives of
        // table entries, and this order absorbs the sign.
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  // Each of the seven layers doubles the values, hence the division by 128. fqmul by 512 gives 512
  // / 65536 = 1 / 128.
  for (int c = 0; c < kN; ++c) f[c] = canonical(barrett_reduce(fqmul(r[c], 512)));
  wipe(r.data(), sizeof(r));
}

// acc += f * g in the NTT domain (Algorithms 11 and 12), unreduced: each call
// adds less than 2 q^2 per coefficient, so three calls stay below 2^26.
void basemul_acc(std::array<std::uint32_t, kN>& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Multiplies two linear polynomials modulo X^2 - gamma. a1 * b1 is reduced before meeting
    // gamma, because a product of three coefficients would leave the range of reduce.
    acc[2 * i] += a0 * b0 + mul(reduce(a1 * b1), kTables.gammas[i]);
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

// Sum over j of f[j] * g[j], reduced.
void dot(Poly& out, const Vec& f, const Vec& g) {
  std::array<std::uint32_t, kN> acc{};
  // Three terms reach at most about 6 q^2 = 66,493,446, just under 2^26 = 67,108,864. A fourth
  // would break the precondition of reduce.
  for (int j = 0; j < kK; ++j) basemul_acc(acc, f[j], g[j]);
  for (int c = 0; c < kN; ++c) out[c] = static_cast<std::uint16_t>(reduce(acc[c]));
  wipe(acc.data(), sizeof(acc));
}

// ---- Hashes ----

const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fatal("SHA-3 is unavailable");
  return md;
}
// Each algorithm is fetched on first use and kept for the life of the process, so the handle is
// never freed.
const EVP_MD* sha3_256() { static const EVP_MD* md = fetch("SHA3-256"); return md; }
const EVP_MD* sha3_512() { static const EVP_MD* md = fetch("SHA3-512"); return md; }
const EVP_MD* shake128() { static const EVP_MD* md = fetch("SHAKE128"); return md; }
const EVP_MD* shake256() { static const EVP_MD* md = fetch("SHAKE256"); return md; }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The parts are hashed as one run of bytes with no separators, so their lengths must be fixed by
// the caller. out_len matters only for the extendable functions; otherwise out must have room for
// the full digest.
void digest(const EVP_MD* md, std::initializer_list<ByteView> parts, std::uint8_t* out,
            std::size_t out_len, bool xof) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) fatal("SHA-3 failed");
  for (ByteView p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) fatal("SHA-3 failed");
  const int done = xof ? EVP_DigestFinalXOF(ctx.get(), out, out_len)
                       : EVP_DigestFinal_ex(ctx.get(), out, nullptr);
  if (done != 1) fatal("SHA-3 failed");
}

// H = SHA3-256, G = SHA3-512, J = SHAKE256 to 32 bytes.
void hash_h(ByteView in, std::uint8_t out[32]) { digest(sha3_256(), {in}, out, 32, false); }
void hash_g(std::initializer_list<ByteView> in, std::uint8_t out[64]) {
  digest(sha3_512(), in, out, 64, false);
}

// ---- Sampling ----

// Algorithm 7: rejection sampling from SHAKE128(rho || j || i). The stream
// is drawn in blocks; a longer prefix is drawn again on the rare shortfall.
void sample_ntt(Poly& out, const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i) {
  const std::uint8_t idx[2] = {j, i};
  // Three SHAKE128 blocks, 504 bytes, give 336 candidates of 12 bits. About 81 percent fall below
  // q, roughly 273, where 256 are needed.
  std::size_t len = 3 * 168;
  Bytes stream;
  for (;;) {
    stream.resize(len);
    digest(shake128(), {ByteView(rho, 32), ByteView(idx, 2)}, stream.data(), len, true);
    // Starting over is correct because a longer SHAKE output begins with the same bytes, so the
    // same coefficients are accepted again.
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit numbers, low bits first: 01 23 45 in hex gives 0x301 = 769 and
      // 0x452 = 1106.
      const std::uint32_t d1 = stream[p] | ((stream[p + 1] & 0x0fu) << 8);
      const std::uint32_t d2 = (stream[p + 1] >> 4) | (std::uint32_t{stream[p + 2]} << 4);
      if (d1 < kQ) out[n++] = static_cast<std::uint16_t>(d1);
      // The first candidate may have filled the last slot, so the count is checked again.
      if (d2 < kQ && n < kN) out[n++] = static_cast<std::uint16_t>(d2);
    }
    if (n == kN) return;
    len *= 2;
  }
}

// The column byte is hashed before the row byte. Swapping them would yield the transposed matrix
// and keys that do not match other implementations.
void sample_matrix(Matrix& a, const std::uint8_t rho[32]) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      sample_ntt(a[i][j], rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
}

// Algorithm 8 with eta = 2 over PRF(s, b) = SHAKE256(s || b) to 128 bytes.
void sample_cbd(Poly& out, const std::uint8_t seed[32], std::uint8_t b) {
  std::array<std::uint8_t, 64 * kEta> buf{};
  digest(shake256(), {ByteView(seed, 32), ByteView(&b, 1)}, buf.data(), buf.size(), true);
  for (int w = 0; w < kN / 8; ++w) {
    std::uint32_t t = 0;
    std::memcpy(&t, buf.data() + 4 * w, 4);  // little-endian host
    // Adds neighbouring bits in parallel, so each 2-bit field then holds a count from 0 to 2.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t x = (d >> (4 * k)) & 3u;
      const std::uint32_t y = (d >> (4 * k + 2)) & 3u;
      // The coefficient is x - y, from -2 to 2, stored mod q. Bits 0111 give 2 - 1 = 1; bits 1100
      // give 0 - 2, stored as 3327.
      out[8 * w + k] = static_cast<std::uint16_t>(csub(x + kQ - y));
    }
  }
  wipe(buf.data(), buf.size());
}

// ---- Encodings ----

// ByteEncode_12.
void encode12(const Poly& f, std::uint8_t* out) {
  // Inverse of the unpacking in decode12: 769 and 1106 become 01 23 45 in hex.
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// ByteDecode_12 without reduction; true when every coefficient is below q.
bool decode12(Poly& f, const std::uint8_t* in) {
  std::uint32_t bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = in[3 * i] | ((in[3 * i + 1] & 0x0fu) << 8);
    const std::uint32_t b = (in[3 * i + 1] >> 4) | (std::uint32_t{in[3 * i + 2]} << 4);
    // For a value of q or more the subtraction wraps and sets the top bit. Findings are gathered
    // without an early exit, and f is filled in even when the check fails.
    bad |= ((kQ - 1 - a) | (kQ - 1 - b)) >> 31;
    f[2 * i] = static_cast<std::uint16_t>(a);
    f[2 * i + 1] = static_cast<std::uint16_t>(b);
  }
  return bad == 0;
}

// ByteDecode_12 reduced mod q, as the decryption key is read.
void decode12_reduced(Poly& f, const std::uint8_t* in) {
  decode12(f, in);
  for (auto& c : f) c = static_cast<std::uint16_t>(csub(c));  // c < 4096 < 2q
}

// Compress_d: round(2^d x / q) mod 2^d, by multiplication (no division).
inline std::uint32_t compress(std::uint32_t x, int d) {
  // Adding q / 2 turns the floor into rounding, and the mask wraps the top of the range to 0. For
  // x = 3328 and d = 4 the quotient is 16, which becomes 0.
  const std::uint64_t n = (std::uint64_t{x} << d) + kQ / 2;
  return static_cast<std::uint32_t>((n * 20642679u) >> 36) & ((1u << d) - 1);  // 20642679 = ceil(2^36/q)
}

// Decompress_d: round(q y / 2^d).
inline std::uint32_t decompress(std::uint32_t y, int d) {
  // Adding half of 2^d rounds to nearest: y = 8 with d = 4 gives 26,640 / 16 = 1665.
  return (y * kQ + (1u << (d - 1))) >> d;
}

// ByteEncode_d of Compress_d(f), d < 12.
void encode_compressed(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= compress(f[i], d) << bits;
    bits += d;
    // Fewer than 8 bits remain after this loop, so the accumulator holds at most 17 bits at d =
    // 10. 256 * d is a multiple of 8, so nothing is left over at the end.
    while (bits >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Decompress_d of ByteDecode_d.
void decode_decompressed(Poly& f, int d, const std::uint8_t* in) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  const std::uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    // Loads whole bytes until d bits are there. Surplus bits belong to the next coefficient and
    // stay in the accumulator.
    while (bits < d) {
      acc |= std::uint32_t{in[o++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(decompress(acc & mask, d));
    acc >>= d;
    bits -= d;
  }
}

// ---- K-PKE ----

// Algorithm 13; writes ek (1,184 bytes) and the encoded s-hat (1,152 bytes).
// The draft form hashes d alone, without the parameter byte k.
void pke_keygen(const std::uint8_t d[32], std::uint8_t* ek, std::uint8_t* dk_pke, bool draft) {
  Secret<std::array<std::uint8_t, 64>> rho_sigma;
  const std::uint8_t k = kK;
  if (draft)
    hash_g({ByteView(d, 32)}, rho_sigma.v.data());
  else
    hash_g({ByteView(d, 32), ByteView(&k, 1)}, rho_sigma.v.data());
  const std::uint8_t* rho = rho_sigma.v.data();
  const std::uint8_t* sigma = rho_sigma.v.data() + 32;

  Matrix a;
  sample_matrix(a, rho);
  Secret<Vec> s;
  Secret<Vec> e;
  // The counter gives each polynomial its own PRF input: 0 to 2 for s, 3 to 5 for e. Changing the
  // order changes the key derived from a given seed.
  std::uint8_t n = 0;
  for (auto& p : s.v) sample_cbd(p, sigma, n++);
  for (auto& p : e.v) sample_cbd(p, sigma, n++);
  for (auto& p : s.v) ntt(p);
  for (auto& p : e.v) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly t;
    // Sampled matrix entries count as already transformed, so s and e are transformed to match.
    // The sum is stored in that domain, and pke_encrypt uses it without a transform.
    dot(t, a[i], s.v);
    for (int c = 0; c < kN; ++c) t[c] = static_cast<std::uint16_t>(add(t[c], e.v[i][c]));
    encode12(t, ek + i * kPolyBytes);
    encode12(s.v[i], dk_pke + i * kPolyBytes);
  }
  // Encryption rebuilds the matrix from rho, so the key carries 32 bytes instead of nine
  // polynomials.
  std::memcpy(ek + kVecBytes, rho, 32);
}

// Algorithm 14, on a checked key.
void pke_encrypt(ByteView ek, const std::uint8_t m[32], const std::uint8_t r[32], std::uint8_t* ct) {
  Vec t;
  // The results are ignored here; encaps_internal runs check_encaps_key before it calls.
  for (int i = 0; i < kK; ++i) decode12(t[i], ek.data() + i * kPolyBytes);
  const std::uint8_t* rho = ek.data() + kVecBytes;
  Matrix a;
  sample_matrix(a, rho);

  Secret<Vec> y;
  Secret<Vec> e1;
  Secret<Poly> e2;
  // The counter runs 0 to 2 for y, 3 to 5 for e1 and 6 for e2. Decapsulation must draw the same
  // noise from the same r to get the same ciphertext.
  std::uint8_t n = 0;
  for (auto& p : y.v) sample_cbd(p, r, n++);
  for (auto& p : e1.v) sample_cbd(p, r, n++);
  sample_cbd(e2.v, r, n);
  for (auto& p : y.v) ntt(p);

  // u = NTT^-1(A^T y) + e1
  for (int i = 0; i < kK; ++i) {
    Vec column;
    // Column i of the matrix is row i of its transpose.
    for (int j = 0; j < kK; ++j) column[j] = a[j][i];
    Secret<Poly> u;
    dot(u.v, column, y.v);
    ntt_inverse(u.v);
    for (int c = 0; c < kN; ++c) u.v[c] = static_cast<std::uint16_t>(add(u.v[c], e1.v[i][c]));
    encode_compressed(u.v, kDu, ct + i * 32 * kDu);
  }

  // v = NTT^-1(t^T y) + e2 + Decompress_1(m)
  Secret<Poly> v;
  dot(v.v, t, y.v);
  ntt_inverse(v.v);
  for (int c = 0; c < kN; ++c) {
    const std::uint32_t bit = (m[c / 8] >> (c % 8)) & 1u;
    // A set bit becomes 1665, about half of q and as far from 0 as possible; a clear bit becomes
    // 0. The mask avoids a branch on the message.
    const std::uint32_t mu = (0u - bit) & ((kQ + 1) / 2);
    v.v[c] = static_cast<std::uint16_t>(add(add(v.v[c], e2.v[c]), mu));
  }
  encode_compressed(v.v, kDv, ct + kC1Bytes);
}

// Algorithm 15.
void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t m[32]) {
  Secret<Vec> s;
  Vec u;
  for (int i = 0; i < kK; ++i) {
    decode12_reduced(s.v[i], dk_pke + i * kPolyBytes);
    decode_decompressed(u[i], kDu, ct + i * 32 * kDu);
    // u was sent in the ordinary domain because it had to be compressed, so it is transformed
    // again before the product with s.
    ntt(u[i]);
  }
  Poly v;
  decode_decompressed(v, kDv, ct + kC1Bytes);
  Secret<Poly> w;
  dot(w.v, s.v, u);
  ntt_inverse(w.v);
  // Bits are ORed in below, so the buffer has to start at zero.
  std::memset(m, 0, 32);
  for (int c = 0; c < kN; ++c) {
    // v - w is the encoded bit plus small noise. Values from 833 to 2496 are nearer to q / 2 and
    // read as 1, the rest as 0.
    const std::uint32_t bit = compress(sub(v[c], w.v[c]), 1);
    m[c / 8] = static_cast<std::uint8_t>(m[c / 8] | (bit << (c % 8)));
  }
}

// 0xff when the buffers differ, 0 otherwise; reads every byte.
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t acc = 0;
  // Gathers differences without stopping at the first one, so the running time does not show where
  // the buffers part.
  for (std::size_t i = 0; i < n; ++i) acc |= std::uint32_t{a[i]} ^ b[i];
  std::uint32_t mask = (0u - acc) >> 8;  // acc in 0..255: nonzero -> 0x00ffffff
  __asm__("" : "+r"(mask));               // keep the compiler from branching on it
  return static_cast<std::uint8_t>(mask);
}

KeyPair keygen_with(ByteView d, ByteView z, bool draft) {
  require(d.size() == kRandomSize && z.size() == kRandomSize, "ML-KEM d and z are 32 bytes");
  KeyPair kp;
  kp.encaps_key.resize(kEncapsKeySize);
  kp.decaps_key.resize(kDecapsKeySize);
  std::uint8_t* dk = kp.decaps_key.data();
  pke_keygen(d.data(), kp.encaps_key.data(), dk, draft);
  // The decapsulation key is laid out as s-hat (1,152 bytes), the encapsulation key (1,184), its
  // hash (32) and z (32), 2,400 in all. decaps cuts it at the same offsets.
  std::memcpy(dk + kVecBytes, kp.encaps_key.data(), kEncapsKeySize);
  hash_h(kp.encaps_key, dk + kVecBytes + kEncapsKeySize);
  std::memcpy(dk + kVecBytes + kEncapsKeySize + 32, z.data(), 32);
  return kp;
}

}  // namespace

KeyPair keygen_internal(ByteView d, ByteView z) { return keygen_with(d, z, false); }

namespace internal {
KeyPair keygen_internal_draft(ByteView d, ByteView z) { return keygen_with(d, z, true); }
void sha3_256(std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  // Inside this namespace the bare name would find the function being defined, so the qualifier
  // picks the algorithm getter.
  digest(mlkem::sha3_256(), parts, out, 32, false);
}
void shake256(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t out_len) {
  digest(mlkem::shake256(), parts, out, out_len, true);
}
}  // namespace internal

Result<KeyPair> keygen() {
  // A single draw supplies both seeds, so they succeed or fail together; the first half is d, the
  // second z.
  auto dz = random::bytes(2 * kRandomSize);
  if (!dz) return error::fail(dz.error());
  return keygen_internal(dz->view().first(32), dz->view().subspan(32));
}

bool check_encaps_key(ByteView ek) {
  if (ek.size() != kEncapsKeySize) return false;
  Poly p;
  bool ok = true;
  // decode12 stands before the && so that each polynomial is decoded even after a failure. The
  // trailing rho has no invalid values to test for.
  for (int i = 0; i < kK; ++i) ok = decode12(p, ek.data() + i * kPolyBytes) && ok;
  return ok;
}

// Deterministic in ek and m. A wrong length of m goes to require as a caller's mistake, while a
// bad key comes back as an ordinary error.
Result<Encapsulated> encaps_internal(ByteView ek, ByteView m) {
  require(m.size() == kRandomSize, "ML-KEM m is 32 bytes");
  if (!check_encaps_key(ek)) return error::fail(Error::invalid("bad ML-KEM encapsulation key"));
  std::uint8_t h[32];
  hash_h(ek, h);
  Secret<std::array<std::uint8_t, 64>> kr;
  // The first 32 bytes become the shared secret and the last 32 the encryption randomness. Hashing
  // the key in binds both to this recipient.
  hash_g({m, ByteView(h, 32)}, kr.v.data());
  Encapsulated out;
  out.shared_secret.assign(kr.v.begin(), kr.v.begin() + 32);
  out.ciphertext.resize(kCiphertextSize);
  pke_encrypt(ek, m.data(), kr.v.data() + 32, out.ciphertext.data());
  return out;
}

Result<Encapsulated> encaps(ByteView ek) {
  auto m = random::bytes(kRandomSize);
  if (!m) return error::fail(m.error());
  return encaps_internal(ek, m->view());
}

// Wrong sizes or a damaged key return an error. A ciphertext that fails the re-encryption check
// does not: the caller gets a key derived from z and the ciphertext, and the two sides simply end
// up with different secrets.
Result<SecureBytes> decaps(ByteView dk, ByteView ct) {
  if (ct.size() != kCiphertextSize) return error::fail(Error::invalid("bad ML-KEM ciphertext"));
  if (dk.size() != kDecapsKeySize) return error::fail(Error::invalid("bad ML-KEM decapsulation key"));
  const ByteView dk_pke = dk.first(kVecBytes);
  const ByteView ek = dk.subspan(kVecBytes, kEncapsKeySize);
  const ByteView h = dk.subspan(kVecBytes + kEncapsKeySize, 32);
  const ByteView z = dk.subspan(kVecBytes + kEncapsKeySize + 32, 32);
  std::uint8_t h_check[32];
  hash_h(ek, h_check);
  // Catches a stored encapsulation key and hash that no longer belong together, before either is
  // used.
  if (std::memcmp(h_check, h.data(), 32) != 0)
    return error::fail(Error::invalid("bad ML-KEM decapsulation key"));

  Secret<std::array<std::uint8_t, 32>> m;
  pke_decrypt(dk_pke.data(), ct.data(), m.v.data());
  Secret<std::array<std::uint8_t, 64>> kr;
  hash_g({m.v, h}, kr.v.data());
  std::array<std::uint8_t, 32> k_bar{};
  // Computed whether or not it will be needed, so both outcomes do the same work.
  digest(shake256(), {z, ct}, k_bar.data(), k_bar.size(), true);
  std::array<std::uint8_t, kCiphertextSize> again{};
  pke_encrypt(ek, m.v.data(), kr.v.data() + 32, again.data());

  const std::uint8_t reject = differ_mask(ct.data(), again.data(), kCiphertextSize);
  SecureBytes key(32);
  // With reject 0 the XOR term vanishes and the byte of kr stays; with 0xff kr cancels out and
  // k_bar remains. The choice is made without a branch.
  for (std::size_t i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(kr.v[i] ^ (reject & (kr.v[i] ^ k_bar[i])));
  // These two are plain arrays, not Secret, so they are cleared by hand.
  wipe(k_bar.data(), k_bar.size());
  wipe(again.data(), again.size());
  return key;
}

}  // namespace vault_core::mlkem
