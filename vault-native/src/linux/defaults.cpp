#include "vault_native/backends.hpp"

#include <atomic>

namespace vault_native::backends {

namespace {

// No hardware key store: nothing can be made, nothing is found.
class NoEnclave final : public EnclaveBackend {
 public:
  Result<std::shared_ptr<EnclaveKeyRef>> generate(std::string_view, EnclaveAccess, bool) override {
    return fail(Error::enclave_unavailable("this computer has no Secure Enclave"));
  }
  Result<void> adopt(EnclaveKeyRef&, std::string_view) override {
    return fail(Error::enclave_unavailable("this computer has no Secure Enclave"));
  }
  void discard(EnclaveKeyRef&) override {}
  Result<std::optional<std::shared_ptr<EnclaveKeyRef>>> find(std::string_view,
                                                             const std::optional<LAContext>&) override {
    // An empty optional inside a successful Result: the lookup worked and there is no such key.
    return std::optional<std::shared_ptr<EnclaveKeyRef>>{};
  }
  Result<void> remove(std::string_view) override { return {}; }
};

// Used when no X display can be reached: the clipboard takes nothing.
class NoPasteboard final : public Pasteboard {
 public:
  // The count still moves on a clear, so a caller comparing change_count() before and after sees a
  // change.
  void clear_contents() override { ++count_; }
  bool set_string(std::string_view, std::string_view) override { return false; }
  std::optional<vault_core::SecureString> string_for_type(std::string_view) override { return std::nullopt; }
  std::int64_t change_count() override { return count_; }

 private:
  std::atomic<std::int64_t> count_{0};
};

}  // namespace

std::shared_ptr<EnclaveBackend> no_enclave() { return std::make_shared<NoEnclave>(); }
std::shared_ptr<KeychainBackend> system_keychain() { return secret_service_keychain(); }
std::shared_ptr<OwnerVerifier> system_owner_verifier() { return polkit_bus_verifier(); }
std::shared_ptr<Workspace> system_workspace() { return x11_workspace(); }

std::shared_ptr<Pasteboard> system_pasteboard() {
  // x11_pasteboard() may give null; the fallback keeps this function from passing null on.
  if (auto pb = x11_pasteboard()) return pb;
  return std::make_shared<NoPasteboard>();
}

}  // namespace vault_native::backends
