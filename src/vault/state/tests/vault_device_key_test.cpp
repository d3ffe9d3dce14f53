// The device signing key: software keys sealed under the unlock key, platform
// keys when the key store may keep them, the fallback and owner unlock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vault/state/device_key.hpp"
#include "vault/state/log.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/b64.hpp"
#include "vault_native/backends.hpp"

namespace vault_device_key_test {

namespace {

using namespace vault;
namespace fs = std::filesystem;
using vault_core::Bytes;

// The unlock key the tests share, 32 equal bytes; OpeningFailures uses another fill byte to get a
// key that does not fit.
const vault_core::SecureBytes kAuk(32, 0x42);

// Fills in just what opening a device key needs. The defaults are the ids the tests create keys
// with, so passing another device or account changes one input at a time.
records::DeviceFile file_with(const records::KeyForm& form, std::string device = "de-1",
                              std::string account = "acct-1") {
  records::DeviceFile f;
  f.deviceId = std::move(device);
  f.account.accountId = std::move(account);
  f.key = form;
  return f;
}

// Takes the public key noted when the key was made, so a key opened later is shown to be the same
// pair and not merely one that can sign. A failed assertion leaves this helper only, not the
// calling test.
void expect_signs_for(state::OpenedDeviceKey& key, const Bytes& public_key) {
  Bytes msg = {1, 2, 3};
  auto sig = key.sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(vault_core::device::verify_device_sig(public_key, msg, *sig));
}

// The key backend, its capabilities and the log sink are process-wide, so the fixture puts them
// back after each test. Tests choose their backend through use_backend before they touch a key.
class DeviceKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folder. A
    // leftover folder of the same name is removed first.
    dir_ = fs::temp_directory_path() / ("device-key-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The sink holds a pointer to this fixture, so TearDown has to put the old one back before the
    // fixture is destroyed.
    old_sink_ = state::set_log_sink([this](std::string_view l) { logs_.emplace_back(l); });
  }
  void TearDown() override {
    vault_native::set_enclave_backend(vault_native::backends::no_enclave());
    state::reset_enclave_capabilities();
    state::set_log_sink(std::move(old_sink_));
    fs::remove_all(dir_);
  }
  // The capabilities are reset after the swap, so that nothing learned from the former backend
  // carries over into the test.
  void use_backend(std::shared_ptr<vault_native::EnclaveBackend> b) {
    vault_native::set_enclave_backend(std::move(b));
    state::reset_enclave_capabilities();
  }

