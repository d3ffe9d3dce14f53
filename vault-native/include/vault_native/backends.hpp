#pragma once
// The Linux back ends of the native services, and the software key store that
// tests select by injection.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
// The system bus's socket. The owner check never takes the bus from the
// environment: anyone can set that and answer in polkit's place.
inline constexpr std::string_view kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";
// How long an owner check waits for the person before it is cancelled.
inline constexpr std::chrono::milliseconds kOwnerCheckTimeout{std::chrono::minutes(2)};
// polkit's CheckAuthorization over D-Bus at `bus_address` for this process,
// one action per purpose of the reason, the person asked through their
// authentication agent; no embedded view. Tests pass a private bus.
std::shared_ptr<OwnerVerifier> polkit_bus_verifier(std::string bus_address = std::string(kSystemBusAddress),
                                                   std::chrono::milliseconds timeout = kOwnerCheckTimeout);
// A program answering owner checks with pkcheck's arguments and exit codes
// (0 confirmed, 1 refused, 2 nobody to ask, 3 dismissed); no embedded view.
// Test tools stand such a program in for the person.
std::shared_ptr<OwnerVerifier> program_verifier(std::string pkcheck, std::string action = std::string(kOwnerAction));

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

// The TPM 2.0 is reached through a TCTI configuration as tpm2-tss's loader
// takes it ("device:/dev/tpmrm0", "swtpm:host=127.0.0.1,port=2321").
inline constexpr std::string_view kDefaultTcti = "device:/dev/tpmrm0";
// $TELVAR_VAULT_TCTI when set and not empty, else kDefaultTcti.
std::string configured_tcti();
// Whether a TPM 2.0 answers on `tcti`; the error says why not.
Result<void> tpm_answers(const std::string& tcti);

// Writes a whole file that replaces `path` in one step (made 0600).
using KeyFileWriter = std::function<Result<void>(const std::filesystem::path& path, vault_core::ByteView bytes)>;

// P-256 keys made and used in the TPM on `tcti`; their TPM-encrypted blobs are
// kept in `folder`, one file per name, written through `write`. Keys of access
// 1 or 2 are used only after the owner verifier confirms the person, or with a
// context that already did. A key whose blob this TPM cannot load is not found.
std::shared_ptr<EnclaveBackend> tpm_key_store(std::string tcti, std::filesystem::path folder, KeyFileWriter write);
// The device signing keys an earlier version kept in the TPM on `tcti` (key
// files of `folder`), read as before: they work without the person. A key
// that needs the person is never found here, and no key is made.
std::shared_ptr<EnclaveBackend> tpm_signing_keys(std::string tcti, std::filesystem::path folder);
// Keys kept in the TPM by the project's key service (telvar-vault-keys) on
// the bus at `bus_address`, which has the person confirm every use of a key of
// access 1 or 2 through polkit and keeps the keys' authorization values where
// no process of the user can read them.
std::shared_ptr<EnclaveBackend> key_service_store(std::string bus_address = std::string(kSystemBusAddress));
// Whether the key service can be started on that bus.
bool key_service_present(const std::string& bus_address = std::string(kSystemBusAddress));

// Whether `folder` holds key files of the TPM store.
bool tpm_key_files_in(const std::filesystem::path& folder);
// Removes from `folder` the TPM store's key files of keys that need the person
// (their TPM authorization is empty, so any process of the user with the file
// could use them; the key service alone makes such keys); answers how many.
std::size_t remove_tpm_key_files(const std::filesystem::path& folder);

}  // namespace vault_native::backends
