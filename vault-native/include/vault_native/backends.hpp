#pragma once
// The Linux back ends of the native services, and the software key store that
// tests select by injection.
#include <filesystem>
#include <memory>
#include <string>

#include "vault_native/auth.hpp"
#include "vault_native/clipboard.hpp"
#include "vault_native/enclave.hpp"
#include "vault_native/keychain.hpp"

namespace vault_native::backends {

// The defaults used until something else is set.
std::shared_ptr<KeychainBackend> system_keychain();
std::shared_ptr<OwnerVerifier> system_owner_verifier();
std::shared_ptr<Pasteboard> system_pasteboard();
std::shared_ptr<Workspace> system_workspace();
std::shared_ptr<EnclaveBackend> no_enclave();

// Secret Service items on the session bus, attributes service and account.
std::shared_ptr<KeychainBackend> secret_service_keychain();

// The polkit action owner verification asks for.
inline constexpr std::string_view kOwnerAction = "com.telvar.vault.verify-owner";
// polkit through `pkcheck` (the program path given); no embedded view.
std::shared_ptr<OwnerVerifier> polkit_verifier(std::string pkcheck = "/usr/bin/pkcheck",
                                               std::string action = std::string(kOwnerAction));

// The CLIPBOARD selection of an X display (empty name: $DISPLAY), served from a
// thread of its own. Null when the display cannot be opened.
std::shared_ptr<Pasteboard> x11_pasteboard(const std::string& display = {});
// Front window and window list from EWMH, keystrokes through XTest.
std::shared_ptr<Workspace> x11_workspace(const std::string& display = {});

// P-256 keys in 0600 files of `folder` (made 0700 when missing), one file per
// name. Keys of access 1 or 2 are used only after the owner verifier confirms
// the person, or with a context that already did. Never chosen by default: a
// key in a plain file must not pass for a hardware key.
std::shared_ptr<EnclaveBackend> software_key_store(std::filesystem::path folder);

}  // namespace vault_native::backends
