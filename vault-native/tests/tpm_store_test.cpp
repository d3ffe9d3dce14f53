// The TPM key store against swtpm: one software TPM shared by the tests of
// this process, a second one where a blob must meet a TPM that did not make it.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "swtpm.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"

namespace tpm_store_test {

using namespace vault_native;
using vault_core::as_bytes;
using vault_core::as_text;
using vault_core::Bytes;
namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, which is why owner_checks() is 0 before the
// first prompt.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes through a temporary sibling, as the app's atomic writer does.
backends::KeyFileWriter test_writer() {
  // The parent folder is made on demand, so a store can be given a folder that does not exist yet.
  return [](const fs::path& path, vault_core::ByteView bytes) -> Result<void> {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path tmp = path.string() + ".tmp";
    {
      // The inner braces close the stream before the rename, so the bytes are handed over before
      // the file gets its final name.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) return fail(Error::failed("write failed"));
    }
    // Narrowed while the file still has its temporary name. The error code is reused by the
    // rename, so the check below reports the rename's outcome.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(tmp, path, ec);
    if (ec) return fail(Error::failed(ec.message()));
    return {};
  };
}

// OpenSSL's own check of a DER ECDSA-SHA256 signature under a SEC1 key.
bool openssl_verifies(const Bytes& sec1, std::string_view message, const Bytes& der) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps only a pointer to these bytes until OSSL_PARAM_BLD_to_param runs, so sec1
  // has to stay alive and unchanged up to that call.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, sec1.data(), sec1.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A point that OpenSSL rejects leaves key null and the answer is false. EVP_DigestVerify returns
  // 1 for a match, 0 for a mismatch and possibly a negative number for other errors, so the
  // comparison is with 1 and not a plain truth test.
  const bool ok = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// Transient objects and sessions the TPM holds right now.
int tpm_handles_in_use(const std::string& tcti) {
  TSS2_TCTI_CONTEXT* t = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  // A failure is reported as -1, so a test that expects 0 handles also fails when the TPM could
  // not be asked.
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &t) != TSS2_RC_SUCCESS) return -1;
  if (Esys_Initialize(&esys, t, nullptr) != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&t);
    return -1;
  }
  int count = 0;
  for (TPM2_HANDLE first : {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST}) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    // Lists up to 64 handles, starting at `first` and going up.
    if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first, 64, &more,
                           &data) != TSS2_RC_SUCCESS) {
      count = -1;
      break;
    }
    for (std::uint32_t i = 0; i < data->data.handles.count; ++i) {
      // The top byte of a TPM handle is its type. With first = 0x80000000, the handle 0x80000001
      // is counted and one with another top byte is not.
      if ((data->data.handles.handle[i] & 0xff000000u) == (first & 0xff000000u)) ++count;
    }
    Esys_Free(data);
  }
  Esys_Finalize(&esys);
  Tss2_TctiLdr_Finalize(&t);
  return count;
}

// One software TPM serves the whole suite, while each test gets its own key folder, its own
// owner-check folder and its own backend. Tests therefore share no key files, but they do share
// the TPM's memory, which is why many of them end by checking that no handle is left loaded.
class TpmStoreTest : public ::testing::Test {
 protected:
  // The last argument of setenv is 0, so a TSS2_LOG that is already set outside wins and the TPM
  // library's messages can be turned on for a run.
  static void SetUpTestSuite() {
    ::setenv("TSS2_LOG", "all+none", 0);
    tpm = test_support::Swtpm::start(error);
  }
  static void TearDownTestSuite() { tpm.reset(); }

