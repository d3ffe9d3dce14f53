// A key store in plain files, for tests and machines without key hardware;
// selected only by explicit injection.
//
// File "<hex SHA-256 of the name>.key": version 1, access, 32-byte scalar, name.
// Ciphertext: ephemeral public key (65) ‖ XChaCha20-Poly1305 sealed value, its
// key HKDF-SHA256(salt = ephemeral ‖ recipient public key, ikm = ECDH x, info).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/ec.hpp"
#include "linux/errno_text.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/byte_reader.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"
#include "vault_native/backends.hpp"

namespace vault_native::backends {

namespace {

using vault_core::Bytes;
using vault_core::ByteView;
using vault_core::SecureBytes;
namespace p256 = vault_core::p256;

constexpr std::uint8_t kKeyFileVersion = 1;
// Part of the key derivation: with any other text, ciphertexts made earlier no longer open.
constexpr std::string_view kEciesInfo = "vault-native software key ECIES v1";

// Derives the sealing key from the ECDH result. encrypt and decrypt must both pass the ephemeral
// key first and the recipient's second, since the salt is their concatenation: 65 + 65 = 130
// bytes.
SecureBytes ecies_key(const SecureBytes& shared, ByteView ephemeral, ByteView recipient) {
  Bytes salt(ephemeral.begin(), ephemeral.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  return vault_core::kdf::hkdf_sha256(salt, shared, vault_core::as_bytes(kEciesInfo), vault_core::aead::kKeyLen);
}

// write may take only part of the data: of 100 bytes it may accept 60, and the next round offers
// the remaining 40. An interrupted call is repeated from the same offset.
Result<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::failed(errno_text()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A key held in memory, with its access rule. sign and decrypt use the private scalar and pass
// through confirm first; encrypt and public_key_sec1 need only the public key and ask nobody.
class SoftwareKey final : public EnclaveKeyRef {
 public:
  SoftwareKey(p256::SigningKey key, EnclaveAccess access, std::optional<LAContext> context)
      : key_(std::move(key)), access_(access), context_(std::move(context)) {}

  Result<Bytes> public_key_sec1() override { return key_.public_key(); }

  Result<Bytes> sign(ByteView message) override {
    if (auto allowed = confirm(); !allowed) {
      return fail(Error::enclave_unavailable("signing: " + allowed.error().text()));
    }
    return key_.sign_der(message);
  }

  Result<Bytes> encrypt(ByteView plaintext) override {
    // A fresh key pair for each message, so each gets its own sealing key. Its scalar is dropped
    // on return; the public half travels in front of the sealed value so that decrypt can repeat
    // the agreement.
    auto ephemeral = p256::SigningKey::generate();
    if (!ephemeral) return fail(Error::enclave_unavailable("encrypting: " + ephemeral.error().text()));
    auto shared = ec::ecdh_x(ephemeral->scalar(), ephemeral->public_key(), key_.public_key());
    if (!shared) return fail(Error::enclave_unavailable("encrypting: key agreement failed"));
    const Bytes& eph = ephemeral->public_key();
    const SecureBytes key = ecies_key(*shared, eph, key_.public_key());
    auto sealed = vault_core::aead::seal(key, plaintext, eph);
    if (!sealed) return fail(Error::enclave_unavailable("encrypting: " + sealed.error().text()));
    Bytes out(eph.begin(), eph.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
  }

  Result<SecureBytes> decrypt(ByteView ciphertext) override {
    if (auto allowed = confirm(); !allowed) {
      // A cancelled confirmation keeps its kind, so the caller can tell it from a key that failed;
      // other refusals are wrapped with their text.
      if (allowed.error().kind() == ErrorKind::Cancelled) return fail(allowed.error());
      return fail(Error::enclave_unavailable("decrypting: " + allowed.error().text()));
    }
    vault_core::ByteReader r(ciphertext);
    const auto ephemeral = r.take(p256::kUncompressedSize);
    // The order matters: the length is checked before the first byte is read, and the remainder
    // must at least hold the overhead of an empty plaintext. The point is parsed before the
    // private scalar is used with it.
    if (!ephemeral || r.left() < vault_core::aead::kOverhead || (*ephemeral)[0] != 0x04 ||
        !p256::parse_public_key(*ephemeral)) {
      return fail(Error::enclave_unavailable("decrypting: the ciphertext is malformed"));
    }
    const ByteView eph = *ephemeral;
    // This key's scalar with the ephemeral public key gives the same x coordinate that encrypt got
    // from the ephemeral scalar and this public key.
    auto shared = ec::ecdh_x(key_.scalar(), key_.public_key(), eph);
    if (!shared) return fail(Error::enclave_unavailable("decrypting: key agreement failed"));
    const SecureBytes key = ecies_key(*shared, eph, key_.public_key());
    auto opened = vault_core::aead::open(key, r.rest(), eph);
    if (!opened) return fail(Error::enclave_unavailable("decrypting: " + opened.error().text()));
    return std::move(*opened);
  }

  const p256::SigningKey& key() const { return key_; }
  EnclaveAccess access() const { return access_; }
  std::string pending_path;  // file written by generate, not yet adopted

 private:
  // Keys that need the person are used once the owner verifier confirms them.
  Result<void> confirm() {
    // Asks in order of cost: keys free for use pass at once, then a context that has already
    // authenticated, and only then is the person asked.
    if (access_ == EnclaveAccess::PrivateKeyUsage) return {};
    if (context_ && context_->authenticated()) return {};
    auto verified = platform::verify_owner("use a key kept by Telvar Vault");
    if (!verified) return fail(verified.error());
    return {};
  }

  p256::SigningKey key_;
  EnclaveAccess access_;
  // Empty for keys fresh from generate, which therefore ask the owner verifier whenever their
  // access rule requires confirmation. find passes on its caller's context.
  std::optional<LAContext> context_;
};

// Keeps one file per name. A permanent key is stored in two steps: generate writes a pending file,
// then adopt renames it into place or discard deletes it. Until adopt, an older key of that name
// stays in use.
class SoftwareKeyStore final : public EnclaveBackend {
 public:
  explicit SoftwareKeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::shared_ptr<EnclaveKeyRef>> generate(std::string_view name, EnclaveAccess access,
                                                  bool permanent) override {
    auto key = p256::SigningKey::generate();
    if (!key) return fail(Error::enclave_unavailable(key.error().text()));
    auto made = std::make_shared<SoftwareKey>(std::move(*key), access, std::nullopt);
    // Nothing is written for a temporary key; its pending_path stays empty, so adopt refuses it.
    if (!permanent) return made;

    // Makes only the last folder of the path, so its parent must exist. A folder that is already
    // there is fine.
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(Error::enclave_unavailable("could not make the key folder: " + errno_text()));
    }
    auto suffix = vault_core::random::bytes(8);
    if (!suffix) return fail(Error::enclave_unavailable(suffix.error().text()));
    // Eight random bytes give 16 hex digits, so several pending keys of one name can lie side by
    // side. The file sits in the same folder as its final name, which lets adopt use a plain
    // rename.
    const std::string pending = path_of(name) + "." + vault_core::to_hex(suffix->view()) + ".pending";
    SecureBytes content;
    // The layout find reads back: with a 5-byte name, 1 + 1 + 32 + 5 = 39 bytes.
    content.push_back(kKeyFileVersion);
    content.push_back(static_cast<std::uint8_t>(access));
    content.insert(content.end(), made->key().scalar().begin(), made->key().scalar().end());
    content.insert(content.end(), name.begin(), name.end());
    // O_EXCL fails if the path already exists, so no existing file is overwritten, and mode 0600
    // keeps the key from other users from the start.
    const int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::enclave_unavailable("could not write the key: " + errno_text()));
    auto written = write_all(fd, content.view());
    // The data must reach the disk before adopt may replace an older key with this file.
    const bool synced = written && fsync(fd) == 0;
    // close and unlink can change errno, so it is saved here and put back before the text is made.
    const int err = errno;
    close(fd);
    if (!synced) {
      unlink(pending.c_str());
      errno = err;
      return fail(Error::enclave_unavailable("could not write the key: " +
                                             (written ? errno_text() : written.error().text())));
    }
    // Set only once the file is complete. The key object does not delete the file itself, so the
    // caller must end with adopt or discard.
    made->pending_path = pending;
    return made;
  }

  // The name must be the one given to generate: the file holds that name, and find ignores a file
  // whose content names another key.
  Result<void> adopt(EnclaveKeyRef& key, std::string_view name) override {
    // Throws std::bad_cast for a key from another backend.
    auto& soft = dynamic_cast<SoftwareKey&>(key);
    if (soft.pending_path.empty()) return fail(Error::enclave_unavailable("the key was not stored"));
    // rename(2) replaces any older key of the name in one step.
    if (rename(soft.pending_path.c_str(), path_of(name).c_str()) != 0) {
      return fail(Error::enclave_unavailable("could not store the key: " + errno_text()));
    }
    // Cleared only after the rename succeeded, so a failed adopt can be retried or discarded, and
    // a discard after success has nothing to delete.
    soft.pending_path.clear();
    return {};
  }

  void discard(EnclaveKeyRef& key) override {
    auto& soft = dynamic_cast<SoftwareKey&>(key);
    if (!soft.pending_path.empty()) unlink(soft.pending_path.c_str());
    soft.pending_path.clear();
  }

  Result<std::optional<std::shared_ptr<EnclaveKeyRef>>> find(std::string_view name,
                                                             const std::optional<LAContext>& context) override {
    using Found = std::optional<std::shared_ptr<EnclaveKeyRef>>;
    const int fd = open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // An empty optional means there is no such key; other failures are errors, so that an
      // unreadable key is not mistaken for a missing one.
      if (errno == ENOENT) return Found{};
      return fail(Error::enclave_unavailable("looking up the key: " + errno_text()));
    }
    // One byte more than a matching file holds, so that a longer stored name shows up as a
    // mismatch. For "vault" the buffer has 2 + 32 + 5 + 1 = 40 bytes and a matching file fills 39.
    SecureBytes content(2 + p256::kScalarSize + name.size() + 1);
    const ssize_t n = read(fd, content.data(), content.size());
    close(fd);
    if (n < 0) return fail(Error::enclave_unavailable("looking up the key: " + errno_text()));
    content.resize(static_cast<std::size_t>(n));
    vault_core::ByteReader r(content.view());
    const auto version = r.u8();
    const auto access = r.u8();
    const auto scalar = r.take(p256::kScalarSize);
    // A file cut short leaves one of these values empty and is caught here. The access byte must
    // be 0 to 2 before it is cast to the enum.
    if (version != kKeyFileVersion || !access || *access > 2 || !scalar) {
      return fail(Error::enclave_unavailable("looking up the key: the key file is damaged"));
    }
    if (vault_core::as_text(r.rest()) != name) return Found{};
    auto key = p256::SigningKey::from_scalar(*scalar);
    if (!key) return fail(Error::enclave_unavailable("looking up the key: the key file is damaged"));
    return Found(std::make_shared<SoftwareKey>(std::move(*key), static_cast<EnclaveAccess>(*access), context));
  }

  Result<void> remove(std::string_view name) override {
    // A missing file counts as removed, so the call can be repeated. Pending files are left alone.
    if (unlink(path_of(name).c_str()) != 0 && errno != ENOENT) {
      return fail(Error::enclave_unavailable("deleting the key: " + errno_text()));
    }
    return {};
  }

 private:
  // Hashing gives each name 64 hex digits, so a name with slashes or of great length still makes a
  // valid file name inside the folder.
  std::string path_of(std::string_view name) const {
    const auto digest = vault_core::kdf::sha256(vault_core::as_bytes(name));
    return (folder_ / (vault_core::to_hex(digest) + ".key")).string();
  }

  std::filesystem::path folder_;
};

}  // namespace

// Touches no file yet; the folder is made by the first permanent generate.
std::shared_ptr<EnclaveBackend> software_key_store(std::filesystem::path folder) {
  return std::make_shared<SoftwareKeyStore>(std::move(folder));
}

}  // namespace vault_native::backends
