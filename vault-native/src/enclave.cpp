/*
 * Creates, finds and deletes named enclave keys through a replaceable backend, and tests what that
 * backend can really do. Calls go to whichever backend is in the slot, with backends::no_enclave
 * supplying the default. The capability probe walks the same generate and adopt steps as key
 * creation, but on throwaway keys.
 */
#include "vault_native/enclave.hpp"

#include "backend_slot.hpp"
#include "vault_native/backends.hpp"

namespace vault_native {

namespace {

BackendSlot<EnclaveBackend>& enclave_slot() {
  static BackendSlot<EnclaveBackend> slot(backends::no_enclave);
  return slot;
}

constexpr std::string_view kProbe = "com.telvar.vault.probe";
constexpr std::string_view kProbePersist = "com.telvar.vault.probe.persist";

}  // namespace

std::shared_ptr<EnclaveBackend> set_enclave_backend(std::shared_ptr<EnclaveBackend> backend) {
  return enclave_slot().set(std::move(backend));
}

std::shared_ptr<EnclaveBackend> enclave_backend() { return enclave_slot().get(); }

// Generates first, then adopts under the name; if adopting fails, the new key is discarded and the
// adopt error returned.
Result<EnclaveKey> EnclaveKey::create(std::string_view name, EnclaveAccess access) {
  auto backend = enclave_backend();
  auto made = backend->generate(name, access, true);
  if (!made) return fail(made.error());
  if (auto adopted = backend->adopt(**made, name); !adopted) {
    backend->discard(**made);
    return fail(adopted.error());
  }
  return EnclaveKey(std::move(*made));
}

Result<std::optional<EnclaveKey>> EnclaveKey::load_with(std::string_view name,
                                                        const std::optional<LAContext>& context) {
  auto found = enclave_backend()->find(name, context);
  if (!found) return fail(found.error());
  // A missing key is a success with an empty optional; errors are kept for a lookup that failed.
  if (!*found) return std::optional<EnclaveKey>{};
  return std::optional<EnclaveKey>(EnclaveKey(std::move(**found)));
}

Result<void> EnclaveKey::delete_key(std::string_view name) { return enclave_backend()->remove(name); }

namespace platform {

// Reports whether a key can be made and used, whether one can be kept, and the error text when the
// first fails.
Capabilities capabilities() {
  auto backend = enclave_backend();
  auto probe = backend->generate(kProbe, EnclaveAccess::PrivateKeyUsage, false);
  if (!probe) return {false, false, probe.error().text()};
  // A key that cannot be used is no key.
  if (auto signed_ = (*probe)->sign(vault_core::as_bytes(kProbe)); !signed_) return {false, false, signed_.error().text()};
  probe->reset();
  // Failing to keep a key is no error: the result is then true, false and an empty text.
  bool kept = false;
  if (auto persist = backend->generate(kProbePersist, EnclaveAccess::PrivateKeyUsage, true)) {
    if (backend->adopt(**persist, kProbePersist)) {
      kept = true;
    } else {
      backend->discard(**persist);
    }
  }
  (void)backend->remove(kProbePersist);
  return {true, kept, {}};
}

}  // namespace platform
}  // namespace vault_native
