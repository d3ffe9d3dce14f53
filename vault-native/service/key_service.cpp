// telvar-vault-keys: keeps the TPM keys of Telvar Vault that need the person
// (owner unlock) for every user of this computer, on the system bus.
//
//   telvar-vault-keys [--tcti CONF] [--state DIR] [--timeout-ms N] [--program PATH]...
//
// Runs as root (D-Bus activation). Each key is made in the TPM with a random
// authorization value; its blob and that value are kept in DIR/<uid>/ (root
// only), so no process of the user, with or without the TPM tools, can use the
// key. A key is used only by the installed app's programs (root-owned, found
// from the bus connection; --program PATH, repeatable, names them), and one
// of access 1 or 2 only after polkit has confirmed the caller's person
// (system-bus-name subject; the prompt names the program). A caller reaches
// only the keys of its own uid, at most kMaxKeys of them, and has at most
// kMaxPendingPerUser checks waiting; a check ends when its caller leaves the
// bus. Owner keys (access 2) only agree keys, the others only sign. Each
// request opens one TPM connection, one session and loads the key once.
//
// Interface com.telvar.vault.Keys1 at /com/telvar/vault/Keys:
//   Make(s name, y access) -> (ay public_key)   a new key; never over another
//   Rename(s from, s to)                         never over another
//   Find(s name) -> (b found, y access, ay public_key)
//   Sign(s name, ay digest) -> (ay r_s)          ECDSA over a SHA-256 digest
//   Ecdh(s name, ay point) -> (ay x)             the shared point's x
//   Delete(s name)
// Errors: com.telvar.vault.Keys1.Error.Cancelled (the person dismissed the
// check), ….Exists (Make or Rename onto a name in use), ….NotFound (Delete of
// no key) and ….Failed with a text to show.
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "linux/polkit_check.hpp"
#include "linux/tpm_common.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"
#include "vault_core/secure.hpp"

namespace {

using namespace vault_native::backends;
using namespace vault_native::backends::tpm;
using vault_core::Bytes;
using vault_core::ByteView;
namespace fs = std::filesystem;

constexpr const char* kBusName = "com.telvar.vault.Keys";
constexpr const char* kObjectPath = "/com/telvar/vault/Keys";
constexpr const char* kErrorFailed = "com.telvar.vault.Keys1.Error.Failed";
constexpr const char* kErrorCancelled = "com.telvar.vault.Keys1.Error.Cancelled";
constexpr const char* kErrorExists = "com.telvar.vault.Keys1.Error.Exists";
constexpr const char* kErrorNotFound = "com.telvar.vault.Keys1.Error.NotFound";
// Each use of an owner key unlocks the vault.
constexpr const char* kUseAction = "com.telvar.vault.unlock";
constexpr std::uint8_t kFileVersion = 1;
constexpr std::size_t kAuthSize = 32;
constexpr std::size_t kMaxName = 512;
// The app keeps a few keys per computer; a user gets no more than this.
constexpr std::size_t kMaxKeys = 32;
// Checks waiting for the person: per user, and in all (below the bus's cap of
// pending replies on one connection).
constexpr std::size_t kMaxPendingPerUser = 4;
constexpr std::size_t kMaxPending = 64;
// The app's programs where scripts/install-key-service.sh puts them.
const std::vector<std::string> kInstalledPrograms = {"/usr/local/bin/telvar-vault", "/usr/local/bin/telvar-invoke"};

constexpr const char* kIntrospection = R"(<node>
  <interface name="com.telvar.vault.Keys1">
    <method name="Make"><arg name="name" type="s"/><arg name="access" type="y"/>
      <arg name="public_key" type="ay" direction="out"/></method>
    <method name="Rename"><arg name="from" type="s"/><arg name="to" type="s"/></method>
    <method name="Find"><arg name="name" type="s"/><arg name="found" type="b" direction="out"/>
      <arg name="access" type="y" direction="out"/><arg name="public_key" type="ay" direction="out"/></method>
    <method name="Sign"><arg name="name" type="s"/><arg name="digest" type="ay"/>
      <arg name="signature" type="ay" direction="out"/></method>
    <method name="Ecdh"><arg name="name" type="s"/><arg name="point" type="ay"/>
      <arg name="x" type="ay" direction="out"/></method>
    <method name="Delete"><arg name="name" type="s"/></method>
  </interface>
</node>)";

