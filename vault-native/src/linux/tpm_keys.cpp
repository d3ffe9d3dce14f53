// P-256 keys made and used inside a TPM 2.0 (tpm2-tss ESAPI).
//
// Each key is a child of the owner hierarchy's storage key, which is made
// anew from its fixed template for every call and never persisted. The key's
// public area and its private blob (encrypted by the TPM, so it loads only on
// the TPM that made it) are kept in "<hex SHA-256 of the name>.tpmkey":
// version 1, access, name length (2 bytes, big-endian), name, TPM2B_PUBLIC,
// TPM2B_PRIVATE. Every call opens the TPM, works in an HMAC session salted
// with the storage key (parameters encrypted both ways where the command
// allows), and flushes everything it loaded before it returns.
#include <fcntl.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "linux/ec.hpp"
#include "linux/tpm_common.hpp"
#include "linux/errno_text.hpp"
#include "vault_core/byte_reader.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/p256.hpp"
#include "vault_native/backends.hpp"

namespace vault_native::backends {

namespace {

using vault_core::Bytes;
using vault_core::ByteView;
using vault_core::SecureBytes;
namespace p256 = vault_core::p256;
using namespace tpm;

// decode_file refuses any other number, so a change to the layout needs a new version here and a
// branch there that still reads the old one.
constexpr std::uint8_t kTpmFileVersion = 1;
constexpr std::string_view kFileSuffix = ".tpmkey";
constexpr std::size_t kMaxFileSize = 4096;
constexpr std::string_view kOnlyTheKeyService = "keys that need the person are made only by Telvar Vault's key service";

// Writes the four header bytes, the name and then the two TPM structures. The length is split by
// hand: a name of 300 bytes (0x012c) gives 0x01, 0x2c. The caller must keep the name within 65535
// bytes, which adopt() checks before it calls this.
Bytes encode_file(std::string_view name, EnclaveAccess access, const Blob& blob) {
  Bytes out{kTpmFileVersion, static_cast<std::uint8_t>(access), static_cast<std::uint8_t>(name.size() >> 8),
            static_cast<std::uint8_t>(name.size() & 0xff)};
  out.insert(out.end(), name.begin(), name.end());
  const std::size_t head = out.size();
  // The in-memory structures are used as an upper bound for their marshalled form. The buffer is
  // cut back to the bytes really written once both are in.
  out.resize(head + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  // Both marshal calls advance this one offset, so the private blob starts right where the public
  // area ends, with no gap or length between them.
  std::size_t offset = head;
  (void)Tss2_MU_TPM2B_PUBLIC_Marshal(&blob.pub, out.data(), out.size(), &offset);
  (void)Tss2_MU_TPM2B_PRIVATE_Marshal(&blob.priv, out.data(), out.size(), &offset);
  out.resize(offset);
  return out;
}

// A key file taken apart. Its blob has been parsed, but whether this TPM can load it is found out
// later, in find().
struct KeyFile {
  std::string name;
  EnclaveAccess access = EnclaveAccess::PrivateKeyUsage;
  Blob blob;
};

// Inverse of encode_file. It gives nothing for a short, foreign or overlong file and never a
// half-filled KeyFile.
std::optional<KeyFile> decode_file(ByteView data) {
  vault_core::ByteReader r(data);
  const auto version = r.u8();
  const auto access = r.u8();
  const auto name = r.u16_prefixed();
  // An empty optional differs from the version number, so an empty file is refused here as well.
  // Access bytes 0 to 2 pass; 3 and above stop before the cast below.
  if (version != kTpmFileVersion || !access || *access > 2 || !name) return std::nullopt;
  KeyFile file;
  file.access = static_cast<EnclaveAccess>(*access);
  file.name = vault_core::as_text(*name);
  // The TPM structures are read by the TPM's own unmarshalling, bounded to what is left.
  const ByteView blobs = r.rest();
  std::size_t offset = 0;
  // The second call goes on at the offset where the first stopped. Afterwards the offset must
  // equal the size, so a file with even one byte left over counts as damaged.
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(blobs.data(), blobs.size(), &offset, &file.blob.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(blobs.data(), blobs.size(), &offset, &file.blob.priv) != TSS2_RC_SUCCESS ||
      offset != blobs.size()) {
    return std::nullopt;
  }
  return file;
}

// A key is held as its encrypted blob and not as a TPM handle. sign() and decrypt() each connect,
// load the blob, use it and let the connection go, so a TpmKey can be kept for long without taking
// up room in the TPM.
class TpmKey final : public EnclaveKeyRef {
 public:
  // Made once for each store and shared with its keys, so a key may outlive the store it came
  // from. The mutex orders the calls of one store and its keys; another store has its own.
  struct Shared {
    std::string tcti;
    std::mutex mutex;  // one call at a time talks to the TPM
  };

  // The given public key must be the SEC1 form of blob.pub, as nothing here compares them. Both
  // places that build a TpmKey get it from sec1_of.
  TpmKey(std::shared_ptr<Shared> shared, Blob blob, Bytes pub, EnclaveAccess access,
         std::optional<LAContext> context)
      : shared_(std::move(shared)), blob_(blob), pub_(std::move(pub)), access_(access), context_(std::move(context)) {}

  Result<Bytes> public_key_sec1() override { return pub_; }

  // Hashes the message in this process, has the TPM sign the 32-byte digest and returns the
  // signature in DER. The person is asked before the mutex is taken, so an open prompt does not
  // hold up other keys.
  Result<Bytes> sign(ByteView message) override {
    if (auto allowed = confirm(); !allowed) {
      return fail(Error::enclave_unavailable("signing: " + allowed.error().text()));
    }
    const auto hash = vault_core::kdf::sha256(message);
    TPM2B_DIGEST digest{};
    digest.size = hash.size();
    std::copy(hash.begin(), hash.end(), digest.buffer);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // A null ticket says that the digest was not computed by the TPM. TPM2_Sign takes that for
    // unrestricted keys; a restricted one would need a real ticket.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;

    // Declared before the connection and so destroyed after it: the TPM is let go before another
    // thread can enter.
    std::lock_guard lock(shared_->mutex);
    auto tpm = connect(shared_->tcti);
    if (!tpm) return fail(Error::enclave_unavailable("signing: " + tpm.error().text));
    auto key = (*tpm)->load(blob_.pub, blob_.priv);
    if (!key) return fail(Error::enclave_unavailable("signing: " + key.error().text));
    TPMT_SIGNATURE* raw = nullptr;
    // The signature is not a sized buffer, so only the digest travels encrypted.
    const TSS2_RC rc = Esys_Sign((*tpm)->esys(), *key, (*tpm)->session(true, false), ESYS_TR_NONE, ESYS_TR_NONE,
                                 &digest, &scheme, &validation, &raw);
    // Takes ownership before the return code is looked at, so each return below frees the buffer.
    EsysPtr<TPMT_SIGNATURE> signature(raw);
    if (rc != TSS2_RC_SUCCESS) {
      return fail(Error::enclave_unavailable("signing: " + tpm_fail("the TPM did not sign", rc).error().text));
    }
    auto r = coordinate(signature->signature.ecdsa.signatureR);
    auto s = coordinate(signature->signature.ecdsa.signatureS);
    // Another algorithm or an unusable coordinate fails the whole call, so no partly filled
    // signature gets encoded.
    if (signature->sigAlg != TPM2_ALG_ECDSA || !r || !s) {
      return fail(Error::enclave_unavailable("signing: the TPM answered no ECDSA signature"));
    }
    p256::Signature sig;
    std::copy(r->begin(), r->end(), sig.r.begin());
    std::copy(s->begin(), s->end(), sig.s.begin());
    return p256::encode_der(sig);
  }

  // Only the public key is needed: done without the TPM.
  Result<Bytes> encrypt(ByteView plaintext) override {
    // Uses the stored public key alone, so neither the mutex nor the person's confirmation is
    // needed, whatever the key's access.
    auto sealed = ec::ecies_seal(pub_, plaintext);
    if (!sealed) return fail(Error::enclave_unavailable("encrypting: " + sealed.error()));
    return std::move(*sealed);
  }

  // The ciphertext carries the sender's ephemeral public point. The TPM multiplies it by the
  // private key, and the x coordinate of the result is the shared secret from which ecies_open
  // recovers the plaintext.
  Result<SecureBytes> decrypt(ByteView ciphertext) override {
    if (auto allowed = confirm(); !allowed) {
      // A cancelled prompt is passed on as it is, so the caller can tell the person's refusal from
      // a TPM that failed.
      if (allowed.error().kind() == ErrorKind::Cancelled) return fail(allowed.error());
      return fail(Error::enclave_unavailable("decrypting: " + allowed.error().text()));
    }
    auto eph = ec::ecies_ephemeral(ciphertext);
    if (!eph) return fail(Error::enclave_unavailable("decrypting: the ciphertext is malformed"));
    TPM2B_ECC_POINT point{};
    // The size covers both coordinates and the 2-byte length before each: for P-256, 2 * (32 + 2)
    // = 68.
    point.size = 2 * (kCoordinate + 2);
    point.point.x.size = kCoordinate;
    point.point.y.size = kCoordinate;
    // The point starts with a one-byte format tag, which the TPM structure has no place for. So x
    // is read from offset 1 and y from offset 33.
    std::copy_n(eph->data() + 1, kCoordinate, point.point.x.buffer);
    std::copy_n(eph->data() + 1 + kCoordinate, kCoordinate, point.point.y.buffer);

    // Lives outside the block so that the secret can be used after the TPM and the mutex are
    // released; opening the ciphertext needs neither.
    SecureBytes shared;
    {
      std::lock_guard lock(shared_->mutex);
      auto tpm = connect(shared_->tcti);
      if (!tpm) return fail(Error::enclave_unavailable("decrypting: " + tpm.error().text));
      auto key = (*tpm)->load(blob_.pub, blob_.priv);
      if (!key) return fail(Error::enclave_unavailable("decrypting: " + key.error().text));
      TPM2B_ECC_POINT* raw = nullptr;
      const TSS2_RC rc = Esys_ECDH_ZGen((*tpm)->esys(), *key, (*tpm)->session(true, true), ESYS_TR_NONE,
                                        ESYS_TR_NONE, &point, &raw);
      EsysPtr<TPM2B_ECC_POINT> z(raw);
      if (rc != TSS2_RC_SUCCESS) {
        return fail(Error::enclave_unavailable("decrypting: " +
                                               tpm_fail("the TPM did not agree a key", rc).error().text));
      }
      auto x = coordinate(z->point.x);
      // Wiped before x is checked, so the early return leaves no secret point behind either.
      // EsysPtr frees this memory as soon as the block ends.
      vault_core::wipe(z.get(), sizeof(TPM2B_ECC_POINT));
      if (!x) return fail(Error::enclave_unavailable("decrypting: the TPM answered no point"));
      shared.assign(x->begin(), x->end());
      // The secret now lives in the SecureBytes; this clears the intermediate copy.
      vault_core::wipe(x->data(), x->size());
    }
    auto opened = ec::ecies_open(shared.view(), ciphertext);
    if (!opened) return fail(Error::enclave_unavailable("decrypting: " + opened.error()));
    return std::move(*opened);
  }

  const Blob& blob() const { return blob_; }
  EnclaveAccess access() const { return access_; }

 private:
  // Keys that need the person are used once the owner verifier confirms them.
  Result<void> confirm() {
    if (access_ == EnclaveAccess::PrivateKeyUsage) return {};
    // A context that has already been authenticated spares the person a second prompt. Keys from
    // generate() carry no context, so those that need the person ask at each use.
    if (context_ && context_->authenticated()) return {};
    auto verified = platform::verify_owner("use a key kept by Telvar Vault");
    if (!verified) return fail(verified.error());
    return {};
  }

  std::shared_ptr<Shared> shared_;
  Blob blob_;
  Bytes pub_;
  EnclaveAccess access_;
  std::optional<LAContext> context_;
};

// Keeps one file for each key name. generate() makes a key in memory, adopt() writes it under a
// name, and find() reads it back and tries it on the TPM. No list of keys is cached, so a change
// in the folder is seen by the next find().
class TpmKeyStore final : public EnclaveBackend {
 public:
  // A store of `signing_only` makes nothing and finds only keys that work
  // without the person.
  TpmKeyStore(std::string tcti, std::filesystem::path folder, KeyFileWriter write, bool signing_only = false)
      : shared_(std::make_shared<TpmKey::Shared>()),
        folder_(std::move(folder)),
        write_(std::move(write)),
        signing_only_(signing_only) {
    shared_->tcti = std::move(tcti);
  }

  // The name and the last argument are ignored: nothing is stored until adopt(). The access is not
  // part of the request to the TPM; it travels in the TpmKey, where confirm() reads it and adopt()
  // saves it.
  Result<std::shared_ptr<EnclaveKeyRef>> generate(std::string_view, EnclaveAccess access, bool) override {
    if (signing_only_) return fail(Error::enclave_unavailable(std::string(kOnlyTheKeyService)));
    // Left zeroed, these ask for a key with no authorization value of its own, no outside data and
    // no PCR record.
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC tmpl = key_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    Blob blob;
    {
      std::lock_guard lock(shared_->mutex);
      auto tpm = connect(shared_->tcti);
      if (!tpm) return fail(Error::enclave_unavailable(tpm.error().text));
      TPM2B_PRIVATE* priv = nullptr;
      TPM2B_PUBLIC* pub = nullptr;
      // The three null pointers decline the creation data, its hash and its ticket, which are not
      // used here.
      const TSS2_RC rc = Esys_Create((*tpm)->esys(), (*tpm)->primary(), (*tpm)->session(true, true), ESYS_TR_NONE,
                                     ESYS_TR_NONE, &sensitive, &tmpl, &outside, &pcrs, &priv, &pub, nullptr,
                                     nullptr, nullptr);
      EsysPtr<TPM2B_PRIVATE> priv_owned(priv);
      EsysPtr<TPM2B_PUBLIC> pub_owned(pub);
      if (rc != TSS2_RC_SUCCESS) {
        return fail(Error::enclave_unavailable(tpm_fail("the TPM could not make the key", rc).error().text));
      }
      // Copied by value, since the buffers from ESAPI are freed at the end of this block.
      blob.pub = *pub;
      blob.priv = *priv;
    }
    // Needs no TPM, so it runs after the mutex is released.
    auto sec1 = sec1_of(blob.pub);
    if (!sec1) return fail(Error::enclave_unavailable("the TPM made a key that is not P-256"));
    return std::make_shared<TpmKey>(shared_, blob, std::move(*sec1), access, std::nullopt);
  }

  // The key's file is written whole and then replaces the name's file, so a
  // reader sees the old key or the new one.
  Result<void> adopt(EnclaveKeyRef& key, std::string_view name) override {
    // Comes before any use of write_, which is null in the store made by tpm_signing_keys.
    if (signing_only_) return fail(Error::enclave_unavailable(std::string(kOnlyTheKeyService)));
    // A key from a different backend makes this cast throw std::bad_cast, so the caller must hand
    // in a key that this backend made.
    auto& tpm_key = dynamic_cast<TpmKey&>(key);
    // The file has two bytes for the length. A name of 65536 bytes would be written with length 0
    // and its bytes read back as TPM data.
    if (name.size() > 0xffff) return fail(Error::enclave_unavailable("could not store the key: the name is too long"));
    const Bytes content = encode_file(name, tpm_key.access(), tpm_key.blob());
    if (auto written = write_(path_of(name), content); !written) {
      return fail(Error::enclave_unavailable("could not store the key: " + written.error().text()));
    }
    return {};
  }

  // A generated key lives only in memory until it is adopted.
  void discard(EnclaveKeyRef&) override {}

  // Has three outcomes: a key, an empty result when this computer has no such key, and an error
  // when that could not be settled. Callers must keep the last two apart, or a TPM that is briefly
  // unreachable looks like a missing key.
  Result<std::optional<std::shared_ptr<EnclaveKeyRef>>> find(std::string_view name,
                                                             const std::optional<LAContext>& context) override {
    using Found = std::optional<std::shared_ptr<EnclaveKeyRef>>;
    // With O_NOFOLLOW a symbolic link in the file's place makes the open fail, and that is
    // reported as an error and not as a missing key.
    const int fd = open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return Found{};
      return fail(Error::enclave_unavailable("looking up the key: " + errno_text()));
    }
    // One byte more than allowed, so that an oversized file shows itself: 4096 bytes leave one
    // free and the next read returns 0, while a longer file fills all 4097 and is refused below.
    Bytes content(kMaxFileSize + 1);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) {
          // The text is taken before close(), which may overwrite errno.
          const std::string why = errno_text();
          close(fd);
          return fail(Error::enclave_unavailable("looking up the key: " + why));
        }
        break;
      }
      got += static_cast<std::size_t>(n);
      if (got == content.size()) break;
    }
    close(fd);
    content.resize(got);
    auto file = got <= kMaxFileSize ? decode_file(content) : std::nullopt;
    if (!file) return fail(Error::enclave_unavailable("looking up the key: the key file is damaged"));
    // The file's name is only a hash, so the name stored inside decides. A file copied over from
    // another key's path is treated as no key.
    if (file->name != name) return Found{};
    // Reported as missing and not as an error, so this store acts as if keys that need the person
    // did not exist.
    if (signing_only_ && file->access != EnclaveAccess::PrivateKeyUsage) return Found{};
    auto sec1 = sec1_of(file->blob.pub);
    if (!sec1) return fail(Error::enclave_unavailable("looking up the key: the key file is damaged"));