  void SetUp() override {
    // A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_TRUE(tpm) << error;
    // A random name keeps test processes that run at the same time out of each other's folders.
    auto suffix = vault_core::random::bytes(6);
    ASSERT_TRUE(suffix);
    dir = fs::temp_directory_path() / ("vault-native-tpm-" + vault_core::to_hex(suffix->view()));
    // "run" becomes XDG_RUNTIME_DIR below. The owner check is steered through the file
    // owner-answer in it and leaves its record in owner-checks. The "keys" folder is deliberately
    // not created, so files() has to cope with its absence.
    fs::create_directories(dir / "run");
    folder = dir / "keys";
    // The setter hands back the backend that was installed before, which TearDown puts back.
    old = set_enclave_backend(backends::tpm_key_store(tpm->tcti(), folder, test_writer()));
    // The owner check is polkit's, answered by the stand-in pkcheck of the browser flows.
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    old_verifier =
        set_owner_verifier(backends::program_verifier(std::string(VAULT_SOURCE_DIR) + "/tools/ui-host/owner-check.sh"));
  }
  void TearDown() override {
    set_enclave_backend(old);
    // Null when SetUp stopped before the verifier was replaced, and then there is nothing to put
    // back.
    if (old_verifier) set_owner_verifier(old_verifier);
    fs::remove_all(dir);
  }

  // The stand-in pkcheck ends with this status from now on (0: confirmed).
  void owner_answers(int status) { std::ofstream(dir / "run" / "owner-answer") << status << "\n"; }
  // Counts newlines, one for each time the owner was asked. The folder is new for each test, so
  // the count starts at 0.
  int owner_checks() const {
    const std::string text = read_text(dir / "run" / "owner-checks");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Counts every entry, not just key files, so an expected count of 1 also shows that the writer
  // left no ".tmp" file behind.
  std::size_t files() const {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  // Uses EXPECT because ASSERT needs a function that returns void. On failure the caller gets
  // empty bytes and goes on.
  static Bytes pub_of(const EnclaveKey& key) {
    auto pub = key.public_key_sec1();
    EXPECT_TRUE(pub);
    return pub ? *pub : Bytes{};
  }

  static inline std::unique_ptr<test_support::Swtpm> tpm;
  static inline std::string error;
  fs::path dir, folder;
  std::shared_ptr<EnclaveBackend> old;
  std::shared_ptr<OwnerVerifier> old_verifier;
};

}  // namespace

TEST_F(TpmStoreTest, CreateFindReplaceRemove) {
  // The result has two layers: the outer one is false on an error, the inner one is empty when
  // there is no such key. A name that was never created is a success with nothing in it.
  auto never = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_FALSE(*never);
  // Deleting a name that has no key succeeds, so callers need not look first. The same is checked
  // after a real deletion below.
  EXPECT_TRUE(EnclaveKey::delete_key("com.telvar.vault.d1.sign"));

  auto first = EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(first) << first.error().text();
  const Bytes pub = pub_of(*first);
  // An uncompressed SEC1 point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 =
  // 65.
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 0x04);
  auto found = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().text());
  EXPECT_EQ(pub_of(**found), pub);
  EXPECT_EQ(files(), 1u);

  // A second creation replaces the key of the name; the old one is not found.
  auto second = EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(second);
  EXPECT_NE(pub_of(*second), pub);
  found = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(pub_of(**found), pub_of(*second));
  EXPECT_EQ(files(), 1u);

  // A generated key that is dropped unadopted leaves nothing behind.
  auto store = enclave_backend();
  // Goes to the store directly, because EnclaveKey::create would hand back a finished key. Here
  // the key is given up with discard() and the file count must stay at 1.
  auto loose = store->generate("com.telvar.vault.d1.other", EnclaveAccess::PrivateKeyUsage, true);
  ASSERT_TRUE(loose);
  store->discard(**loose);
  EXPECT_EQ(files(), 1u);

  ASSERT_TRUE(EnclaveKey::delete_key("com.telvar.vault.d1.sign"));
  auto gone = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(EnclaveKey::delete_key("com.telvar.vault.d1.sign"));
  EXPECT_EQ(files(), 0u);
  // The TPM is shared by the suite, so a handle left loaded here would still take up room in the
  // tests that follow.
  EXPECT_EQ(tpm_handles_in_use(tpm->tcti()), 0);
}