  fs::path dir_;
  std::vector<std::string> logs_;
  state::LogSink old_sink_;
};

TEST_F(DeviceKeyTest, SoftwareKeySealsAndOpens) {
  use_backend(vault_native::backends::no_enclave());
  auto made = state::create_device_key("de-1", kAuk.view(), "acct-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(logs_.empty());  // no platform key was tried
  ASSERT_EQ(made->form.kind, records::KeyForm::Kind::Software);
  auto sealed = vault_core::b64::decode(made->form.sealed);
  ASSERT_TRUE(sealed);
  // 24 bytes of nonce, 32 of key scalar and 16 of authentication tag make 72.
  EXPECT_EQ(sealed->size(), 72u);
  // Sealed exactly under the subkey with the canonical associated data.
  auto sub = vault_core::account::auk_subkey(kAuk.view(), vault_core::as_bytes("acct-1"), "device-key");
  // Opening by hand pins the stored format. The subkey comes from the unlock key, the account id
  // and the label device-key, and the associated data from the device id; changing any of these
  // would leave keys already stored unreadable.
  EXPECT_TRUE(vault_core::aead::open(sub.view(), *sealed, state::device_key_associated_data("de-1")));
  EXPECT_EQ(made->key.device_id(), "de-1");
  expect_signs_for(made->key, made->publicKey);

  // The second half goes through the stored form alone, so the signature shows that sealing and
  // opening give back the same key.
  auto opened = state::open_device_key(file_with(made->form), kAuk.view());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_software());
  expect_signs_for(*opened, made->publicKey);
}

TEST_F(DeviceKeyTest, OpeningFailures) {
  use_backend(vault_native::backends::no_enclave());
  auto made = state::create_device_key("de-1", kAuk.view(), "acct-1");
  ASSERT_TRUE(made);
  const std::string cannot = "This Mac's device key could not be opened.";
  // Declared outside the table because a case keeps a view of the key, which must still exist when
  // the loop runs.
  vault_core::SecureBytes other_auk(32, 0x43);
  struct Case {
    const char* name;
    records::DeviceFile file;
    vault_core::ByteView auk;
    std::string error;
  };
  // A different account or unlock key yields another subkey, and a different device id other
  // associated data, so these share one error text. 39 bytes is one less than the 24 of the nonce
  // and 16 of the tag. Text that is not base64 fails earlier, with the decoder's message.
  std::vector<Case> cases = {
      {"other account id", file_with(made->form, "de-1", "acct-2"), kAuk.view(), cannot},
      {"other device id", file_with(made->form, "de-2"), kAuk.view(), cannot},
      {"other unlock key", file_with(made->form), other_auk.view(), cannot},
      {"39 bytes", file_with({records::KeyForm::Kind::Software, vault_core::b64::encode(Bytes(39, 1))}), kAuk.view(),
       cannot},
      {"not base64", file_with({records::KeyForm::Kind::Software, "%%%"}), kAuk.view(),
       "Invalid vault data: bad base64"},
  };
  for (auto& c : cases) {
    auto r = state::open_device_key(c.file, c.auk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A sealed scalar that is no valid key is the library's text.
  auto sub = vault_core::account::auk_subkey(kAuk.view(), vault_core::as_bytes("acct-1"), "device-key");
  // Zero is not a valid private scalar. It is sealed with the right subkey and associated data, so
  // decryption succeeds and the failure comes from the later step that builds the key.
  Bytes zero_scalar(32, 0);
  Bytes nonce(24, 9);
  // The result goes straight into the key form, so the sealed bytes must already carry the nonce
  // in the layout that opening expects.
  Bytes sealed = vault_core::aead::seal_with_nonce(sub.view(), nonce, zero_scalar, state::device_key_associated_data("de-1"));
  auto r = state::open_device_key(file_with({records::KeyForm::Kind::Software, vault_core::b64::encode(sealed)}), kAuk.view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid vault data: bad device key");
}

TEST_F(DeviceKeyTest, OwnerUnlockNeedsAKeyStoreThatKeepsKeys) {
  use_backend(vault_native::backends::no_enclave());
  records::DeviceFile f = file_with({});
  auto r = state::enable_owner_unlock(f, kAuk.view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Owner unlock needs Telvar Vault's key service, which is not installed on this computer yet. Install it "
            "with scripts/install-key-service.sh (after building the app), then turn owner unlock on; until then, "
            "unlock with your recovery phrase.");
  // A refused request must leave the record as it was: no owner-sealed value, and the password
  // still the way to unlock.
  EXPECT_FALSE(f.touchId);
  EXPECT_EQ(f.unlock, records::UnlockMode::Password);
}

TEST_F(DeviceKeyTest, SoftwareDeviceKeyEvenWhenTheStoreKeepsKeys) {
  auto store = vault_native::backends::software_key_store(dir_);
  use_backend(store);
  // Checked first, because without a store that keeps keys the software result below would show
  // nothing.
  ASSERT_TRUE(state::enclave_can_keep());
  auto made = state::create_device_key("de-1", kAuk.view(), "acct-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->form.kind, records::KeyForm::Kind::Software);
  EXPECT_TRUE(made->key.is_software());
  // The lookup has two layers: the outer result says whether the store could be asked, the inner
  // optional whether it holds a key of that name.
  auto none = vault_native::EnclaveKey::load_with(state::device_sign_key_name("de-1"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A platform signing key made by an earlier version keeps working.
  auto platform = vault_native::EnclaveKey::create(state::device_sign_key_name("de-1"),
                                                   vault_native::EnclaveAccess::PrivateKeyUsage);
  ASSERT_TRUE(platform);
  auto platform_pub = platform->public_key_sec1();
  ASSERT_TRUE(platform_pub);
  // An enclave form carries no sealed bytes; the key is found in the store by a name made from the
  // device id.
  const records::KeyForm enclave_form{records::KeyForm::Kind::Enclave, {}};
  auto opened = state::open_device_key(file_with(enclave_form), kAuk.view());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->is_software());
  expect_signs_for(*opened, *platform_pub);
  made->form = enclave_form;

  // The store holds no key for de-9. Opening then reports it missing and does not make a new one,
  // whose public key would not be the one on record.
  auto missing = state::open_device_key(file_with(made->form, "de-9"), kAuk.view());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "This Mac's device key is missing from the Secure Enclave. Forget this Mac and set it up again.");

  // Owner unlock: twice, each time with a freshly made owner key; the older key goes.
  ASSERT_TRUE(vault_native::EnclaveKey::create(state::older_unlock_key_name("de-1"), vault_native::EnclaveAccess::UserPresence));
  records::DeviceFile f = file_with(made->form);
  ASSERT_TRUE(state::enable_owner_unlock(f, kAuk.view()));
  ASSERT_TRUE(f.touchId);
  EXPECT_EQ(f.unlock, records::UnlockMode::Owner);
  // A copy, since enabling owner unlock again overwrites the field.
  std::string first = *f.touchId;
  auto first_key = vault_native::EnclaveKey::load_with(state::owner_unlock_key_name("de-1"));
  // Both layers have to hold: the lookup worked and a key was found.
  ASSERT_TRUE(first_key && *first_key);
  ASSERT_TRUE(state::enable_owner_unlock(f, kAuk.view()));
  EXPECT_NE(*f.touchId, first);
  auto second_key = vault_native::EnclaveKey::load_with(state::owner_unlock_key_name("de-1"));
  ASSERT_TRUE(second_key && *second_key);
  // The first handle was taken before the second call. Differing public keys show that a new owner
  // key was made, not just a new value sealed under the old one.
  EXPECT_NE((*first_key)->public_key_sec1(), (*second_key)->public_key_sec1());
  auto older = vault_native::EnclaveKey::load_with(state::older_unlock_key_name("de-1"));
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
}

// Keeps keys, but refuses to make device signing keys.
class RefusingStore : public vault_native::EnclaveBackend {
 public:
  // Wraps a working store and forwards to it, so that refusing signing keys is the one difference.
  explicit RefusingStore(std::shared_ptr<vault_native::EnclaveBackend> inner) : inner_(std::move(inner)) {}
  vault_native::Result<std::shared_ptr<vault_native::EnclaveKeyRef>> generate(std::string_view name,
                                                                              vault_native::EnclaveAccess access,
                                                                              bool permanent) override {
    // Device signing key names end in .sign; other names still reach the inner store, which lets
    // the store count as one that keeps keys.
    if (name.ends_with(".sign")) return vault_native::fail(vault_native::Error::failed("the key store is full"));
    return inner_->generate(name, access, permanent);
  }
  vault_native::Result<void> adopt(vault_native::EnclaveKeyRef& key, std::string_view name) override {
    return inner_->adopt(key, name);
  }
  void discard(vault_native::EnclaveKeyRef& key) override { inner_->discard(key); }
  vault_native::Result<std::optional<std::shared_ptr<vault_native::EnclaveKeyRef>>> find(
      std::string_view name, const std::optional<vault_native::LAContext>& context) override {
    return inner_->find(name, context);
  }
  vault_native::Result<void> remove(std::string_view name) override { return inner_->remove(name); }

 private:
  std::shared_ptr<vault_native::EnclaveBackend> inner_;
};

TEST_F(DeviceKeyTest, DeviceKeyNeverAsksTheKeyStore) {
  use_backend(std::make_shared<RefusingStore>(vault_native::backends::software_key_store(dir_)));
  ASSERT_TRUE(state::enclave_can_keep());
  auto made = state::create_device_key("de-1", kAuk.view(), "acct-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->form.kind, records::KeyForm::Kind::Software);
  // The software form alone could also follow from a refused attempt; the empty log, together with
  // it, speaks for no attempt having been made.
  EXPECT_TRUE(logs_.empty());
  auto opened = state::open_device_key(file_with(made->form), kAuk.view());
  ASSERT_TRUE(opened);
  expect_signs_for(*opened, made->publicKey);
}

}  // namespace

}  // namespace vault_device_key_test