    // A blob this TPM cannot load (made by another TPM, or before the TPM was
    // cleared) is a key this computer no longer has.
    {
      std::lock_guard lock(shared_->mutex);
      auto tpm = connect(shared_->tcti);
      if (!tpm) return fail(Error::enclave_unavailable("looking up the key: " + tpm.error().text));
      // A trial load: the result is dropped with the connection, and sign() or decrypt() will load
      // the blob again.
      auto loaded = (*tpm)->load(file->blob.pub, file->blob.priv);
      if (!loaded) {
        if (is_foreign_blob(loaded.error().rc)) return Found{};
        return fail(Error::enclave_unavailable("looking up the key: " + loaded.error().text));
      }
    }
    return Found(std::make_shared<TpmKey>(shared_, file->blob, std::move(*sec1), file->access, context));
  }

  // A file that is already gone counts as success, so repeating the call does no harm. A TpmKey
  // found earlier has its own copy of the blob and goes on working.
  Result<void> remove(std::string_view name) override {
    if (unlink(path_of(name).c_str()) != 0 && errno != ENOENT) {
      return fail(Error::enclave_unavailable("deleting the key: " + errno_text()));
    }
    return {};
  }

 private:
  // Hashing gives a fixed length of 64 hex digits plus the suffix, whatever the name holds; a
  // slash or a very long name cannot change the folder or break the file system's limit.
  std::filesystem::path path_of(std::string_view name) const {
    const auto digest = vault_core::kdf::sha256(vault_core::as_bytes(name));
    return folder_ / (vault_core::to_hex(digest) + std::string(kFileSuffix));
  }

  std::shared_ptr<TpmKey::Shared> shared_;
  std::filesystem::path folder_;
  KeyFileWriter write_;
  bool signing_only_ = false;
};

}  // namespace

