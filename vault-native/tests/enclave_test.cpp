/*
 * Tests making, finding, deleting, probing and using keys through EnclaveKey on three backends:
 * the default one, a scripted store that logs calls and fails on request, and a software store
 * that keeps keys in files. The scripted tests pin the order of backend calls; the software tests
 * run real signatures and ciphertext and check what is left on disk. Backend and owner verifier
 * are process-wide, so the fixtures swap them in and put the old ones back. Presence keys join the
 * two: private use asks the verifier unless the key was loaded with a context that is still valid.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"
#include "vault_native/backends.hpp"
#include "vault_native/enclave.hpp"

namespace enclave_test {

using namespace vault_native;
using vault_core::as_bytes;
using vault_core::as_text;
using vault_core::Bytes;
namespace fs = std::filesystem;

namespace {

// Keys are numbers; failures are injected per operation.
class ScriptedStore final : public EnclaveBackend {
 public:
  // The id is the whole identity of a key and doubles as its one-byte public key, so a test can
  // tell which generation it got back.
  struct Key final : EnclaveKeyRef {
    int id;
    explicit Key(int i) : id(i) {}
    Result<Bytes> public_key_sec1() override { return Bytes{static_cast<std::uint8_t>(id)}; }
    bool refuse_sign = false;
    Result<Bytes> sign(vault_core::ByteView) override {
      // Lets a key be generated without trouble and fail only when it is used.
      if (refuse_sign) return fail(Error::enclave_unavailable("signing: the key does not work"));
      return Bytes{};
    }
    Result<Bytes> encrypt(vault_core::ByteView) override { return Bytes{}; }
    Result<vault_core::SecureBytes> decrypt(vault_core::ByteView) override { return vault_core::SecureBytes{}; }
  };
  // What a lookup can see. A generated key is absent here until it is adopted.
  std::map<std::string, int> named;
  // Holds generate, adopt, discard and remove calls in order; lookups are not logged.
  std::vector<std::string> log;
  // fail_generate stops both kinds of generation, fail_generate_permanent only that of lasting
  // keys.
  bool fail_generate = false, fail_generate_permanent = false, fail_adopt = false, fail_sign = false;
  // Counts up on successful generation only, so a failed attempt uses no number.
  int next = 1;

  Result<std::shared_ptr<EnclaveKeyRef>> generate(std::string_view name, EnclaveAccess access,
                                                  bool permanent) override {
    // Logged before the failure check, so failed attempts count too. The access is written as its
    // number, which makes UserPresence read as 2.
    log.push_back("generate " + std::string(name) + " " + std::to_string(static_cast<int>(access)) +
                  (permanent ? " permanent" : ""));
    if (fail_generate || (permanent && fail_generate_permanent)) {
      return fail(Error::enclave_unavailable("Key generation failed (code -25293)"));
    }
    auto key = std::make_shared<Key>(next++);
    // Fixed when the key is made; changing fail_sign later does not affect keys that exist
    // already.
    key->refuse_sign = fail_sign;
    return key;
  }
  Result<void> adopt(EnclaveKeyRef& key, std::string_view name) override {
    log.push_back("adopt " + std::string(name));
    if (fail_adopt) return fail(Error::enclave_unavailable("this build of Telvar is not entitled to keep Secure Enclave keys"));
    // Overwrites an earlier id under the same name, so replacing needs no remove first. A failed
    // adopt returns above and leaves the old entry.
    named[std::string(name)] = dynamic_cast<Key&>(key).id;
    return {};
  }
  void discard(EnclaveKeyRef&) override { log.push_back("discard"); }
  Result<std::optional<std::shared_ptr<EnclaveKeyRef>>> find(std::string_view name,
                                                             const std::optional<LAContext>&) override {
    auto it = named.find(std::string(name));
    // An absent name is a success holding nothing, which callers must tell apart from a failed
    // lookup.
    if (it == named.end()) return std::optional<std::shared_ptr<EnclaveKeyRef>>{};
    return std::optional<std::shared_ptr<EnclaveKeyRef>>(std::make_shared<Key>(it->second));
  }
  Result<void> remove(std::string_view name) override {
    log.push_back("remove " + std::string(name));
    named.erase(std::string(name));
    return {};
  }
};

// Answers at once with the set reply and counts the requests, so a test can tell whether the owner
// was asked at all.
class ScriptedVerifier final : public OwnerVerifier {
 public:
  AuthReply reply{true, 0};
  int asked = 0;
  bool contexts_available() override { return true; }
  bool can_evaluate(LAContext&, Policy) override { return true; }
  void evaluate(LAContext&, Policy, std::string_view, ReplySender sender) override {
    ++asked;
    sender.send(reply);
  }
  bool auth_views_available() override { return false; }
  std::unique_ptr<AuthView> make_auth_view(LAContext&) override { return nullptr; }
};

Bytes pub_of(const EnclaveKey& key) {
  auto pub = key.public_key_sec1();
  EXPECT_TRUE(pub);
  // Empty bytes after a failure let the test carry on without reading a value that is not there;
  // the expectation has already marked it failed.
  return pub ? *pub : Bytes{};
}

}  // namespace

// Runs on whatever backend is in place at the start, so it depends on the other tests restoring
// theirs. Making a key fails, while finding and deleting succeed with nothing to do.
TEST(DefaultEnclave, HasNoKeysAndMakesNone) {
  const auto caps = platform::capabilities();
  EXPECT_FALSE(caps.can_make);
  EXPECT_FALSE(caps.can_keep);
  auto made = EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::EnclaveUnavailable);
  EXPECT_EQ(made.error().text(), "This Mac's Secure Enclave is not available to Telvar: this computer has no Secure Enclave");
  auto found = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(EnclaveKey::delete_key("com.telvar.vault.d1.sign"));
}

class ScriptedEnclaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<ScriptedStore>();
    old = set_enclave_backend(store);
  }
  void TearDown() override { set_enclave_backend(old); }
  std::shared_ptr<ScriptedStore> store;
  std::shared_ptr<EnclaveBackend> old;
};

TEST_F(ScriptedEnclaveTest, CreateMakesTheNewKeyBeforeReplacing) {
  ASSERT_TRUE(EnclaveKey::create("k", EnclaveAccess::UserPresence));
  // The new key is complete before it takes the name, and no remove comes in between, so there is
  // no moment without a key.
  EXPECT_EQ(store->log, (std::vector<std::string>{"generate k 2 permanent", "adopt k"}));
  EXPECT_EQ(store->named.at("k"), 1);
}

TEST_F(ScriptedEnclaveTest, FailedCreationKeepsTheOldKey) {
  ASSERT_TRUE(EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage));
  store->fail_generate = true;
  auto r = EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "This Mac's Secure Enclave is not available to Telvar: Key generation failed (code -25293)");
  store->fail_generate = false;
  // Now generation works and key 2 exists, but it cannot take the name; it must be discarded so
  // that it does not linger.
  store->fail_adopt = true;
  ASSERT_FALSE(EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage));
  EXPECT_EQ(store->log.back(), "discard");

  auto found = EnclaveKey::load_with("k");
  ASSERT_TRUE(found && *found);
  // Id 1 is the key from the first create, so neither failure touched it.
  EXPECT_EQ(pub_of(**found), Bytes{1});
  for (const auto& entry : store->log) EXPECT_NE(entry, "remove k");
}

TEST_F(ScriptedEnclaveTest, CapabilitiesProbe) {
  auto caps = platform::capabilities();
  EXPECT_TRUE(caps.can_make);
  EXPECT_TRUE(caps.can_keep);
  // The probe makes two keys: a temporary one that it also signs with, which decides can_make, and
  // a lasting one that it adopts and removes again, which decides can_keep.
  EXPECT_EQ(store->log, (std::vector<std::string>{"generate com.telvar.vault.probe 0",
                                                  "generate com.telvar.vault.probe.persist 0 permanent",
                                                  "adopt com.telvar.vault.probe.persist",
                                                  "remove com.telvar.vault.probe.persist"}));
  EXPECT_TRUE(store->named.empty());

  store->fail_adopt = true;  // a build that may not keep keys
  caps = platform::capabilities();
  EXPECT_TRUE(caps.can_make);
  EXPECT_FALSE(caps.can_keep);

  store->fail_adopt = false;
  // Only the lasting key fails now, so can_make stays true.
  store->fail_generate_permanent = true;
  caps = platform::capabilities();
  EXPECT_TRUE(caps.can_make);
  EXPECT_FALSE(caps.can_keep);

  // A key that is made but cannot be used counts as none.
  store->fail_generate_permanent = false;
  store->fail_sign = true;
  store->log.clear();
  caps = platform::capabilities();
  EXPECT_FALSE(caps.can_make);
  EXPECT_FALSE(caps.can_keep);
  // The probe stops at the first key: once that one cannot sign, no lasting key is tried.
  EXPECT_EQ(store->log.size(), 1u);

  store->fail_sign = false;
  store->fail_generate = true;
  store->log.clear();
  caps = platform::capabilities();
  EXPECT_FALSE(caps.can_make);
  EXPECT_FALSE(caps.can_keep);
  EXPECT_EQ(store->log.size(), 1u);
}

class SoftwareStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto suffix = vault_core::random::bytes(6);
    ASSERT_TRUE(suffix);
    // The random suffix, 12 hex digits, keeps runs at the same time out of each other's folder.
    // The folder is not created here.
    folder = fs::temp_directory_path() / ("vault-native-keys-" + vault_core::to_hex(suffix->view()));
    old = set_enclave_backend(backends::software_key_store(folder));
    verifier = std::make_shared<ScriptedVerifier>();
    old_verifier = set_owner_verifier(verifier);
  }
  void TearDown() override {
    set_enclave_backend(old);
    set_owner_verifier(old_verifier);
    fs::remove_all(folder);
  }
  std::size_t files() const {
    // The store may not have made its folder yet, and a directory iterator would throw on a
    // missing one.
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  fs::path folder;
  std::shared_ptr<EnclaveBackend> old;
  std::shared_ptr<ScriptedVerifier> verifier;
  std::shared_ptr<OwnerVerifier> old_verifier;
};

TEST_F(SoftwareStoreTest, SignsEncryptsAndFindsByName) {
  auto key = EnclaveKey::create("com.telvar.vault.d1.sign", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(key) << key.error().text();
  const Bytes pub = pub_of(*key);
  // An uncompressed P-256 point: the byte 0x04, then x and y of 32 bytes each.
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 0x04);

  auto sig = key->sign(as_bytes("revision"));
  ASSERT_TRUE(sig);
  auto parsed = vault_core::p256::parse_der(*sig);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(vault_core::p256::verify(pub, as_bytes("revision"), *parsed));
  // One letter differs, so a verify that ignored the message would be caught.
  EXPECT_FALSE(vault_core::p256::verify(pub, as_bytes("revisioN"), *parsed));

  auto again = EnclaveKey::load_with("com.telvar.vault.d1.sign");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(pub_of(**again), pub);
  // Encrypted by the loaded key and opened by the created one, which works only if the file gave
  // back the same private key.
  auto sealed = (*again)->encrypt(as_bytes("account unlock key"));
  ASSERT_TRUE(sealed);
  auto opened = key->decrypt(*sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(as_text(opened->view()), "account unlock key");
  // Signing and decrypting with a PrivateKeyUsage key must not prompt.
  EXPECT_EQ(verifier->asked, 0);

  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owning user may enter
  // the folder or read a key file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(folder)) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(files(), 1u);
}

TEST_F(SoftwareStoreTest, CreateReplacesTheOldKey) {
  auto first = EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage);
  auto second = EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(first && second);
  EXPECT_NE(pub_of(*first), pub_of(*second));
  auto found = EnclaveKey::load_with("k");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(pub_of(**found), pub_of(*second));
  // The replaced key leaves no file behind.
  EXPECT_EQ(files(), 1u);
}

TEST_F(SoftwareStoreTest, AbsentAndDeletedKeysAreNone) {
  auto never = EnclaveKey::load_with("never");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  // Deleting is idempotent: an absent key counts as deleted, both here and after the real delete
  // below.
  EXPECT_TRUE(EnclaveKey::delete_key("never"));
  ASSERT_TRUE(EnclaveKey::create("gone", EnclaveAccess::PrivateKeyUsage));
  ASSERT_TRUE(EnclaveKey::delete_key("gone"));
  auto gone = EnclaveKey::load_with("gone");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(EnclaveKey::delete_key("gone"));
}

TEST_F(SoftwareStoreTest, PresenceKeysAskTheOwner) {
  auto key = EnclaveKey::create("com.telvar.vault.d1.owner", EnclaveAccess::UserPresence);
  ASSERT_TRUE(key);
  auto sealed = key->encrypt(as_bytes("auk"));  // the public key needs no one
  ASSERT_TRUE(sealed);
  EXPECT_EQ(verifier->asked, 0);

  verifier->reply = {false, la_code::kUserCancel};
  // First request. A cancellation keeps its own error and is not wrapped in the text about the
  // Secure Enclave, unlike the refusal that follows.
  auto cancelled = key->decrypt(*sealed);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Touch ID was cancelled or failed.");

  verifier->reply = {false, la_code::kAuthenticationFailed};
  auto refused = key->decrypt(*sealed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "This Mac's Secure Enclave is not available to Telvar: decrypting: macOS could not confirm it is you "
            "(LocalAuthentication error -1)");
  // The reply is still a refusal, so signing fails as well. With the two decrypts that makes three
  // requests: one approval serves one use and is not remembered.
  auto unsigned_ = key->sign(as_bytes("m"));
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(verifier->asked, 3);

  verifier->reply = {true, 0};
  auto opened = key->decrypt(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(verifier->asked, 4);

  // A context that already verified the owner is used without asking again.
  auto context = platform::verify_owner("unlock your vault");
  ASSERT_TRUE(context);
  EXPECT_EQ(verifier->asked, 5);
  auto loaded = EnclaveKey::load_with("com.telvar.vault.d1.owner", *context);
  ASSERT_TRUE(loaded && *loaded);
  // The verifier would now refuse, so a successful decrypt can only come from the context given at
  // loading.
  verifier->reply = {false, la_code::kUserCancel};
  auto with_context = (*loaded)->decrypt(*sealed);
  ASSERT_TRUE(with_context);
  EXPECT_EQ(as_text(with_context->view()), "auk");
  EXPECT_EQ(verifier->asked, 5);

  // An invalidated context no longer counts.
  context->invalidate();
  // Invalidating the caller's context reaches the one the loaded key holds. The key then asks
  // again, the sixth request, and gets the cancellation set above.
  EXPECT_FALSE((*loaded)->decrypt(*sealed));
  EXPECT_EQ(verifier->asked, 6);
}

TEST_F(SoftwareStoreTest, AlteredCiphertextFails) {
  auto key = EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(key);
  auto sealed = key->encrypt(as_bytes("secret"));
  ASSERT_TRUE(sealed);
  // One bit is flipped near the start, further in and in the last byte, so a check covering only
  // part of the ciphertext would let one of them through.
  for (std::size_t at : {std::size_t{1}, std::size_t{70}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 1;
    auto r = key->decrypt(bad);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().kind(), ErrorKind::EnclaveUnavailable);
  }
  // Ten bytes of value 4, too short to be a ciphertext; the length must be checked before the
  // parts are read.
  auto short_ = key->decrypt(Bytes(10, 4));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().text(), "This Mac's Secure Enclave is not available to Telvar: decrypting: the ciphertext is malformed");
  auto other = EnclaveKey::create("other", EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(other);
  // The unaltered ciphertext opens only with the key it was made for.
  EXPECT_FALSE(other->decrypt(*sealed));
}

TEST_F(SoftwareStoreTest, ProbeLeavesNothingBehind) {
  const auto caps = platform::capabilities();
  EXPECT_TRUE(caps.can_make);
  EXPECT_TRUE(caps.can_keep);
  // The probe's lasting key does reach this store, so its file must be gone again afterwards.
  EXPECT_EQ(files(), 0u);
}

TEST_F(SoftwareStoreTest, DamagedFileIsAnError) {
  ASSERT_TRUE(EnclaveKey::create("k", EnclaveAccess::PrivateKeyUsage));
  // Cuts the one key file to 5 bytes, so it exists but cannot hold a whole key.
  for (const auto& entry : fs::directory_iterator(folder)) fs::resize_file(entry.path(), 5);
  auto r = EnclaveKey::load_with("k");
  // Must be an error and not an empty result: a caller that took damage for absence might make a
  // new key over the old one.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "This Mac's Secure Enclave is not available to Telvar: looking up the key: the key file is damaged");
}

}  // namespace enclave_test