struct Options {
  std::string tcti = "device:/dev/tpmrm0";
  fs::path state = "/var/lib/telvar-vault-keys";
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  std::vector<std::string> programs;  // empty: kInstalledPrograms
};
Options g_options;
std::mutex g_tpm;  // one request at a time talks to the TPM

// A failure answered to the caller.
struct Refusal {
  const char* name = kErrorFailed;
  std::string text;
};
template <class T>
using Answer = std::expected<T, Refusal>;
std::unexpected<Refusal> refuse(std::string text) { return std::unexpected(Refusal{kErrorFailed, std::move(text)}); }

// A key as kept: access, which storage key it was made under, its
// authorization value and its TPM blob.
struct KeyFile {
  std::uint8_t access = 0;
  bool persistent_parent = false;
  vault_core::SecureBytes auth;
  Blob blob;
};

// What went wrong in the TPM, and what the person can do.
std::string tpm_text(const TpmError& e) {
  const TSS2_RC rc = e.rc;
  const bool tpm_layer = (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER;
  if (tpm_layer && rc == TPM2_RC_LOCKOUT) {
    return "The TPM is locked out after too many wrong tries, so owner unlock cannot be used now. Unlock with "
           "your recovery phrase; the lockout ends by itself after a while (or whoever owns the TPM resets it with "
           "tpm2_dictionarylockout -c).";
  }
  const TSS2_RC fmt1 = rc & (TPM2_RC_FMT1 | 0x3F);
  if (tpm_layer && (rc & TPM2_RC_FMT1) != 0 && (fmt1 == TPM2_RC_BAD_AUTH || fmt1 == TPM2_RC_AUTH_FAIL) &&
      e.text.starts_with("the TPM could not make its storage key")) {
    return "The TPM's owner hierarchy has a password, and the TPM holds no storage key that owner unlock may use "
           "without it (a persistent key at 0x81000001, exempt from lockout). Unlock with your recovery phrase; "
           "whoever owns the TPM can make such a key (tpm2_createprimary -a "
           "'restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda', then "
           "tpm2_evictcontrol to 0x81000001).";
  }
  return "The TPM could not do it (" + e.text + "). Owner unlock needs a working TPM; unlock with your recovery "
         "phrase.";
}

// No TPM answers at all.
std::string no_tpm_text(const TpmError& e) {
  return "Owner unlock needs a TPM 2.0, and the key service found none on this computer (" + e.text +
         "). Unlock with your recovery phrase.";
}

Bytes encode(const KeyFile& key) {
  Bytes out{kFileVersion, key.access, static_cast<std::uint8_t>(key.persistent_parent ? 1 : 0)};
  out.insert(out.end(), key.auth.view().begin(), key.auth.view().end());
  const std::size_t head = out.size();
  out.resize(head + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  std::size_t offset = head;
  (void)Tss2_MU_TPM2B_PUBLIC_Marshal(&key.blob.pub, out.data(), out.size(), &offset);
  (void)Tss2_MU_TPM2B_PRIVATE_Marshal(&key.blob.priv, out.data(), out.size(), &offset);
  out.resize(offset);
  return out;
}

std::optional<KeyFile> decode(ByteView data) {
  if (data.size() < 3 + kAuthSize || data[0] != kFileVersion || data[1] > 2 || data[2] > 1) return std::nullopt;
  KeyFile key;
  key.access = data[1];
  key.persistent_parent = data[2] == 1;
  key.auth.assign(data.begin() + 3, data.begin() + 3 + kAuthSize);
  std::size_t offset = 3 + kAuthSize;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(data.data(), data.size(), &offset, &key.blob.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(data.data(), data.size(), &offset, &key.blob.priv) != TSS2_RC_SUCCESS ||
      offset != data.size()) {
    return std::nullopt;
  }
  return key;
}

// The caller's folder, made 0700 when missing.
Answer<fs::path> folder_of(std::uint32_t uid) {
  const fs::path folder = g_options.state / std::to_string(uid);
  for (const fs::path& dir : {g_options.state, folder}) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse("The key service could not keep keys in " + dir.string() + ": " + std::strerror(errno));
    }
  }
  return folder;
}

