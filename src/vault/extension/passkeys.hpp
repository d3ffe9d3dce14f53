#pragma once
// The passkey companion's socket: where it lives, the peer check, the
// one-line request and reply, and the passkey operations behind it (sign in
// with a stored passkey, store a new one) with the owner's confirmation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/records/relay.hpp"
#include "vault/state/state.hpp"
#include "vault/state/window.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/item.hpp"
#include "vault_core/webauthn.hpp"
#include "vault_native/peer.hpp"

namespace vault::extension {

inline constexpr std::string_view kCompanionName = "telvar-vault-credentials";
inline constexpr std::string_view kDefaultAppGroup = "QPZ5061K47.com.telvar.vault.shared";
inline constexpr std::string_view kPasskeyRefused = "Only Telvar Vault's AutoFill extension may ask for passkeys.";
inline constexpr std::string_view kBadRequest = "bad request";
inline constexpr std::size_t kPasskeyLineLimit = 65536;

// The running executable's path; none when it cannot be read.
std::optional<std::filesystem::path> app_executable();
// The companion program beside the executable.
std::filesystem::path companion_path(const std::filesystem::path& executable);
// Whether the companion sits beside the executable (any kind of entry counts).
bool autofill_extension_present(const std::optional<std::filesystem::path>& executable);

// {socket folder}/{group}/passkeys.sock, the group from TELVAR_VAULT_APP_GROUP
// when that is valid text (a group holding "/" or being ".." is refused);
// none when no socket folder can be named.
std::expected<std::optional<std::filesystem::path>, std::string> passkey_socket_path();

struct PasskeySocketOptions {
  // The app's executable; none reads the running one.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds receiveTimeout = std::chrono::seconds(10);
};

// Connections served at once; a further one waits to be accepted.
inline constexpr std::size_t kPasskeyConnections = 4;

// The listening socket and its accept thread; up to kPasskeyConnections
// connections are served at once, each on a thread of its own, so a silent
// one holds no other. The peer is checked when it connects and again right
// before its request is carried out. Dropping it stops the threads (the app
// keeps it for its whole life).
class PasskeyListener {
 public:
  // None when the companion is absent, no folder can be named, or listening
  // failed (then "[vault] passkeys: could not listen on {}: {}" is logged).
  static std::unique_ptr<PasskeyListener> start(state::AppHandle* app, PasskeySocketOptions options = {});
  ~PasskeyListener();
  PasskeyListener(const PasskeyListener&) = delete;
  PasskeyListener& operator=(const PasskeyListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  PasskeyListener() = default;
  void accept_loop();
  void serve(int connection);

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  state::AppHandle* app_ = nullptr;
  std::string requirement_;
  std::chrono::milliseconds timeout_{};
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable slot_free_;
  std::vector<int> open_;  // connections being served
  std::vector<Worker> workers_;
  bool stopping_ = false;
};

// Called once at start: serves the socket for the life of the process.
void start_passkeys_listener(state::AppHandle& app);
// Registers the listener as the first background thread and the identity
// refresh as a step after every unlock.
void register_passkey_socket();

// The reply to one accepted connection (peer already checked when it
// connected); with a requirement, the peer is checked again once its request
// is read, before it is carried out.
Json handle_passkey_request(state::AppHandle* app, int connection, std::chrono::milliseconds receive_timeout,
                            std::string_view requirement = {});
// The reply to one request line (newline included).
Json passkey_reply_for_line(state::AppHandle* app, std::string_view line);

// Republishes the identities of all stored passkeys (on a short-lived thread).
void sync_passkey_identities();

// The owner confirms: unlocked, through the owner verifier with the reason;
// locked, by the system-prompt unlock of the vault, its prompt naming the
// reason ("unlock your vault to {reason}").
std::expected<void, std::string> ensure_owner_present(state::AppHandle* app, std::string_view reason);
std::expected<Json, std::string> passkey_assert(state::AppHandle* app, const records::Request& request);
std::expected<Json, std::string> passkey_register(state::AppHandle* app, const records::Request& request);

// One stored passkey with where it lives and its item's fields.
struct PasskeyRow {
  std::string vault;
  std::string item;
  vault_core::webauthn::Passkey passkey;
  std::vector<std::tuple<std::string, std::string, vault_core::item::FieldKind>> fields;
};

std::vector<PasskeyRow> collect_passkeys(const state::UnlockedVault& v);
std::vector<std::tuple<std::string, std::string, vault_core::item::FieldKind>> item_field_list(
    const vault_core::item::Item& item);
inline constexpr std::string_view kBadCredentialId = "bad credential id";
inline constexpr std::string_view kBadRpId = "bad relying party id";

// Each text trimmed, trailing "=" dropped, decoded as base64url or standard
// base64; "bad credential id" when any of them does not decode to an id.
std::expected<std::vector<vault_core::Bytes>, std::string> decode_credential_ids(
    const std::vector<std::string>& texts);
// A relying party id is a host name in lower case: labels of letters, digits
// and inner "-", joined by ".". Checked before it is shown in any prompt.
bool valid_rp_id(std::string_view rp_id);

// The bodies; each takes the vault-state lock and stamps.
std::expected<bool, std::string> has_listed_passkey(const std::vector<vault_core::Bytes>& ids);
std::expected<std::vector<std::string>, std::string> save_passkey_item(const records::Request& request,
                                                                       const vault_core::webauthn::Passkey& passkey);
std::expected<Json, std::string> sign_passkey_assertion(const records::Request& request,
                                                        const std::vector<vault_core::Bytes>& ids,
                                                        vault_core::ByteView client_data_hash);
std::expected<std::vector<vault_native::PasskeyIdentity>, std::string> collect_passkey_identities();

// The rpId with every leading "www." removed.
std::string_view strip_www(std::string_view rp_id);

}  // namespace vault::extension
