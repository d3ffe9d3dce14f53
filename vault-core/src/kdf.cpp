/*
 * Derives a key from a password and a secret key together, and holds the hashing functions it is
 * built on. derive_auk checks the parameters, normalises the password with nfkd, stretches it with
 * argon2id under a salt built by sha256, and XORs the result with an hkdf_sha256 output of the
 * secret key. Bad input and Argon2 failures come back as errors, while a libcrypto failure in the
 * two hash functions ends the process. Derivation must repeat bit for bit, so a change to a label,
 * an input's order or a parameter yields a different key.
 */
#include "vault_core/kdf.hpp"

#include <argon2.h>
#include <sys/mman.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "vault_core/canon.hpp"
#include "vault_core/random.hpp"

namespace vault_core::kdf {
namespace {

constexpr std::uint32_t kRecommendedMKib = 131072;
constexpr std::uint32_t kRecommendedT = 3;
constexpr std::uint32_t kRecommendedP = 1;

// sha256 and hkdf_sha256 return plain values with no room for an error, so stopping here keeps a
// half-filled or zero buffer from being used as a digest or key.
[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// OpenSSL wants mutable pointers in its parameter records; it only reads them.
void* mut(const void* p) { return const_cast<void*>(p); }
std::uint8_t* mut8(ByteView b) { return const_cast<std::uint8_t*>(b.data()); }

// The hashing's memory (128 MiB with the recommended parameters) in blocks
// the kernel may back with 2 MiB pages: touching it page by page costs more
// than the hashing itself where page faults are dear (virtual machines).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to whole 2 MiB pages: one byte takes 2 MiB, and 128 MiB stays 128 MiB. Mapping and
// unmapping both go through this, which keeps their sizes equal.
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Allocation callback for Argon2. mmap promises alignment to ordinary pages alone, so one extra
// huge page is mapped, which guarantees an aligned range of the full size inside, and the ends are
// given back.
int map_hash_memory(std::uint8_t** memory, std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to the next 2 MiB boundary; the mask works because kHugePage is a power of two. For
  // 128 MiB mapped at 3 MiB, the mapping ends at 133 MiB and the part kept runs from 4 to 132.
  const std::uintptr_t aligned = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  // munmap refuses a length of zero, so an address already aligned skips this.
  if (aligned > at) ::munmap(p, aligned - at);
  // Gives back the tail, which is the whole spare page when the start was aligned. What remains is
  // exactly mapped_size(bytes), the length unmap_hash_memory releases.
  if (const std::uintptr_t end = at + size + kHugePage; aligned + size < end) {
    ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  }
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // Faulted in at once: steadier than page by page when huge pages are scarce.
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_POPULATE_WRITE);
#endif
  *memory = reinterpret_cast<std::uint8_t*>(aligned);
  // The madvise calls are hints whose results are dropped: the mapping is usable whether or not
  // the kernel follows them.
  return ARGON2_OK;
}

// The library has wiped the memory by the time it hands it back.
void unmap_hash_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, mapped_size(bytes)); }

EVP_KDF* hkdf_impl() {
  // Fetched on first use and kept for the life of the process; initialisation of a local static is
  // thread-safe.
  static EVP_KDF* const impl = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (impl == nullptr) die("HKDF is not available from libcrypto");
  return impl;
}

}  // namespace

// Draws a new salt on each call, so the returned parameters have to be kept to derive the same key
// again.
Result<KdfParams> KdfParams::recommended() {
  auto salt = random::bytes(kSaltLen);
  if (!salt) return error::fail(salt.error());
  return KdfParams{std::string(kAlg), kRecommendedMKib, kRecommendedT, kRecommendedP,
                   Bytes(salt->begin(), salt->end())};
}

Result<void> KdfParams::check() const {
  if (alg != kAlg) return error::fail(Error::kdf("unsupported algorithm " + alg));
  // Memory runs from 8 MiB to 1 GiB, with at most 20 passes and 8 lanes, which bounds the cost of
  // one derivation. Even the smallest memory is far above the 8 KiB per lane that Argon2 requires.
  const bool in_range = mKib >= 8192 && mKib <= 1048576 && t >= 1 && t <= 20 && p >= 1 && p <= 8 &&
                        salt.size() == kSaltLen;
  if (!in_range) return error::fail(Error::kdf("parameters out of range"));
  return {};
}

// Hashes the parts as one run of bytes with nothing between them, so {"ab", "c"} and {"a", "bc"}
// give the same digest. Callers have to make the boundaries clear themselves.
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // Once ok is false no further call is made, so a null context never reaches libcrypto.
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) die("SHA-256 failed");
  return out;
}