TEST_F(TpmStoreTest, SignaturesVerifyWithOpenSSL) {
  auto key = EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(key) << key.error().text();
  // Signs with the key as read back from its file, so the test covers storing and loading as well
  // as signing.
  auto found = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(found && *found);
  const Bytes pub = pub_of(**found);
  // An empty message still has a SHA-256 digest, so it must sign and verify like the others.
  for (std::string_view message : {std::string_view("revision"), std::string_view(""),
                                   std::string_view("a longer revision body that spans more than one block")}) {
    auto sig = (*found)->sign(as_bytes(message));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(vault_core::p256::parse_der(*sig)) << "not strict DER";
    EXPECT_TRUE(openssl_verifies(pub, message, *sig)) << message;
    // The counter-check: with one character added the same signature must fail, which shows that
    // the helper does not accept everything.
    EXPECT_FALSE(openssl_verifies(pub, std::string(message) + "!", *sig)) << message;
  }
  // Every call flushed what it loaded.
  EXPECT_EQ(tpm_handles_in_use(tpm->tcti()), 0);
}

TEST_F(TpmStoreTest, EncryptDecryptRoundTrip) {
  auto key = EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(key) << key.error().text();
  Bytes auk(32);
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ. Swapped or
  // shifted bytes would show in the comparison.
  for (std::size_t i = 0; i < auk.size(); ++i) auk[i] = static_cast<std::uint8_t>(i * 7);
  auto sealed = key->encrypt(auk);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // A 65-byte point, ciphertext as long as the 32-byte input, and a 16-byte tag: 113 bytes in all.
  EXPECT_EQ(sealed->size(), 65u + 32u + 16u);
  auto found = EnclaveKey::load_with("k");
  ASSERT_TRUE(found && *found);
  auto opened = (*found)->decrypt(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), auk);
  // A PrivateKeyUsage key decrypts without asking the owner.
  EXPECT_EQ(owner_checks(), 0);

  // One flipped bit in each part of the 113 bytes: offset 1 is in the point (0 to 64), 70 in the
  // ciphertext (65 to 96) and 112 in the tag (97 to 112). Each must give an error and no
  // plaintext.
  for (std::size_t at : {std::size_t{1}, std::size_t{70}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 1;
    auto r = key->decrypt(bad);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().kind(), ErrorKind::EnclaveUnavailable);
  }
  // Ten bytes of value 4. The first looks like the start of an uncompressed point, but ten bytes
  // cannot even hold the point and the tag, 65 + 16 = 81.
  auto short_ = key->decrypt(Bytes(10, 4));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().text(),
            "This Mac's Secure Enclave is not available to Telvar: decrypting: the ciphertext is malformed");
  auto other = EnclaveKey::create("other", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->decrypt(*sealed));
  EXPECT_EQ(tpm_handles_in_use(tpm->tcti()), 0);
}

