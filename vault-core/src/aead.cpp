/*
 * Seals and opens messages with XChaCha20-Poly1305 through libsodium, and pads data so that its
 * exact length is hidden. A sealed message is nonce, ciphertext and tag in one buffer, so opening
 * needs just the key and the same associated data besides. Padding is a separate step that the
 * sealing functions do not perform: a caller pads before sealing and unpads after opening.
 */
#include "vault_core/aead.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vault_core/byte_reader.hpp"
#include "vault_core/random.hpp"

namespace vault_core::aead {
namespace {

// The build stops if the project's lengths differ from libsodium's, since the buffer arithmetic
// below relies on them.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagLen);

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

void ensure_sodium() {
  // A function-local static runs the initialisation once, even with several threads. sodium_init
  // returns 1 when the library was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) die("libsodium could not be initialised");
}

// Counts the 4-byte length prefix, then rounds up to a size class or, above 4096, to a multiple of
// 4096. 252 bytes need 256 and fit the first class; 253 need 257 and take 512; 5000 need 5004 and
// take 8192.
std::size_t padded_size(std::size_t n) {
  const std::size_t need = n + 4;
  for (std::size_t cls : {256u, 512u, 1024u, 2048u, 4096u}) {
    if (need <= cls) return cls;
  }
  return (need + 4095) / 4096 * 4096;
}

}  // namespace

// The nonce must not repeat under the same key, or the cipher loses its protection; seal draws a
// fresh one. Wrong key or nonce lengths abort.
Bytes seal_with_nonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  if (key.size() != kKeyLen) die("XChaCha20-Poly1305 key must be 32 bytes");
  if (nonce.size() != kNonceLen) die("XChaCha20-Poly1305 nonce must be 24 bytes");
  ensure_sodium();
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kNonceLen, &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
  if (rc != 0 || written != plaintext.size() + kTagLen) {
    die("XChaCha20-Poly1305 encryption cannot fail for in-memory buffers");
  }
  return out;
}

Result<Bytes> seal(ByteView key, ByteView plaintext, ByteView associated_data) {
  std::uint8_t nonce[kNonceLen];
  if (auto r = random::fill(nonce); !r) return error::fail(r.error());
  // At 24 bytes the nonce is long enough to be drawn at random without keeping a counter.
  return seal_with_nonce(key, ByteView(nonce, kNonceLen), plaintext, associated_data);
}

Result<SecureBytes> open(ByteView key, ByteView sealed, ByteView associated_data) {
  // Bad lengths are an ordinary error here, not an abort. The size check also guarantees that the
  // nonce can be taken and that the subtraction of kTagLen below does not wrap.
  if (key.size() != kKeyLen || sealed.size() < kOverhead) return error::fail(Error::decrypt());
  ensure_sodium();
  ByteReader r(sealed);
  const ByteView nonce = *r.take(kNonceLen);
  const ByteView body = r.rest();
  SecureBytes out(body.size() - kTagLen);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, body.data(), body.size(), associated_data.data(),
      associated_data.size(), nonce.data(), key.data());
  // On a failed tag the buffer is dropped, and the caller gets no partial plaintext.
  if (rc != 0 || written != out.size()) return error::fail(Error::decrypt());
  return out;
}

SecureBytes pad(ByteView data) {
  // Keeps the length, with its 4-byte prefix added, within 32 bits.
  if (data.size() > UINT32_MAX - 4) die("padded data under 4 GiB");
  // The buffer starts as zeros, which is the tail unpad insists on. For 300 bytes it is 512 long
  // and begins 00 00 01 2C, leaving 208 zero bytes after the data.
  SecureBytes out(padded_size(data.size()), 0);
  const auto n = static_cast<std::uint32_t>(data.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

// Returns a view into padded, not a copy, so the padded buffer must outlive the result.
Result<ByteView> unpad(ByteView padded) {
  ByteReader r(padded);
  const auto data = r.u32_prefixed();
  if (!data) {
    if (padded.size() < 4) return error::fail(Error::invalid("padding too short"));
    return error::fail(Error::invalid("bad padding"));
  }
  // A non-zero byte after the data is refused, so the tail cannot carry hidden content.
  for (const std::uint8_t zero : r.rest()) {
    if (zero != 0) return error::fail(Error::invalid("bad padding"));
  }
  return *data;
}

}  // namespace vault_core::aead