std::size_t keys_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".key";
  return n;
}

Answer<fs::path> path_of(std::uint32_t uid, const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return refuse("That key name is not allowed.");
  auto folder = folder_of(uid);
  if (!folder) return std::unexpected(folder.error());
  const auto digest = vault_core::kdf::sha256(vault_core::as_bytes(name));
  return *folder / (vault_core::to_hex(digest) + ".key");
}

Answer<std::optional<KeyFile>> read_key(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<KeyFile>{};
    return refuse(std::string("The key service could not read the key: ") + std::strerror(errno));
  }
  Bytes data(8192);
  const ssize_t n = read(fd, data.data(), data.size());
  close(fd);
  if (n < 0) return refuse(std::string("The key service could not read the key: ") + std::strerror(errno));
  data.resize(static_cast<std::size_t>(n));
  auto key = decode(data);
  if (!key) return refuse("The key service's copy of the key is damaged; turn owner unlock off and on again.");
  return std::optional<KeyFile>(std::move(*key));
}

// Written to a temporary file of its own, then linked in place only where
// no key of that name is.
Answer<void> write_key(const fs::path& path, const KeyFile& key) {
  auto suffix = vault_core::random::bytes(8);
  if (!suffix) return refuse("The key service could not make a random value.");
  const fs::path temp = path.string() + "." + vault_core::to_hex(suffix->view()) + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse(std::string("The key service could not keep the key: ") + std::strerror(errno));
  const Bytes data = encode(key);
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  close(fd);
  const int linked = ok ? link(temp.c_str(), path.c_str()) : -1;
  const int error = errno;
  unlink(temp.c_str());
  if (linked != 0 && ok && error == EEXIST) {
    return std::unexpected(Refusal{kErrorExists, "A key of that name exists already."});
  }
  if (linked != 0) return refuse(std::string("The key service could not keep the key: ") + std::strerror(error));
  return {};
}

// The calling process: its uid, and its bus name for polkit.
struct Caller {
  PolkitSubject subject;
  std::uint32_t pid = 0;
};

Answer<Caller> caller_of(GDBusMethodInvocation* invocation) {
  GDBusConnection* bus = g_dbus_method_invocation_get_connection(invocation);
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  GError* error = nullptr;
  GVariant* creds = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionCredentials",
                                                g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!creds) {
    std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return refuse("The key service could not tell who is asking: " + text);
  }
  GVariant* dict = g_variant_get_child_value(creds, 0);
  guint32 uid = 0, pid = 0;
  const bool has_uid = g_variant_lookup(dict, "UnixUserID", "u", &uid);
  const bool has_pid = g_variant_lookup(dict, "ProcessID", "u", &pid);
  g_variant_unref(dict);
  g_variant_unref(creds);
  if (!has_uid || !has_pid) return refuse("The key service could not tell who is asking.");
  Caller caller;
  caller.subject.uid = uid;
  caller.subject.bus_name = sender;
  caller.pid = pid;
  return caller;
}

// Root owns the file and every folder above it, and nobody else may change
// them (a sticky folder such as /tmp keeps root's entries root's).
bool root_keeps(const fs::path& file) {
  fs::path at = file;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || st.st_uid != 0) return false;
    if (first && !S_ISREG(st.st_mode)) return false;
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// The program the caller runs, when it is one of the app's, root-kept;
// else why not.
Answer<std::string> app_program_of(const Caller& caller) {
  const std::string link = "/proc/" + std::to_string(caller.pid) + "/exe";
  std::error_code ec;
  const fs::path exe = fs::read_symlink(link, ec);
  if (ec) return refuse("The key service could not tell which program is asking, so nothing was done.");
  // Root reads the keys' files anyway.
  if (caller.subject.uid == 0) return exe.string();
  const std::vector<std::string>& allowed = g_options.programs.empty() ? kInstalledPrograms : g_options.programs;
  bool listed = false;
  for (const auto& p : allowed) listed |= exe == fs::path(p);
  // The running file is the one at that path (not one replaced or deleted since).
  struct stat running {}, named {};
  const bool same = stat(link.c_str(), &running) == 0 && stat(exe.c_str(), &named) == 0 &&
                    running.st_dev == named.st_dev && running.st_ino == named.st_ino;
  if (!listed || !same || !root_keeps(exe)) {
    return refuse("Only the installed Telvar Vault may use its owner-unlock keys, and " + exe.string() +
                  " is not it, so nothing was done. Run the installed app (" + allowed.front() +
                  "; scripts/install-key-service.sh installs it), or unlock with your recovery phrase.");
  }
  return exe.string();
}

