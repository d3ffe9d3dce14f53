// Keys kept by the project's key service (telvar-vault-keys) on the system
// bus. The service holds each key's TPM authorization value and asks polkit
// for the person before every use of a key that needs them, so nothing in
// this process can use such a key on its own. Only the public key and the
// ECIES arithmetic around the TPM's ECDH step live here.
#include <gio/gio.h>

#include "linux/ec.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/p256.hpp"
#include "vault_core/random.hpp"
#include "vault_native/backends.hpp"

namespace vault_native::backends {

namespace {

using vault_core::Bytes;
using vault_core::ByteView;
using vault_core::SecureBytes;
namespace p256 = vault_core::p256;

constexpr const char* kName = "com.telvar.vault.Keys";
constexpr const char* kPath = "/com/telvar/vault/Keys";
constexpr const char* kInterface = "com.telvar.vault.Keys1";
constexpr const char* kCancelled = "com.telvar.vault.Keys1.Error.Cancelled";
constexpr const char* kFailed = "com.telvar.vault.Keys1.Error.Failed";
constexpr const char* kExists = "com.telvar.vault.Keys1.Error.Exists";
constexpr const char* kNotFound = "com.telvar.vault.Keys1.Error.NotFound";

// Chooses by the wording of the bus's error: text containing "Failed to execute program" gives the
// not-installed advice, and other text is quoted inside the second message.
std::string unreachable(const std::string& why) {
  // The bus has the activation file, but the program it names is missing.
  if (why.find("Failed to execute program") != std::string::npos) {
    return "Owner unlock needs Telvar Vault's key service, which is not installed yet (the bus knows it, but its "
           "program is missing). Install it with scripts/install-key-service.sh (after building the app), or "
           "unlock with your recovery phrase.";
  }
  return "Owner unlock needs Telvar Vault's key service, which did not answer (" + why +
         "). Reinstall Telvar Vault (scripts/install-deps.sh), or unlock with your recovery phrase.";
}

// Copies the bytes and returns a floating reference, which g_variant_new() takes over when the
// value is passed for "@ay". Callers therefore do not release it.
GVariant* byte_array(ByteView bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Returns a copy, so the variant can be released straight afterwards. An empty array gives empty
// Bytes.
Bytes bytes_of(GVariant* array) {
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &size, 1));
  return Bytes(data, data + size);
}

// One call on a connection of its own.
class Service {
 public:
  explicit Service(std::string address) : address_(std::move(address)) {}

  // The answer's tuple, or the error to give.
  Result<GVariant*> call(const char* method, GVariant* params, const char* type, int timeout_ms) const {
    GError* error = nullptr;
    // Cleared on each call, so failed_with() cannot report an Exists or NotFound left by an
    // earlier one when this call fails for another reason.
    last_error_.clear();
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      // `params` arrives floating and is normally consumed by the call below. With no connection
      // there is no call, so it has to be sunk and released here or it would leak.
      g_variant_unref(g_variant_ref_sink(params));
      const std::string why = error ? error->message : "no bus";
      if (error) g_error_free(error);
      return fail(Error::failed(unreachable(why)));
    }
    // GDBus turns an answer of another type than `type` into an error, so callers can unpack the
    // tuple without checking its shape. They own the answer and must unref it.
    GVariant* answer = g_dbus_connection_call_sync(bus, kName, kPath, kInterface, method, params,
                                                   G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                   nullptr, &error);
    g_object_unref(bus);
    if (answer) return answer;
    // The remote name has to be read before stripping, because GDBus may recover it from the
    // message prefix. "GDBus.Error:com.telvar.vault.Keys1.Error.Failed: no key" gives that error
    // name here and leaves "no key" as the text.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote ? remote : "";
    if (remote) g_dbus_error_strip_remote_error(error);
    g_free(remote);
    const std::string text = error->message;
    g_error_free(error);
    if (name == kCancelled) return fail(Error::cancelled());
    // These names come from the service itself, so its own text is passed on and the name is kept
    // for failed_with(). Other failures, such as a timeout or an absent service, become the advice
    // from unreachable().
    if (name == kFailed || name == kExists || name == kNotFound) {
      last_error_ = name;
      return fail(Error::failed(text));
    }
    return fail(Error::failed(unreachable(text)));
  }

  // Whether the last call on this thread failed with `name`.
  static bool failed_with(const char* name) { return last_error_ == name; }

 private:
  // Thread-local because keys and store share one Service: a call on another thread cannot
  // overwrite the name between a failure and the failed_with() that asks about it. Being static,
  // it is also shared by the Service objects used on the same thread, so ask before making another
  // call.
  static inline thread_local std::string last_error_;
  std::string address_;
};