TEST_F(TpmStoreTest, PresenceKeysAskTheOwnerFirst) {
  auto key = EnclaveKey::create("com.telvar.vault.d1.owner", EnclaveAccess::UserPresence);
  ASSERT_TRUE(key) << key.error().text();
  auto sealed = key->encrypt(as_bytes("account unlock key"));  // the public key needs no one
  ASSERT_TRUE(sealed);
  EXPECT_EQ(owner_checks(), 0);

  // The answer stays in force until it is set again, so it covers both the decryption and the
  // signature that follow.
  owner_answers(1);  // not authorized
  auto refused = key->decrypt(*sealed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "This Mac's Secure Enclave is not available to Telvar: decrypting: macOS could not confirm it is you "
            "(LocalAuthentication error -1)");
  auto unsigned_ = key->sign(as_bytes("m"));
  ASSERT_FALSE(unsigned_);
  owner_answers(3);  // the person dismissed the prompt
  auto cancelled = key->decrypt(*sealed);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Touch ID was cancelled or failed.");
  // The refused decryption, the refused signature and the cancelled decryption asked once each. A
  // refusal is not remembered; the next use asks again.
  EXPECT_EQ(owner_checks(), 3);

  owner_answers(0);
  auto opened = key->decrypt(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(as_text(opened->view()), "account unlock key");
  EXPECT_EQ(owner_checks(), 4);

  // A context that already confirmed the owner is used without asking again.
  auto context = platform::verify_owner("unlock your vault");
  ASSERT_TRUE(context);
  EXPECT_EQ(owner_checks(), 5);
  // From now on a prompt would be refused, so the decryption below can succeed only if the context
  // spares it the prompt.
  owner_answers(1);
  auto loaded = EnclaveKey::load_with("com.telvar.vault.d1.owner", *context);
  ASSERT_TRUE(loaded && *loaded);
  auto with_context = (*loaded)->decrypt(*sealed);
  ASSERT_TRUE(with_context) << with_context.error().text();
  EXPECT_EQ(as_text(with_context->view()), "account unlock key");
  EXPECT_EQ(owner_checks(), 5);
  // The loaded key notices that its context was invalidated: it asks again, the count goes to 6,
  // and the standing answer of 1 refuses it.
  context->invalidate();
  EXPECT_FALSE((*loaded)->decrypt(*sealed));
  EXPECT_EQ(owner_checks(), 6);
}

TEST_F(TpmStoreTest, BlobOfAnotherTpmIsNotFound) {
  ASSERT_TRUE(EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage));
  auto other_tpm = test_support::Swtpm::start(error);
  ASSERT_TRUE(other_tpm) << error;
  const fs::path copy = dir / "copied";
  fs::create_directories(copy);
  // The files are copied unchanged under the same names, so the only difference for the second
  // store is the TPM behind it.
  for (const auto& entry : fs::directory_iterator(folder)) fs::copy_file(entry.path(), copy / entry.path().filename());

  auto elsewhere = backends::tpm_key_store(other_tpm->tcti(), copy, test_writer());
  auto found = elsewhere->find("com.telvar.vault.d1.sign", std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  // A blob that this TPM cannot load counts as no key, not as an error. A damaged file is treated
  // differently, see DamagedFileIsAnError.
  EXPECT_FALSE(*found);

  // The TPM that made it still loads it.
  auto here = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(here && *here);
  EXPECT_TRUE((*here)->sign(as_bytes("m")));
}

TEST_F(TpmStoreTest, ProbeAndAbsentTpm) {
  EXPECT_TRUE(backends::tpm_answers(tpm->tcti()));
  const auto caps = platform::capabilities();
  EXPECT_TRUE(caps.can_make);
  EXPECT_TRUE(caps.can_keep);
  // Asking for the capabilities must leave no trace, neither a key file nor a loaded handle.
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(tpm_handles_in_use(tpm->tcti()), 0);

  // A TPM that does not answer: nothing can be made, and the store says why.
  std::string stopped_error;
  auto stopped = test_support::Swtpm::start(stopped_error);
  ASSERT_TRUE(stopped) << stopped_error;
  // Copied before the reset, because the address is still needed once the object is gone.
  const std::string gone_tcti = stopped->tcti();
  stopped.reset();
  auto absent = backends::tpm_answers(gone_tcti);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::EnclaveUnavailable);
  EXPECT_NE(absent.error().text().find("the TPM did not answer"), std::string::npos) << absent.error().text();
  // Two ways to be absent: an address whose TPM has stopped, and a device path that does not
  // exist. TearDown puts the earlier backend back, so the ones set here need no restoring.
  for (const std::string& tcti : {gone_tcti, std::string("device:/nonexistent/tpmrm0")}) {
    set_enclave_backend(backends::tpm_key_store(tcti, folder, test_writer()));
    const auto none = platform::capabilities();
    EXPECT_FALSE(none.can_make) << tcti;
    EXPECT_FALSE(none.can_keep) << tcti;
  }
}