// Checks waiting for the person, per user and by caller, so that a caller's
// checks end when it leaves the bus.
class PendingChecks {
 public:
  // A new check's cancel id, or nothing when the user has too many waiting.
  std::optional<std::string> add(std::uint32_t uid, const std::string& sender) {
    std::lock_guard lock(mu_);
    if (per_user_[uid] >= kMaxPendingPerUser || total_ >= kMaxPending) return std::nullopt;
    ++per_user_[uid];
    ++total_;
    std::string id = "telvar-keys-" + std::to_string(++serial_);
    by_sender_[sender].insert(id);
    return id;
  }
  void done(std::uint32_t uid, const std::string& sender, const std::string& id) {
    std::lock_guard lock(mu_);
    --per_user_[uid];
    --total_;
    auto it = by_sender_.find(sender);
    if (it == by_sender_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) by_sender_.erase(it);
  }
  // The cancel ids of `sender`'s checks.
  std::vector<std::string> of(const std::string& sender) {
    std::lock_guard lock(mu_);
    auto it = by_sender_.find(sender);
    if (it == by_sender_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, std::size_t> per_user_;
  std::size_t total_ = 0;
  std::map<std::string, std::set<std::string>> by_sender_;
  unsigned long serial_ = 0;
};
PendingChecks g_pending;

// A caller that left the bus: its checks are cancelled (polkit closes the prompt).
void on_name_owner_changed(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (*new_owner != '\0' || name[0] != ':') return;
  for (const auto& id : g_pending.of(name)) {
    g_dbus_connection_call(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                           "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization",
                           g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr,
                           nullptr);
  }
}

bool still_on_bus(GDBusConnection* bus, const std::string& name) {
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!owner) return false;
  gboolean has = FALSE;
  g_variant_get(owner, "(b)", &has);
  g_variant_unref(owner);
  return has;
}

// The person behind the caller confirms, for keys that need them. The
// prompt names the program that asks.
Answer<void> confirm(GDBusMethodInvocation* invocation, const Caller& caller, const std::string& program,
                     std::uint8_t access) {
  if (access == 0) return {};
  auto id = g_pending.add(caller.subject.uid, caller.subject.bus_name);
  if (!id) {
    return refuse("Telvar Vault is already waiting for you to confirm other requests. Answer or close those "
                  "password prompts, then try again.");
  }
  GDBusConnection* bus = g_dbus_method_invocation_get_connection(invocation);
  vault_native::AuthReply reply{false, vault_native::la_code::kUserCancel, {}};
  // A caller gone before its check was registered is not asked about.
  if (still_on_bus(bus, caller.subject.bus_name)) {
    const std::map<std::string, std::string> details = {
        {"polkit.message", "Telvar Vault needs to confirm that it is you to unlock your vault. The request comes "
                           "from " + program + " (process " + std::to_string(caller.pid) + ")."},
        {"program", program}};
    reply = check_authorization(bus, caller.subject, kUseAction, g_options.timeout, details, *id);
  }
  g_pending.done(caller.subject.uid, caller.subject.bus_name, *id);
  if (reply.success) return {};
  if (reply.code == vault_native::la_code::kUserCancel) return std::unexpected(Refusal{kErrorCancelled, {}});
  return refuse(reply.text.empty() ? "Telvar Vault could not confirm it is you." : reply.text);
}

// One connection, the storage key the key was made under, one session.
Answer<std::unique_ptr<TpmConnection>> tpm_for(bool persistent_parent) {
  auto c = TpmConnection::open(g_options.tcti);
  if (!c) return refuse(no_tpm_text(c.error()));
  if (auto started = (*c)->start(persistent_parent, true); !started) return refuse(tpm_text(started.error()));
  if ((*c)->persistent() != persistent_parent) {
    return refuse("The TPM's storage key changed; unlock with your recovery phrase to turn owner unlock on again.");
  }
  return std::move(*c);
}

Answer<GVariant*> make(const Caller& caller, const std::string& name, std::uint8_t access) {
  if (access > 2) return refuse("That access level is not known.");
  auto path = path_of(caller.subject.uid, name);
  if (!path) return std::unexpected(path.error());
  if (keys_in(path->parent_path()) >= kMaxKeys) {
    return refuse("The key service keeps at most " + std::to_string(kMaxKeys) +
                  " keys for each user, and yours are all in use. Turn owner unlock off on a computer you no longer "
                  "use, then try again.");
  }
  if (fs::exists(*path)) return std::unexpected(Refusal{kErrorExists, "A key of that name exists already."});
  auto auth = vault_core::random::bytes(kAuthSize);
  if (!auth) return refuse("The key service could not make a random value.");
  KeyFile key;
  key.access = access;
  key.auth = std::move(*auth);
  TPM2B_SENSITIVE_CREATE sensitive{};
  sensitive.sensitive.userAuth.size = kAuthSize;
  std::memcpy(sensitive.sensitive.userAuth.buffer, key.auth.data(), kAuthSize);
  TPM2B_PUBLIC tmpl = key_template();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  {
    std::lock_guard lock(g_tpm);
    auto c = TpmConnection::open(g_options.tcti);
    if (!c) return refuse(no_tpm_text(c.error()));
    if (auto started = (*c)->start(true, true); !started) return refuse(tpm_text(started.error()));
    key.persistent_parent = (*c)->persistent();
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    const TSS2_RC rc = Esys_Create((*c)->esys(), (*c)->primary(), (*c)->session(true, true), ESYS_TR_NONE,
                                   ESYS_TR_NONE, &sensitive, &tmpl, &outside, &pcrs, &priv, &pub, nullptr, nullptr,
                                   nullptr);
    vault_core::wipe(&sensitive, sizeof sensitive);
    EsysPtr<TPM2B_PRIVATE> priv_owned(priv);
    EsysPtr<TPM2B_PUBLIC> pub_owned(pub);
    if (rc != TSS2_RC_SUCCESS) return refuse(tpm_text(tpm_fail("making the key", rc).error()));
    key.blob.pub = *pub;
    key.blob.priv = *priv;
  }
  auto sec1 = sec1_of(key.blob.pub);
  if (!sec1) return refuse("The TPM made a key that is not P-256.");
  if (auto written = write_key(*path, key); !written) return std::unexpected(written.error());
  return g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, sec1->data(), sec1->size(), 1));
}