// Milliseconds: 30 seconds, for the requests that do not wait for a person.
constexpr int kQuick = 30000;
constexpr int kWithPerson = G_MAXINT;  // the service's own check has the time limit

// A key the service holds, known here by its name and public key. Signing and decryption go to the
// service, while encryption needs only pub_. As long as temporary_ is set, this object is
// responsible for the service's copy and deletes it at the end of its life.
class ServiceKey final : public EnclaveKeyRef {
 public:
  ServiceKey(std::shared_ptr<Service> service, std::string name, Bytes pub, bool temporary)
      : service_(std::move(service)), name_(std::move(name)), pub_(std::move(pub)), temporary_(temporary) {}
  ~ServiceKey() override {
    if (temporary_) {
      // The outcome changes nothing, as a destructor has no way to report it; only a successful
      // answer carries a variant to release.
      if (auto done = service_->call("Delete", g_variant_new("(s)", name_.c_str()), "()", kQuick)) {
        g_variant_unref(*done);
      }
    }
  }

  Result<Bytes> public_key_sec1() override { return pub_; }

  Result<Bytes> sign(ByteView message) override {
    // The service is sent the SHA-256 digest of the message, not the message itself.
    const auto hash = vault_core::kdf::sha256(message);
    auto answer = service_->call("Sign", g_variant_new("(s@ay)", name_.c_str(), byte_array(hash)), "(ay)",
                                 kWithPerson);
    if (!answer) return fail(answer.error());
    GVariant* raw = g_variant_get_child_value(*answer, 0);
    const Bytes rs = bytes_of(raw);
    g_variant_unref(raw);
    g_variant_unref(*answer);
    // The answer is r and s as 32 raw bytes each: bytes 0 to 31 are r and 32 to 63 are s. They are
    // re-encoded as DER for the caller.
    if (rs.size() != 64) return fail(Error::failed("The key service answered no signature."));
    p256::Signature sig;
    std::copy(rs.begin(), rs.begin() + 32, sig.r.begin());
    std::copy(rs.begin() + 32, rs.end(), sig.s.begin());
    return p256::encode_der(sig);
  }

  // Works from the public key alone, so it makes no request to the service and prompts nobody.
  Result<Bytes> encrypt(ByteView plaintext) override {
    auto sealed = ec::ecies_seal(pub_, plaintext);
    if (!sealed) return fail(Error::failed("Could not encrypt to the key: " + sealed.error()));
    return std::move(*sealed);
  }

  Result<SecureBytes> decrypt(ByteView ciphertext) override {
    // Checked before the request, so damaged data fails without asking the person for anything.
    // Only this ephemeral public key is sent; the sealed body stays in this process.
    auto eph = ec::ecies_ephemeral(ciphertext);
    if (!eph) return fail(Error::failed("The data sealed to the key is damaged."));
    auto answer = service_->call("Ecdh", g_variant_new("(s@ay)", name_.c_str(), byte_array(*eph)), "(ay)",
                                 kWithPerson);
    if (!answer) return fail(answer.error());
    GVariant* raw = g_variant_get_child_value(*answer, 0);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(raw, &size, 1));
    // Filled directly from the answer instead of through bytes_of(), which would put the shared
    // secret in an ordinary Bytes.
    SecureBytes shared;
    shared.assign(data, data + size);
    g_variant_unref(raw);
    g_variant_unref(*answer);
    auto opened = ec::ecies_open(shared.view(), ciphertext);
    // A malformed ciphertext was ruled out above, so what typically ends here is a tag mismatch: a
    // replaced key of the same name gives a different shared x-coordinate and so a different AES
    // key.
    if (!opened) {
      return fail(Error::failed("The owner-unlock key the key service keeps does not open this computer's unlock "
                                "data (it was replaced). Unlock with your recovery phrase to turn owner unlock on "
                                "again."));
    }
    return std::move(*opened);
  }

  const std::string& name() const { return name_; }
  // Both fields change together: later requests must use the new name, and clearing temporary_
  // stops the destructor from deleting the key that was just kept.
  void adopted(std::string name) {
    name_ = std::move(name);
    temporary_ = false;
  }

 private:
  std::shared_ptr<Service> service_;
  std::string name_;
  Bytes pub_;
  bool temporary_;
};

// Creates, renames, finds and deletes keys by name in the service. A new key goes from generate()
// to adopt(); if adopt() does not succeed, the ServiceKey's destructor asks for its deletion.
class KeyServiceStore final : public EnclaveBackend {
 public:
  explicit KeyServiceStore(std::string address) : service_(std::make_shared<Service>(std::move(address))) {}

  bool verifies_owner() const override { return true; }

