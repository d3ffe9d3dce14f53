#pragma once
// The arguments of the browser extension's requests, one record per
// operation. The extension's arguments are read leniently: a member of another
// type reads as absent (its default), and anything but an object reads as no
// members, so each operation answers its own refusal rather than a read error.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vault_core/json.hpp"
#include "vault_core/secure.hpp"

namespace vault::records {

namespace json = vault_core::json;

// A member the codec C reads when it can; a value C refuses leaves the default.
template <class T, class C = json::Codec<T>>
struct Lenient {
  static std::string expected() { return C::expected(); }
  static json::Expected<void> from_value(json::Value&& v, T& out) {
    T t{};
    if (C::from_value(std::move(v), t)) out = std::move(t);
    return {};
  }
  static json::Expected<void> from_text(json::TextReader& r, T& out) {
    json::Value v;
    if (auto e = json::Codec<json::Value>::from_text(r, v); !e) return e;
    return from_value(std::move(v), out);
  }
  static void write(json::Writer& w, const T& v) { C::write(w, v); }
  static json::Value to_value(const T& v) { return C::to_value(v); }
  static bool empty(const T& v) { return C::empty(v); }
};

// The texts of a list, in order; other elements are skipped, and a value that
// is not a list has none.
struct Texts {
  static std::string expected() { return "a sequence"; }
  static json::Expected<void> from_value(json::Value&& v, std::vector<std::string>& out);
  static json::Expected<void> from_text(json::TextReader& r, std::vector<std::string>& out);
  static void write(json::Writer& w, const std::vector<std::string>& v) {
    json::Codec<std::vector<std::string>>::write(w, v);
  }
  static json::Value to_value(const std::vector<std::string>& v) { return v; }
  static bool empty(const std::vector<std::string>& v) { return v.empty(); }
};

// A record read from an object's members only; any other value reads as the
// record's defaults (an array is not read by position).
template <class R>
struct Members {
  static std::string expected() { return json::Codec<R>::expected(); }
  static json::Expected<void> from_value(json::Value&& v, R& out) {
    out = R{};
    if (!v.is_object()) return {};
    auto r = json::from_object<R>(std::move(v.get_ref<json::Object&>()));
    if (r) out = std::move(*r);
    return {};
  }
  static json::Expected<void> from_text(json::TextReader& r, R& out) {
    json::Value v;
    if (auto e = json::Codec<json::Value>::from_text(r, v); !e) return e;
    return from_value(std::move(v), out);
  }
  static void write(json::Writer& w, const R& v) { json::Codec<R>::write(w, v); }
  static json::Value to_value(const R& v) { return json::Codec<R>::to_value(v); }
  static bool empty(const R&) { return false; }
};

// The arguments of one request: the members of `args` are moved into the
// record (a secret among them is wiped as it is moved).
template <class R>
R ext_args(json::Value& args) {
  R out{};
  (void)Members<R>::from_value(std::move(args), out);
  return out;
}

// One request of the extension: its id, its operation and the operation's
// arguments (an object; any other value reads as an empty one).
struct ExtRequest {
  std::string requestId;
  std::string op;
  json::Value args = json::Value::object();
};
const json::Record<ExtRequest>& json_record(std::type_identity<ExtRequest>);

// "match", "search", "cards": the page, a frame's address first where the
// operation reads one, and the search text.
struct ExtPageArgs {
  std::string url;
  std::string frameUrl;
  std::string query;
};
const json::Record<ExtPageArgs>& json_record(std::type_identity<ExtPageArgs>);

// "fill": a login's fields into a page.
struct ExtFillArgs {
  std::string vault;
  std::string id;
  std::string url;
  std::string frameUrl;
  std::string addSite;
  std::vector<std::string> fields;
};
const json::Record<ExtFillArgs>& json_record(std::type_identity<ExtFillArgs>);

// "copy": one field of a login to the clipboard.
struct ExtCopyArgs {
  std::string vault;
  std::string id;
  std::string field;
};
const json::Record<ExtCopyArgs>& json_record(std::type_identity<ExtCopyArgs>);

// "add_site": the page's site or host added to a login.
struct ExtAddSiteArgs {
  std::string vault;
  std::string id;
  std::string url;
  std::string scope;
};
const json::Record<ExtAddSiteArgs>& json_record(std::type_identity<ExtAddSiteArgs>);

// "capture": a login the page sent. The password is a secret.
struct ExtCaptureArgs {
  std::string url;
  std::string frameUrl;
  std::string username;
  vault_core::SecureString password;
};
const json::Record<ExtCaptureArgs>& json_record(std::type_identity<ExtCaptureArgs>);

// "capture_save": where a captured login goes; a username that is not a text
// keeps the captured one.
struct ExtCaptureSaveArgs {
  std::string id;
  std::string mode;
  std::string vault;
  std::string item;
  std::string title;
  std::optional<std::string> username;
};
const json::Record<ExtCaptureSaveArgs>& json_record(std::type_identity<ExtCaptureSaveArgs>);

// "capture_dismiss", "never_save": a pending capture, and the page it came from.
struct ExtPendingArgs {
  std::string id;
  std::string url;
  std::string frameUrl;
};
const json::Record<ExtPendingArgs>& json_record(std::type_identity<ExtPendingArgs>);

// "set_site": a site put on or taken off a never list.
struct ExtSetSiteArgs {
  std::string list;
  std::string site;
  bool on = true;
};
const json::Record<ExtSetSiteArgs>& json_record(std::type_identity<ExtSetSiteArgs>);

// "generate": a new password, and a username too when `username` is true.
struct ExtGenerateArgs {
  std::string url;
  std::string frameUrl;
  bool username = false;
};
const json::Record<ExtGenerateArgs>& json_record(std::type_identity<ExtGenerateArgs>);

// "generate_use": a generated password saved with the username typed.
struct ExtGenerateUseArgs {
  std::string id;
  std::string url;
  std::string frameUrl;
  std::string username;
};
const json::Record<ExtGenerateUseArgs>& json_record(std::type_identity<ExtGenerateUseArgs>);

// "identity_fill": an identity's fields into a page.
struct ExtIdentityFillArgs {
  std::string url;
  std::string vault;
  std::string id;
  std::vector<std::string> fields;
};
const json::Record<ExtIdentityFillArgs>& json_record(std::type_identity<ExtIdentityFillArgs>);

// One frame of a card fill and the card parts it holds.
struct ExtCardFrame {
  std::string frameUrl;
  std::vector<std::string> parts;
};
const json::Record<ExtCardFrame>& json_record(std::type_identity<ExtCardFrame>);

// "card_fill": a card's parts into the frames of a page; every element of
// `frames` is a frame (one that is not an object has no address and no parts).
struct ExtCardFillArgs {
  std::string url;
  std::string vault;
  std::string id;
  std::vector<ExtCardFrame> frames;
};
const json::Record<ExtCardFillArgs>& json_record(std::type_identity<ExtCardFillArgs>);

// The page address of a request: a non-empty frame address, else the page's.
inline const std::string& page_url(const std::string& frame_url, const std::string& url) {
  return frame_url.empty() ? url : frame_url;
}

}  // namespace vault::records