Answer<GVariant*> find(const Caller& caller, const std::string& name) {
  auto path = path_of(caller.subject.uid, name);
  if (!path) return std::unexpected(path.error());
  auto key = read_key(*path);
  if (!key) return std::unexpected(key.error());
  const auto none = [] {
    return g_variant_new("(by@ay)", FALSE, 0, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1));
  };
  if (!*key) return none();
  // A key this TPM cannot load (another TPM, or cleared since), or one under
  // a storage key that wrong tries could lock out, is gone.
  {
    std::lock_guard lock(g_tpm);
    auto c = TpmConnection::open(g_options.tcti);
    if (!c) return refuse(no_tpm_text(c.error()));
    if (auto started = (*c)->start((*key)->persistent_parent, true); !started) {
      return refuse(tpm_text(started.error()));
    }
    if ((*c)->persistent() != (*key)->persistent_parent) return none();
    auto loaded = (*c)->load((*key)->blob.pub, (*key)->blob.priv);
    if (!loaded) {
      if (is_foreign_blob(loaded.error().rc)) return none();
      return refuse(tpm_text(loaded.error()));
    }
  }
  auto sec1 = sec1_of((*key)->blob.pub);
  if (!sec1) return refuse("The key service's copy of the key is damaged; turn owner unlock off and on again.");
  return g_variant_new("(by@ay)", TRUE, (*key)->access,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, sec1->data(), sec1->size(), 1));
}

// Which use a key of each access has: owner keys (access 2) agree keys, the
// others sign.
enum class Use : std::uint8_t { Sign, Agree };
bool allowed(std::uint8_t access, Use use) { return (access == 2) == (use == Use::Agree); }