  // Made under a pending name, which adopt() turns into the real one; a key
  // never adopted is deleted when it goes.
  Result<std::shared_ptr<EnclaveKeyRef>> generate(std::string_view name, EnclaveAccess access, bool) override {
    // Eight random bytes become 16 hex digits, so "owner" turns into "owner.pending-" plus 16
    // digits, and two keys being made for the same name do not collide.
    auto suffix = vault_core::random::bytes(8);
    if (!suffix) return fail(Error::failed(suffix.error().text()));
    const std::string pending = std::string(name) + ".pending-" + vault_core::to_hex(suffix->view());
    // The access value travels as one byte, so the numeric values of EnclaveAccess are part of the
    // agreement with the service.
    auto answer = service_->call(
        "Make", g_variant_new("(sy)", pending.c_str(), static_cast<guint8>(access)), "(ay)", kQuick);
    if (!answer) return fail(answer.error());
    GVariant* raw = g_variant_get_child_value(*answer, 0);
    Bytes pub = bytes_of(raw);
    g_variant_unref(raw);
    g_variant_unref(*answer);
    if (!p256::parse_public_key(pub)) return fail(Error::failed("The key service answered no P-256 key."));
    return std::make_shared<ServiceKey>(service_, pending, std::move(pub), true);
  }

  Result<void> adopt(EnclaveKeyRef& key, std::string_view name) override {
    // Throws std::bad_cast for a key that is not a ServiceKey, so only keys from this kind of
    // store may be passed.
    auto& kept = dynamic_cast<ServiceKey&>(key);
    const std::string to(name);
    auto answer = service_->call("Rename", g_variant_new("(ss)", kept.name().c_str(), to.c_str()), "()", kQuick);
    // The key this one takes the place of goes first, in a request of its own.
    if (!answer && Service::failed_with(kExists)) {
      // remove() treats a missing key as success, so it does no harm if the old key vanished after
      // the first Rename. Any other failure stops here, with the new key still temporary under its
      // pending name.
      if (auto gone = remove(to); !gone) return fail(gone.error());
      answer = service_->call("Rename", g_variant_new("(ss)", kept.name().c_str(), to.c_str()), "()", kQuick);
    }
    if (!answer) return fail(answer.error());
    g_variant_unref(*answer);
    // Only after the service has renamed the key; earlier, a failed Rename would leave this object
    // using a name the service does not have for it.
    kept.adopted(std::string(name));
    return {};
  }

  void discard(EnclaveKeyRef&) override {}  // the key's own end deletes it

  Result<std::optional<std::shared_ptr<EnclaveKeyRef>>> find(std::string_view name,
                                                             const std::optional<LAContext>&) override {
    using Found = std::optional<std::shared_ptr<EnclaveKeyRef>>;
    // The copy into std::string supplies the terminating zero that "(s)" needs and a string_view
    // does not promise.
    auto answer = service_->call("Find", g_variant_new("(s)", std::string(name).c_str()), "(byay)", kQuick);
    if (!answer) return fail(answer.error());
    gboolean found = FALSE;
    guint8 access = 0;
    GVariant* raw = nullptr;
    // "@ay" hands out a new reference to the byte array, so `raw` needs its own unref besides the
    // answer's.
    g_variant_get(*answer, "(by@ay)", &found, &access, &raw);
    Bytes pub = bytes_of(raw);
    g_variant_unref(raw);
    g_variant_unref(*answer);
    // Not found is a successful empty result, returned only after both variants are released. A
    // key that is found is made with temporary_ false, so dropping the object leaves the service's
    // key in place.
    if (!found) return Found{};
    return Found(std::make_shared<ServiceKey>(service_, std::string(name), std::move(pub), false));
  }

  // A key that is not there is gone already.
  Result<void> remove(std::string_view name) override {
    auto answer = service_->call("Delete", g_variant_new("(s)", std::string(name).c_str()), "()", kQuick);
    if (!answer && Service::failed_with(kNotFound)) return {};
    if (!answer) return fail(answer.error());
    g_variant_unref(*answer);
    return {};
  }

 private:
  // Shared with the keys this store hands out, so a key can still reach the service after the
  // store is gone.
  std::shared_ptr<Service> service_;
};

}  // namespace

std::shared_ptr<EnclaveBackend> key_service_store(std::string bus_address) {
  return std::make_shared<KeyServiceStore>(std::move(bus_address));
}

// True when the bus lists the service's name as one it can start. That neither starts the service
// nor shows that its program exists: an activation file whose program is missing still gives true,
// the case unreachable() words separately. A bus that cannot be reached or does not answer within
// 5 seconds gives false.
bool key_service_present(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!names) {
    g_error_free(error);
    return false;
  }
  bool present = false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  // The iterator is allocated here and needs its own free. The "&s" strings it yields point into
  // `names`, which must stay alive until the loop is over.
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) present |= std::string_view(name) == kName;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return present;
}

}  // namespace vault_native::backends
