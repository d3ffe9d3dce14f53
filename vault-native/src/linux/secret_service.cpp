// Keychain items as Secret Service items (libsecret) on the session bus.
#include <libsecret/secret.h>

#include <cstring>

#include "vault_native/backends.hpp"

namespace vault_native::backends {

namespace {

namespace ks = keychain_status;

// The schema that store, lookup, search and clear calls share, built once on first use. It lives
// as long as the program, so the returned pointer stays good for every call.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s;
    // The zeroed attribute entries after the two set below end the list: libsecret stops at the
    // first one whose name is null.
    std::memset(&s, 0, sizeof s);
    s.name = "com.telvar.vault.GenericPassword";
    // Items are matched by their attributes alone.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// The lookup table for one call. It borrows the character data of the two strings beside it and
// copies nothing, so it must not outlive this object. A copy would point into the strings of the
// original and release the table twice, hence no copying.
struct Attributes {
  std::string service, account;
  GHashTable* table = nullptr;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // The table holds C strings, which end at the first NUL: "a\0b" would be matched as "a" and
  // reach another item. Each method checks this before it calls libsecret.
  bool valid() const {
    return service.find('\0') == std::string::npos && account.find('\0') == std::string::npos;
  }
};

// Owns the error a libsecret call may set and frees it on every return path. A null error after a
// failed call means that the service reported no fault, so callers test for null before they read
// it.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// No Secret Service on the bus, or no bus at all.
bool is_unreachable(const GError* e) { return e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR; }

KeychainStatus unavailable(const GError* e) {
  return {ks::kNotAvailable, std::string("the Secret Service is not available (") + e->message + ")"};
}

// For errors from a service that did answer; unreachable ones are sorted out first by
// is_unreachable.
KeychainStatus failure(const GError* e) { return {-1, e->message}; }

KeychainStatus invalid_name() { return {-50, "the service or account holds a NUL character"}; }

KeychainStatus no_legacy() { return {ks::kNotAvailable, "there is no legacy keychain on this system"}; }

// Each method takes the same path: refuse the legacy keychain, build and check the attributes,
// make one blocking libsecret call, then turn its result into a status. Without data_protection
// the reading methods and remove behave as if the legacy keychain were empty, while add and update
// report it as not available.
class SecretServiceKeychain final : public KeychainBackend {
 public:
  KeychainStatus add(bool data_protection, std::string_view service, std::string_view account,
                     vault_core::ByteView data) override {
    if (!data_protection) return no_legacy();
    // Storing replaces an item with the same attributes, so there is never a duplicate.
    Attributes attrs(service, account);
    if (!attrs.valid()) return invalid_name();
    // The value takes its own copy of the data with an explicit length, so the bytes may hold
    // NULs. The reference made here is dropped right after the store, before the result is looked
    // at.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    // Only a display name, as in "mail (anna)" for service "mail" and account "anna"; lookups go
    // by the attributes.
    const std::string label = attrs.service + " (" + attrs.account + ")";
    ErrorHolder err;
    const gboolean stored = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                               label.c_str(), value, nullptr, &err.error);
    secret_value_unref(value);
    if (stored) return {};
    if (err.error == nullptr) return {-1, "the Secret Service did not store the item"};
    if (is_unreachable(err.error)) return unavailable(err.error);
    return failure(err.error);
  }

  KeychainStatus update(bool data_protection, std::string_view service, std::string_view account,
                        vault_core::ByteView data) override {
    // Storing replaces by attributes, so an update is the same call. An item that did not exist is
    // created, not reported as missing.
    return add(data_protection, service, account, data);
  }

  KeychainStatus copy_data(bool data_protection, std::string_view service, std::string_view account,
                           vault_core::SecureBytes& out) override {
    if (!data_protection) return {ks::kItemNotFound, {}};
    Attributes attrs(service, account);
    if (!attrs.valid()) return invalid_name();
    ErrorHolder err;
    SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.table, nullptr, &err.error);
    if (value == nullptr) {
      // An unreachable service holds nothing that could be read.
      if (err.error == nullptr || is_unreachable(err.error)) return {ks::kItemNotFound, {}};
      return failure(err.error);
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the value, so they must be copied out before it is released.
    out.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return {};
  }

  KeychainStatus find(bool data_protection, std::string_view service, std::string_view account) override {
    if (!data_protection) return {ks::kItemNotFound, {}};
    Attributes attrs(service, account);
    if (!attrs.valid()) return invalid_name();
    ErrorHolder err;
    // Without search flags, libsecret neither unlocks items nor loads their secrets, so this tests
    // for existence alone.
    GList* items = secret_password_searchv_sync(schema(), attrs.table, SECRET_SEARCH_NONE, nullptr, &err.error);
    if (items != nullptr) {
      g_list_free_full(items, g_object_unref);
      return {};
    }
    if (err.error == nullptr || is_unreachable(err.error)) return {ks::kItemNotFound, {}};
    return failure(err.error);
  }

  KeychainStatus remove(bool data_protection, std::string_view service, std::string_view account) override {
    if (!data_protection) return {ks::kItemNotFound, {}};
    Attributes attrs(service, account);
    if (!attrs.valid()) return invalid_name();
    ErrorHolder err;
    // Clears every matching item; false without an error means there was none.
    if (secret_password_clearv_sync(schema(), attrs.table, nullptr, &err.error)) return {};
    if (err.error == nullptr) return {ks::kItemNotFound, {}};
    // Unlike the reads, a removal reports an unreachable service, since "not found" would let the
    // caller believe the item is gone.
    if (is_unreachable(err.error)) return unavailable(err.error);
    return failure(err.error);
  }
};

}  // namespace

std::shared_ptr<KeychainBackend> secret_service_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace vault_native::backends