// Loads the caller's key after the program and owner checks and hands it to `use`.
template <class UseKey>
Answer<GVariant*> with_key(GDBusMethodInvocation* invocation, const Caller& caller, const std::string& name,
                           Use kind, UseKey use) {
  auto path = path_of(caller.subject.uid, name);
  if (!path) return std::unexpected(path.error());
  auto key = read_key(*path);
  if (!key) return std::unexpected(key.error());
  if (!*key) return refuse("That key is gone. Unlock with your recovery phrase to make a new one.");
  if (!allowed((*key)->access, kind)) {
    return refuse(kind == Use::Sign ? "That key unlocks the vault; it signs nothing."
                                    : "That key signs; it unlocks nothing.");
  }
  auto program = app_program_of(caller);
  if (!program) return std::unexpected(program.error());
  if (auto confirmed = confirm(invocation, caller, *program, (*key)->access); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  std::lock_guard lock(g_tpm);
  auto c = tpm_for((*key)->persistent_parent);
  if (!c) return std::unexpected(c.error());
  auto loaded = (*c)->load((*key)->blob.pub, (*key)->blob.priv);
  if (!loaded) return refuse(tpm_text(loaded.error()));
  TPM2B_AUTH auth{};
  auth.size = kAuthSize;
  std::memcpy(auth.buffer, (*key)->auth.data(), kAuthSize);
  (void)Esys_TR_SetAuth((*c)->esys(), *loaded, &auth);
  vault_core::wipe(&auth, sizeof auth);
  return use(**c, *loaded);
}

Bytes bytes_of(GVariant* array) {
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &size, 1));
  return Bytes(data, data + size);
}

Answer<GVariant*> sign(GDBusMethodInvocation* invocation, const Caller& caller, const std::string& name,
                       const Bytes& hash) {
  if (hash.size() != 32) return refuse("Only SHA-256 digests are signed.");
  return with_key(invocation, caller, name, Use::Sign, [&](TpmConnection& c, ESYS_TR key) -> Answer<GVariant*> {
    TPM2B_DIGEST digest{};
    digest.size = 32;
    std::memcpy(digest.buffer, hash.data(), 32);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw = nullptr;
    const TSS2_RC rc = Esys_Sign(c.esys(), key, c.session(true, false), ESYS_TR_NONE, ESYS_TR_NONE, &digest,
                                 &scheme, &validation, &raw);
    EsysPtr<TPMT_SIGNATURE> signature(raw);
    if (rc != TSS2_RC_SUCCESS) return refuse(tpm_text(tpm_fail("signing", rc).error()));
    auto r = coordinate(signature->signature.ecdsa.signatureR);
    auto s = coordinate(signature->signature.ecdsa.signatureS);
    if (!r || !s) return refuse("The TPM answered no ECDSA signature.");
    r->insert(r->end(), s->begin(), s->end());
    return g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, r->data(), r->size(), 1));
  });
}

Answer<GVariant*> ecdh(GDBusMethodInvocation* invocation, const Caller& caller, const std::string& name,
                       const Bytes& point) {
  if (point.size() != 1 + 2 * kCoordinate || point[0] != 0x04) return refuse("That is not a P-256 point.");
  return with_key(invocation, caller, name, Use::Agree, [&](TpmConnection& c, ESYS_TR key) -> Answer<GVariant*> {
    TPM2B_ECC_POINT in{};
    in.point.x.size = kCoordinate;
    in.point.y.size = kCoordinate;
    std::memcpy(in.point.x.buffer, point.data() + 1, kCoordinate);
    std::memcpy(in.point.y.buffer, point.data() + 1 + kCoordinate, kCoordinate);
    TPM2B_ECC_POINT* raw = nullptr;
    const TSS2_RC rc = Esys_ECDH_ZGen(c.esys(), key, c.session(true, true), ESYS_TR_NONE, ESYS_TR_NONE, &in, &raw);
    EsysPtr<TPM2B_ECC_POINT> z(raw);
    if (rc != TSS2_RC_SUCCESS) return refuse(tpm_text(tpm_fail("agreeing a key", rc).error()));
    auto x = coordinate(z->point.x);
    vault_core::wipe(z.get(), sizeof(TPM2B_ECC_POINT));
    if (!x) return refuse("The TPM answered no point.");
    GVariant* out = g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, x->data(), x->size(), 1));
    vault_core::wipe(x->data(), x->size());
    return out;
  });
}