std::string configured_tcti() {
  const char* set = std::getenv("TELVAR_VAULT_TCTI");
  // A variable that is set but empty counts as not set.
  if (set != nullptr && *set != '\0') return set;
  return std::string(kDefaultTcti);
}

// Connects and asks for a single property, whose value is dropped: what counts is that a command
// made the round trip. It needs no session and loads no key.
Result<void> tpm_answers(const std::string& tcti) {
  auto tpm = TpmConnection::open(tcti);
  if (!tpm) return fail(Error::enclave_unavailable(tpm.error().text));
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  const TSS2_RC rc = Esys_GetCapability((*tpm)->esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                        TPM2_CAP_TPM_PROPERTIES, TPM2_PT_FAMILY_INDICATOR, 1, &more, &raw);
  EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  if (rc != TSS2_RC_SUCCESS) {
    return fail(Error::enclave_unavailable(tpm_fail("the TPM did not answer", rc).error().text));
  }
  return {};
}

bool tpm_key_files_in(const std::filesystem::path& folder) {
  std::error_code ec;
  // A missing or unreadable folder sets ec and yields the end iterator, so the answer is false and
  // no exception is thrown.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kFileSuffix && it->is_regular_file(ec)) return true;
  }
  return false;
}

// Removes the keys that need the person and leaves those of PrivateKeyUsage in place. The paths
// are gathered first, because it is unspecified whether a running directory iterator notices
// deletions.
std::size_t remove_tpm_key_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != kFileSuffix || !it->is_regular_file(ec)) continue;
    // The header's second byte is the access; a file too short to say is of no use either.
    char head[2] = {};
    std::ifstream in(it->path(), std::ios::binary);
    in.read(head, sizeof head);
    if (in.gcount() < 2 || head[1] != static_cast<char>(EnclaveAccess::PrivateKeyUsage)) found.push_back(it->path());
  }
  std::size_t removed = 0;
  // Counts the files really deleted; one that is already gone or cannot be removed adds 0 and does
  // not stop the rest.
  for (const auto& path : found) removed += std::filesystem::remove(path, ec) ? 1 : 0;
  return removed;
}

std::shared_ptr<EnclaveBackend> tpm_key_store(std::string tcti, std::filesystem::path folder, KeyFileWriter write) {
  return std::make_shared<TpmKeyStore>(std::move(tcti), std::move(folder), std::move(write));
}

std::shared_ptr<EnclaveBackend> tpm_signing_keys(std::string tcti, std::filesystem::path folder) {
  // The null writer is never called, because the true beside it makes adopt() return first.
  return std::make_shared<TpmKeyStore>(std::move(tcti), std::move(folder), nullptr, true);
}

}  // namespace vault_native::backends
