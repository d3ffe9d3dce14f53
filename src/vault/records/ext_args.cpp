/*
 * Reads the arguments of extension requests through one table of keys per request type. Each row
 * is defaulted and uses either a Lenient codec or Texts, so a missing member or one of the wrong
 * type leaves a default or a shortened list instead of failing the whole request. Code that uses
 * these records therefore cannot tell, for a plain text or flag, whether the sender left it out or
 * sent something unusable. Values are checked for type only, not for meaning.
 */
#include "vault/records/ext_args.hpp"

namespace vault::records {
namespace {

using Text = Lenient<std::string>;
using Flag = Lenient<bool>;

// An object, kept as it is; any other value is refused (and so left as the default).
struct ObjectValue {
  static std::string expected() { return "a map"; }
  // Arrays, texts, numbers and null are all refused. `out` is assigned only after the test, so a
  // refused value leaves it untouched.
  static json::Expected<void> from_value(json::Value&& v, json::Value& out) {
    if (!v.is_object()) return json::fail(json::invalid_type(json::describe(v), expected()));
    out = std::move(v);
    return {};
  }
  // The value is parsed completely before its type is tested. A well-formed value of the wrong
  // type has then been consumed, and the reader stands behind it, ready for the next member.
  static json::Expected<void> from_text(json::TextReader& r, json::Value& out) {
    json::Value v;
    if (auto e = json::Codec<json::Value>::from_text(r, v); !e) return e;
    return from_value(std::move(v), out);
  }
  static void write(json::Writer& w, const json::Value& v) { json::Codec<json::Value>::write(w, v); }
  static json::Value to_value(const json::Value& v) { return v; }
  // Only null counts as empty. An object without members, {}, is a real value here.
  static bool empty(const json::Value& v) { return v.is_null(); }
};

}  // namespace

// Keeps what is usable instead of refusing the list: ["a", 1, "b"] gives "a" and "b", and anything
// but an array gives an empty list. It does not fail on any value. Order, duplicates and empty
// texts are kept.
json::Expected<void> Texts::from_value(json::Value&& v, std::vector<std::string>& out) {
  // Cleared before the type test, so that a value that is no array does not leave earlier contents
  // behind.
  out.clear();
  if (!v.is_array()) return {};
  for (auto& e : v.get_ref<json::Array&>()) {
    if (e.is_string()) out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return {};
}

// Tolerance covers types, not syntax: malformed JSON is still returned as an error, because the
// reader could not find the end of the value.
json::Expected<void> Texts::from_text(json::TextReader& r, std::vector<std::string>& out) {
  json::Value v;
  if (auto e = json::Codec<json::Value>::from_text(r, v); !e) return e;
  return from_value(std::move(v), out);
}

// The arguments stay an unparsed object; this table checks only that they are one. For example,
// {"op": 5, "args": []} reads without error and leaves both members at their defaults.
const json::Record<ExtRequest>& json_record(std::type_identity<ExtRequest>) {
  using R = ExtRequest;
  static const json::Record<R> r{"ExtRequest",
                                 {
                                     json::defaulted<Text>("requestId", &R::requestId),
                                     json::defaulted<Text>("op", &R::op),
                                     json::defaulted<Lenient<json::Value, ObjectValue>>("args", &R::args),
                                 }};
  return r;
}

// Both addresses are taken as plain text and are not parsed here, so a malformed one passes this
// read and has to be dealt with by its user.
const json::Record<ExtPageArgs>& json_record(std::type_identity<ExtPageArgs>) {
  using R = ExtPageArgs;
  static const json::Record<R> r{"ExtPageArgs",
                                 {
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                     json::defaulted<Text>("query", &R::query),
                                 }};
  return r;
}

// "fields" goes through Texts, so one bad element costs only itself. The single texts have no such
// middle way: a wrong type loses the whole value.
const json::Record<ExtFillArgs>& json_record(std::type_identity<ExtFillArgs>) {
  using R = ExtFillArgs;
  static const json::Record<R> r{"ExtFillArgs",
                                 {
                                     json::defaulted<Text>("vault", &R::vault),
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                     json::defaulted<Text>("addSite", &R::addSite),
                                     json::defaulted<Texts>("fields", &R::fields),
                                 }};
  return r;
}

// "field" may be any text; whether the item has such a field is not tested by this read.
const json::Record<ExtCopyArgs>& json_record(std::type_identity<ExtCopyArgs>) {
  using R = ExtCopyArgs;
  static const json::Record<R> r{"ExtCopyArgs",
                                 {
                                     json::defaulted<Text>("vault", &R::vault),
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Text>("field", &R::field),
                                 }};
  return r;
}

// "scope" is kept as free text rather than an enum, so an unknown word is not refused or replaced
// here. Code that acts on it has to handle words it does not know.
const json::Record<ExtAddSiteArgs>& json_record(std::type_identity<ExtAddSiteArgs>) {
  using R = ExtAddSiteArgs;
  static const json::Record<R> r{"ExtAddSiteArgs",
                                 {
                                     json::defaulted<Text>("vault", &R::vault),
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("scope", &R::scope),
                                 }};
  return r;
}

// The password has its own codec type instead of the Text alias, so it is read as a SecureString
// and not as an ordinary std::string. Keep it that way when changing this row.
const json::Record<ExtCaptureArgs>& json_record(std::type_identity<ExtCaptureArgs>) {
  using R = ExtCaptureArgs;
  static const json::Record<R> r{"ExtCaptureArgs",
                                 {
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                     json::defaulted<Text>("username", &R::username),
                                     json::defaulted<Lenient<vault_core::SecureString>>("password", &R::password),
                                 }};
  return r;
}

// "username" is wrapped as an optional, unlike the other texts, so that an empty name the person
// entered can be told from no name at all: "" gives a present, empty text. The other members do
// not keep that difference.
const json::Record<ExtCaptureSaveArgs>& json_record(std::type_identity<ExtCaptureSaveArgs>) {
  using R = ExtCaptureSaveArgs;
  static const json::Record<R> r{"ExtCaptureSaveArgs",
                                 {
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Text>("mode", &R::mode),
                                     json::defaulted<Text>("vault", &R::vault),
                                     json::defaulted<Text>("item", &R::item),
                                     json::defaulted<Text>("title", &R::title),
                                     json::defaulted<Lenient<std::optional<std::string>>>("username", &R::username),
                                 }};
  return r;
}

// The id has to be sent as text. A number is not converted: {"id": 12} leaves the default, not
// "12".
const json::Record<ExtPendingArgs>& json_record(std::type_identity<ExtPendingArgs>) {
  using R = ExtPendingArgs;
  static const json::Record<R> r{"ExtPendingArgs",
                                 {
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                 }};
  return r;
}

// "on" takes only a JSON boolean. The text "true" or the number 1 is the wrong type and leaves the
// flag at its default.
const json::Record<ExtSetSiteArgs>& json_record(std::type_identity<ExtSetSiteArgs>) {
  using R = ExtSetSiteArgs;
  static const json::Record<R> r{"ExtSetSiteArgs",
                                 {
                                     json::defaulted<Text>("list", &R::list),
                                     json::defaulted<Text>("site", &R::site),
                                     json::defaulted<Flag>("on", &R::on),
                                 }};
  return r;
}

// "username" is a flag in this request but a text in ExtGenerateUseArgs and the capture records.
// Sending a name here, as in {"username": "ann"}, does not set it.
const json::Record<ExtGenerateArgs>& json_record(std::type_identity<ExtGenerateArgs>) {
  using R = ExtGenerateArgs;
  static const json::Record<R> r{"ExtGenerateArgs",
                                 {
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                     json::defaulted<Flag>("username", &R::username),
                                 }};
  return r;
}

// Here "username" is the text itself. A missing one cannot be told from a value of the wrong type,
// as this row has no optional around it.
const json::Record<ExtGenerateUseArgs>& json_record(std::type_identity<ExtGenerateUseArgs>) {
  using R = ExtGenerateUseArgs;
  static const json::Record<R> r{"ExtGenerateUseArgs",
                                 {
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                     json::defaulted<Text>("username", &R::username),
                                 }};
  return r;
}

// Unlike the login fill, this request has no row for a frame address, so only "url" tells where
// the fill is meant to go.
const json::Record<ExtIdentityFillArgs>& json_record(std::type_identity<ExtIdentityFillArgs>) {
  using R = ExtIdentityFillArgs;
  static const json::Record<R> r{"ExtIdentityFillArgs",
                                 {
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("vault", &R::vault),
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Texts>("fields", &R::fields),
                                 }};
  return r;
}

// Describes one element of the "frames" list in ExtCardFillArgs. "parts" keeps the order and any
// repeats as sent, and loses only elements that are not texts.
const json::Record<ExtCardFrame>& json_record(std::type_identity<ExtCardFrame>) {
  using R = ExtCardFrame;
  static const json::Record<R> r{"ExtCardFrame",
                                 {
                                     json::defaulted<Text>("frameUrl", &R::frameUrl),
                                     json::defaulted<Texts>("parts", &R::parts),
                                 }};
  return r;
}

// Tolerance works on two levels. Lenient around the list leaves "frames" at its default when the
// list as a whole cannot be read, for instance when it is a text. Inside a frame the rows of
// ExtCardFrame apply, so {"frameUrl": "u", "parts": ["number", 3]} keeps "u" and "number".
const json::Record<ExtCardFillArgs>& json_record(std::type_identity<ExtCardFillArgs>) {
  using R = ExtCardFillArgs;
  using Frames = Lenient<std::vector<ExtCardFrame>, json::ListCodec<ExtCardFrame, Members<ExtCardFrame>>>;
  static const json::Record<R> r{"ExtCardFillArgs",
                                 {
                                     json::defaulted<Text>("url", &R::url),
                                     json::defaulted<Text>("vault", &R::vault),
                                     json::defaulted<Text>("id", &R::id),
                                     json::defaulted<Frames>("frames", &R::frames),
                                 }};
  return r;
}

}  // namespace vault::records
