#pragma once
// Hardware-held P-256 keys found by name, and the probe that tells whether
// such keys can be made and kept.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "vault_core/bytes.hpp"
#include "vault_core/secure.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/error.hpp"

namespace vault_native {

// Who may use a new private key.
enum class EnclaveAccess : std::uint8_t {
  PrivateKeyUsage = 0,      // works without asking the person
  BiometryCurrentSet = 1,   // each use needs Touch ID with the fingers enrolled now
  UserPresence = 2,         // each use needs Touch ID or the login password
};

// The access-control flags of each choice.
constexpr std::uint32_t access_control_flags(EnclaveAccess access) {
  switch (access) {
    case EnclaveAccess::PrivateKeyUsage: return 0x40000000u;
    case EnclaveAccess::BiometryCurrentSet: return 0x40000008u;
    case EnclaveAccess::UserPresence: return 0x40000001u;
  }
  return 0x40000000u;
}

// One private key held by the platform.
class EnclaveKeyRef {
 public:
  virtual ~EnclaveKeyRef() = default;
  virtual Result<vault_core::Bytes> public_key_sec1() = 0;
  virtual Result<vault_core::Bytes> sign(vault_core::ByteView message) = 0;
  virtual Result<vault_core::Bytes> encrypt(vault_core::ByteView plaintext) = 0;
  virtual Result<vault_core::SecureBytes> decrypt(vault_core::ByteView ciphertext) = 0;
};

// The platform's key store. Errors it answers are complete native errors.
class EnclaveBackend {
 public:
  virtual ~EnclaveBackend() = default;
  // Makes a new key that no lookup finds yet; a permanent one is stored and
  // gets its name from adopt().
  virtual Result<std::shared_ptr<EnclaveKeyRef>> generate(std::string_view name, EnclaveAccess access,
                                                          bool permanent) = 0;
  // Makes `key` the one key of `name`, replacing older keys of that name in one step.
  virtual Result<void> adopt(EnclaveKeyRef& key, std::string_view name) = 0;
  // Drops a generated key that was never adopted.
  virtual void discard(EnclaveKeyRef& key) = 0;
  virtual Result<std::optional<std::shared_ptr<EnclaveKeyRef>>> find(std::string_view name,
                                                                      const std::optional<LAContext>& context) = 0;
  // Deletes every key of `name`; an absent key is success.
  virtual Result<void> remove(std::string_view name) = 0;
  // Whether the store itself has the person confirm each use of a key that
  // needs them (so the caller need not ask first).
  virtual bool verifies_owner() const { return false; }
};

// Replaces the process-wide key store; answers the old one. The default has
// no keys and makes none; other stores are used only when set here.
std::shared_ptr<EnclaveBackend> set_enclave_backend(std::shared_ptr<EnclaveBackend> backend);
std::shared_ptr<EnclaveBackend> enclave_backend();

class EnclaveKey {
 public:
  // Makes a new permanent key; only once it exists does it replace an older
  // key of that name, so a failed creation keeps the old key.
  static Result<EnclaveKey> create(std::string_view name, EnclaveAccess access);
  static Result<std::optional<EnclaveKey>> load_with(std::string_view name,
                                                     const std::optional<LAContext>& context = std::nullopt);
  // Deletes every key of that name; an absent key is success.
  static Result<void> delete_key(std::string_view name);

  Result<vault_core::Bytes> public_key_sec1() const { return ref_->public_key_sec1(); }
  Result<vault_core::Bytes> sign(vault_core::ByteView message) const { return ref_->sign(message); }
  Result<vault_core::Bytes> encrypt(vault_core::ByteView plaintext) const { return ref_->encrypt(plaintext); }
  Result<vault_core::SecureBytes> decrypt(vault_core::ByteView ciphertext) const { return ref_->decrypt(ciphertext); }

  explicit EnclaveKey(std::shared_ptr<EnclaveKeyRef> ref) : ref_(std::move(ref)) {}

 private:
  std::shared_ptr<EnclaveKeyRef> ref_;
};

namespace platform {

struct Capabilities {
  bool can_make = false;
  bool can_keep = false;
  std::string why;  // when keys cannot be made: the back end's own words
};

// Probes with throw-away keys whether keys can be made (and used), and kept.
Capabilities capabilities();

}  // namespace platform
}  // namespace vault_native