TEST_F(TpmStoreTest, OwnerKeyFilesAreRemovedAndNothingElse) {
  ASSERT_TRUE(EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage));
  ASSERT_TRUE(EnclaveKey::create("l", EnclaveAccess::UserPresence));
  ASSERT_TRUE(EnclaveKey::create("m", EnclaveAccess::BiometryCurrentSet));
  std::ofstream(folder / "device.json") << "{}";
  // A one-byte file with the key extension. It is too short to be a key, yet it is counted among
  // the three removed.
  std::ofstream(folder / "short.tpmkey") << "\x01";
  // Five files go in: three keys, device.json and the short one. "l", "m" and the short file are
  // removed, which leaves the two counted below.
  EXPECT_EQ(backends::remove_tpm_key_files(folder), 3u);
  // The signing key stays, and still loads.
  EXPECT_TRUE(backends::tpm_key_files_in(folder));
  auto kept = EnclaveKey::load_with("k");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(files(), 2u);
  EXPECT_TRUE(fs::exists(folder / "device.json"));
  // A folder that does not exist gives 0 instead of an exception.
  EXPECT_EQ(backends::remove_tpm_key_files(dir / "absent"), 0u);
}

// The reader of an earlier version's signing keys: they sign without the
// person as before; owner keys are neither found nor made.
TEST_F(TpmStoreTest, SigningKeysAreReadOwnerKeysNever) {
  auto signing = EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(signing);
  ASSERT_TRUE(EnclaveKey::create("com.telvar.vault.d1.owner", EnclaveAccess::UserPresence));
  // Works on the same TPM and folder as the installed store but is given no writer.
  auto reader = backends::tpm_signing_keys(tpm->tcti(), folder);

  auto found = reader->find("com.telvar.vault.d1.sign", std::nullopt);
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().text());
  // The first star opens the result and the second the optional. The handle inside is wrapped so
  // that it can be used through the same interface as other keys.
  const EnclaveKey key(**found);
  EXPECT_EQ(pub_of(key), pub_of(*signing));
  auto signature = key.sign(as_bytes(std::string_view("revision")));
  ASSERT_TRUE(signature) << signature.error().text();
  EXPECT_TRUE(openssl_verifies(pub_of(key), "revision", *signature));

  auto owner = reader->find("com.telvar.vault.d1.owner", std::nullopt);
  ASSERT_TRUE(owner);
  // The owner key's file is in the folder, but the reader reports it as not there and does not
  // return an error.
  EXPECT_FALSE(*owner);
  auto made = reader->generate("com.telvar.vault.d2.owner", EnclaveAccess::UserPresence, true);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("key service"), std::string::npos) << made.error().text();
  // Neither finding nor refusing an owner key may bring up a prompt.
  EXPECT_EQ(owner_checks(), 0);

  ASSERT_TRUE(reader->remove("com.telvar.vault.d1.sign"));
  auto gone = reader->find("com.telvar.vault.d1.sign", std::nullopt);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(TpmStoreTest, DamagedFileIsAnError) {
  ASSERT_TRUE(EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage));
  EXPECT_TRUE(backends::tpm_key_files_in(folder));
  // The folder exists but holds no key files, so the answer depends on the contents and not on the
  // folder.
  EXPECT_FALSE(backends::tpm_key_files_in(dir / "run"));
  // Cut to 40 bytes, the file is still found by name but can no longer be read as a key. The
  // result must be an error, because "no such key" would look the same as a key that was never
  // made.
  for (const auto& entry : fs::directory_iterator(folder)) fs::resize_file(entry.path(), 40);
  auto r = EnclaveKey::load_with("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "This Mac's Secure Enclave is not available to Telvar: looking up the key: the key file is damaged");
}

}  // namespace tpm_store_test