// HKDF can produce at most 255 blocks of 32 bytes; a length above 8160 makes the derivation fail
// and ends the process.
SecureBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  SecureBytes out(length);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_impl());
  static const char kDigest[] = "SHA256";
  // A zero-length salt is the same as no salt (a block of zeros) in HKDF.
  OSSL_PARAM params[5];
  // Counts the entries in use, so the end marker follows the last one directly whether or not a
  // salt is present. With a salt, all five slots are filled.
  std::size_t n = 0;
  // Length 0 tells OpenSSL to measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, static_cast<char*>(mut(kDigest)), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut8(ikm), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut8(salt), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut8(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) die("HKDF-SHA256 failed");
  return out;
}

// Brings different encodings of the same password to the same bytes: "é" as one code point and as
// "e" plus U+0301 both end up as the second form. Invalid UTF-8 is returned as an error.
Result<SecureString> nfkd(std::string_view text) {
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto in_len = static_cast<utf8proc_ssize_t>(text.size());
  // Code points in a wiping buffer; one spare slot for the re-encoder's terminator.
  std::vector<utf8proc_int32_t, WipingAllocator<utf8proc_int32_t>> buf(text.size() + 1);
  utf8proc_ssize_t n = utf8proc_decompose(in, in_len, buf.data(), static_cast<utf8proc_ssize_t>(buf.size()), kOptions);
  // utf8proc_decompose reports the count it needs even when the buffer is too small, so a second
  // pass with more room suffices. U+FDFA, 3 bytes long, expands to 18 code points, past the 4
  // slots first set aside.
  if (n >= 0 && static_cast<std::size_t>(n) > buf.size()) {
    buf.assign(static_cast<std::size_t>(n) + 1, 0);
    n = utf8proc_decompose(in, in_len, buf.data(), static_cast<utf8proc_ssize_t>(buf.size()), kOptions);
  }
  if (n < 0) return error::fail(Error::kdf(utf8proc_errmsg(n)));
  // Works in place: the code points are overwritten by their UTF-8 bytes, at most 4 for each
  // 4-byte slot. From here on the buffer holds text, hence the cast below.
  const utf8proc_ssize_t bytes = utf8proc_reencode(buf.data(), n, kOptions);
  if (bytes < 0) return error::fail(Error::kdf(utf8proc_errmsg(bytes)));
  return SecureString(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(bytes)));
}

Result<SecureBytes> argon2id(ByteView password, ByteView salt, std::uint32_t m_kib, std::uint32_t t, std::uint32_t p,
                             std::size_t out_len, ByteView secret, ByteView associated_data) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The library's length fields have 32 bits; without this test the casts below would cut a longer
  // length short and hash just part of the input.
  if (password.size() > kMax || salt.size() > kMax || secret.size() > kMax || associated_data.size() > kMax ||
      out_len > kMax) {
    return error::fail(Error::kdf("input too long"));
  }
  SecureBytes out(out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  ctx.pwd = mut8(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = mut8(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : mut8(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = associated_data.empty() ? nullptr : mut8(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  ctx.lanes = p;
  // Lanes are part of the result, threads are not: they only set how many lanes run at once.
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  // The default flags leave password and secret untouched. The flags that clear them would write
  // through the pointers mut8 made from read-only views.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = map_hash_memory;
  ctx.free_cbk = unmap_hash_memory;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return error::fail(Error::kdf(argon2_error_message(rc)));
  return out;
}

Result<SecureBytes> derive_auk(std::string_view password, std::span<const std::uint8_t, kSecretKeyLen> secret_key,
                               std::string_view account_id, const KdfParams& params) {
  if (auto ok = params.check(); !ok) return error::fail(ok.error());
  auto normalized = nfkd(password);
  if (!normalized) return error::fail(normalized.error());
  // Binds the stretched password to this account and salt. params.check has fixed the salt's
  // length, so the plain concatenation can be split in one way only.
  const auto salt = sha256({as_bytes(labels::kSalt), params.salt, as_bytes(account_id)});
  auto password_half = argon2id(as_bytes(normalized->view()), salt, params.mKib, params.t, params.p, kAukLen);
  if (!password_half) return error::fail(password_half.error());
  const SecureBytes key_half = hkdf_sha256(as_bytes(account_id), secret_key, as_bytes(labels::kSecretKey), kAukLen);
  SecureBytes auk(kAukLen);
  // Both halves are kAukLen long and both are needed: the password without the secret key, or the
  // reverse, does not give the result.
  for (std::size_t i = 0; i < kAukLen; ++i) auk[i] = (*password_half)[i] ^ key_half[i];
  return auk;
}

}  // namespace vault_core::kdf