Answer<GVariant*> rename_key(const Caller& caller, const std::string& from, const std::string& to) {
  auto source = path_of(caller.subject.uid, from);
  if (!source) return std::unexpected(source.error());
  auto target = path_of(caller.subject.uid, to);
  if (!target) return std::unexpected(target.error());
  if (renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(Refusal{kErrorExists, "A key of that name exists already."});
    if (errno == ENOENT) return std::unexpected(Refusal{kErrorNotFound, "There is no key of that name."});
    return refuse(std::string("The key service could not keep the key: ") + std::strerror(errno));
  }
  return g_variant_new("()");
}

Answer<GVariant*> delete_key(const Caller& caller, const std::string& name) {
  auto path = path_of(caller.subject.uid, name);
  if (!path) return std::unexpected(path.error());
  if (unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(Refusal{kErrorNotFound, "There is no key of that name."});
    return refuse(std::string("The key service could not delete the key: ") + std::strerror(errno));
  }
  return g_variant_new("()");
}

void serve(GDBusMethodInvocation* invocation, std::string method, GVariant* params) {
  Answer<GVariant*> answer = refuse("The key service does not know that request.");
  auto caller = caller_of(invocation);
  if (!caller) {
    answer = std::unexpected(caller.error());
  } else if (method == "Make") {
    const char* name = nullptr;
    guint8 access = 0;
    g_variant_get(params, "(&sy)", &name, &access);
    answer = make(*caller, name, access);
  } else if (method == "Find") {
    const char* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    answer = find(*caller, name);
  } else if (method == "Rename") {
    const char* from = nullptr;
    const char* to = nullptr;
    g_variant_get(params, "(&s&s)", &from, &to);
    answer = rename_key(*caller, from, to);
  } else if (method == "Delete") {
    const char* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    answer = delete_key(*caller, name);
  } else if (method == "Sign" || method == "Ecdh") {
    const char* name = nullptr;
    GVariant* data = nullptr;
    g_variant_get(params, "(&s@ay)", &name, &data);
    const Bytes bytes = bytes_of(data);
    g_variant_unref(data);
    answer = method == "Sign" ? sign(invocation, *caller, name, bytes) : ecdh(invocation, *caller, name, bytes);
  }
  g_variant_unref(params);
  if (answer) {
    g_dbus_method_invocation_return_value(invocation, *answer);
  } else if (answer.error().name == kErrorCancelled) {
    g_dbus_method_invocation_return_dbus_error(invocation, kErrorCancelled, "The person dismissed the check.");
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, answer.error().name, answer.error().text.c_str());
  }
}

// Each request runs on a thread of its own, so one waiting for the person
// holds up no other.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  std::thread(serve, invocation, std::string(method), g_variant_ref(params)).detach();
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  vault_core::secure_memory::keep_process_private();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tcti" && i + 1 < argc) {
      g_options.tcti = argv[++i];
    } else if (arg == "--state" && i + 1 < argc) {
      g_options.state = argv[++i];
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      g_options.timeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (arg == "--program" && i + 1 < argc) {
      g_options.programs.emplace_back(argv[++i]);
    } else {
      std::cerr << "usage: telvar-vault-keys [--tcti CONF] [--state DIR] [--timeout-ms N] [--program PATH]...\n";
      return 2;
    }
  }
  umask(077);
  ::setenv("TSS2_LOG", "all+none", 0);
  // Started by the bus it serves: its address comes from the bus itself.
  GError* error = nullptr;
  GDBusConnection* bus =
      g_bus_get_sync(std::getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    std::cerr << "telvar-vault-keys: no system bus: " << (error ? error->message : "") << "\n";
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &kVTable, nullptr, nullptr,
                                        &error) == 0) {
    std::cerr << "telvar-vault-keys: " << (error ? error->message : "could not serve") << "\n";
    return 1;
  }
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed,
                                     nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  std::cerr << "telvar-vault-keys: could not own " << kBusName << "\n";
  return 1;
}
