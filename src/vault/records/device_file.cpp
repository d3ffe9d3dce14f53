/*
 * Converts the device enrolment file between JSON text and DeviceFile. Most types are described by
 * a table of keys, but KeyForm has a hand-written codec, because its "kind" tag decides what else
 * is required and may come after the data it governs. Its two readers, one for parsed values and
 * one for text, therefore set the other members aside until the tag is known, then share
 * finish_object and finish_array. Those two assign the result only once all checks have passed.
 */
#include "vault/records/device_file.hpp"

#include <utility>

namespace vault_core::json {

using vault::records::KeyForm;

namespace {

// The writers index this list by the numeric value of KeyForm::Kind, so its order must follow the
// enum: 0 is "enclave", 1 is "software". A new kind needs an entry here and a case in kind_of.
const std::vector<std::string_view> kKinds{"enclave", "software"};

// The match is exact, including case: "Software" is an unknown variant.
Expected<KeyForm::Kind> kind_of(std::string_view s) {
  if (s == "enclave") return KeyForm::Kind::Enclave;
  if (s == "software") return KeyForm::Kind::Software;
  return fail(unknown_variant(s, kKinds));
}

// The members set aside while the tag was looked for, in text order.
using SetAside = std::vector<std::pair<std::string, Value>>;

// For an enclave key the members set aside are not looked at, so even a stray "sealed" is accepted
// and dropped. A software key needs exactly one "sealed", and it must be a string.
Expected<void> finish_object(std::optional<KeyForm::Kind> kind, SetAside& rest, KeyForm& out) {
  if (!kind) return fail(missing_field("kind"));
  KeyForm k;
  k.kind = *kind;
  if (*kind == KeyForm::Kind::Software) {
    bool seen = false;
    // The loop runs on after a match so that a second "sealed" is noticed. Other unknown keys are
    // skipped without error.
    for (auto& [key, v] : rest) {
      if (key != "sealed") continue;
      if (seen) return fail(duplicate_field("sealed"));
      if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
      k.sealed = v.get<std::string>();
      seen = true;
    }
    if (!seen) return fail(missing_field("sealed"));
  }
  out = std::move(k);
  return {};
}

// The array form is positional and stricter than the object form: an enclave key may have nothing
// after its tag, while a software key needs exactly one string. An empty array arrives here
// without a kind and fails as a missing "kind".
Expected<void> finish_array(std::optional<KeyForm::Kind> kind, Array& rest, KeyForm& out) {
  if (!kind) return fail(missing_field("kind"));
  KeyForm k;
  k.kind = *kind;
  if (*kind == KeyForm::Kind::Enclave) {
    if (!rest.empty()) return fail(invalid_length(rest.size(), "0 elements in sequence"));
  } else {
    if (rest.empty()) return fail(invalid_length(0, "struct variant KeyForm::Software with 1 element"));
    if (!rest[0].is_string()) return fail(invalid_type(describe(rest[0]), "a string"));
    // The type of the first element is tested before the count, so ["software", 1, 2] reports the
    // wrong type. ["software", "a", "b"] gets this far and reports length 2, as the tag is not
    // counted.
    if (rest.size() > 1) return fail(invalid_length(rest.size(), "1 element in sequence"));
    k.sealed = rest[0].get<std::string>();
  }
  out = std::move(k);
  return {};
}

Expected<KeyForm::Kind> key_kind_from_value(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "variant identifier"));
  return kind_of(v.get_ref<const std::string&>());
}

}  // namespace

// Moves the members out of `v`, so the caller must not rely on its contents afterwards, even when
// the read fails.
Expected<void> Codec<KeyForm>::from_value(Value&& v, KeyForm& out) {
  if (v.is_object()) {
    std::optional<KeyForm::Kind> kind;
    SetAside rest;
    for (auto& [key, e] : v.get_ref<Object&>()) {
      if (key == "kind") {
        auto k = key_kind_from_value(e);
        if (!k) return fail(k.error());
        kind = *k;
      } else {
        rest.emplace_back(key, std::move(e));
      }
    }
    return finish_object(kind, rest, out);
  }
  if (v.is_array()) {
    auto& arr = v.get_ref<Array&>();
    std::optional<KeyForm::Kind> kind;
    Array rest;
    if (!arr.empty()) {
      auto k = key_kind_from_value(arr[0]);
      if (!k) return fail(k.error());
      kind = *k;
      // Everything after the tag: ["software", "abc"] leaves one element, "abc".
      rest.assign(std::make_move_iterator(arr.begin() + 1), std::make_move_iterator(arr.end()));
    }
    return finish_array(kind, rest, out);
  }
  return fail(invalid_type(describe(v), expected()));
}

// Accepts the same two shapes as from_value, but reads straight from the text. The first character
// is kept in `p`, because it is needed again at the end to choose the matching finish function.
Expected<void> Codec<KeyForm>::from_text(TextReader& r, KeyForm& out) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p != '{' && *p != '[') return fail(r.invalid_type_here(expected()));
  std::optional<KeyForm::Kind> kind;
  // Reads the tag at the reader's place.
  auto read_kind = [&]() -> Expected<void> {
    const auto q = r.peek_ws();
    if (!q) return fail(r.peek_error("EOF while parsing a value"));
    if (*q != '"') return fail(r.invalid_type_here("variant identifier"));
    // Steps over the opening quote, since string_body starts inside the string.
    r.eat();
    auto s = r.string_body();
    if (!s) return fail(s.error());
    auto k = kind_of(*s);
    // kind_of knows nothing of the reader and gives a bare message, so it is turned into a reader
    // error here. The error of string_body is passed on unchanged.
    if (!k) return fail(r.error(k.error()));
    kind = *k;
    return {};
  };
  SetAside rest_obj;
  Array rest_arr;
  Expected<void> res;
  if (*p == '{') {
    // The first callback refuses a second "kind". A repeated "sealed" is not refused there;
    // finish_object judges it, because it matters only for a software key.
    res = r.read_object(
        [&](std::string_view key) -> std::optional<std::string> {
          if (key == "kind" && kind) return duplicate_field("kind");
          return std::nullopt;
        },
        [&](std::string_view k) -> Expected<void> {
          if (k == "kind") return read_kind();
          std::string key(k);
          // The value is parsed whole, whatever its type, because the tag that says what it should
          // be may not have been seen yet.
          auto v = r.parse_value();
          if (!v) return fail(v.error());
          rest_obj.emplace_back(std::move(key), std::move(*v));
          return {};
        });
  } else {
    res = r.read_array([&]() -> Expected<void> {
      // The first element has to be the tag: read_kind either sets `kind` or ends the read, so
      // each later element goes to the list set aside.
      if (!kind) return read_kind();
      auto v = r.parse_value();
      if (!v) return fail(v.error());
      rest_arr.push_back(std::move(*v));
      return {};
    });
  }
  if (!res) return res;
  auto done = *p == '{' ? finish_object(kind, rest_obj, out) : finish_array(kind, rest_arr, out);
  if (!done) return fail(r.error(done.error()));
  return {};
}

// "sealed" is written only for a software key. Text left in that field of an enclave key is lost
// on a round trip, so two values that compare unequal can write the same JSON.
void Codec<KeyForm>::write(Writer& w, const KeyForm& v) {
  w.begin_json_object();
  w.key("kind");
  w.string(kKinds[static_cast<std::size_t>(v.kind)]);
  if (v.kind == KeyForm::Kind::Software) {
    w.key("sealed");
    w.string(v.sealed);
  }
  w.end_json_object();
}

// Must give the same shape as write, so that both outputs can be read by either reader.
Value Codec<KeyForm>::to_value(const KeyForm& v) {
  Value out = Value::object();
  out["kind"] = std::string(kKinds[static_cast<std::size_t>(v.kind)]);
  if (v.kind == KeyForm::Kind::Software) out["sealed"] = v.sealed;
  return out;
}

}  // namespace vault_core::json

namespace vault::records {

// The texts stand in the order of the enum values: Password is 0, Owner is 1.
const json::Enum<UnlockMode>& json_enum(std::type_identity<UnlockMode>) {
  static const json::Enum<UnlockMode> e{{"password", "owner"}};
  return e;
}

const json::Record<ListSeen>& json_record(std::type_identity<ListSeen>) {
  using R = ListSeen;
  // Built on the first call and then shared; the returned reference stays valid because the table
  // is static.
  static const json::Record<R> r{"ListSeen",
                                 {
                                     json::required("owner", &R::owner),
                                     json::required("version", &R::version),
                                 }};
  return r;
}

// Enrolment cannot be read without its version, account, device id, record and key. The other rows
// are defaulted or optional, so a file that lacks them still reads. "unlock", "grants" and
// "counters" are not marked omit_if_empty, unlike the rest of those, so they keep their place in
// the output even when they hold nothing.
const json::Record<DeviceFile>& json_record(std::type_identity<DeviceFile>) {
  using R = DeviceFile;
  static const json::Record<R> r{"DeviceFile",
                                 {
                                     json::required("v", &R::v),
                                     json::defaulted("unlock", &R::unlock),
                                     json::required("account", &R::account),
                                     json::required("deviceId", &R::deviceId),
                                     json::required("record", &R::record),
                                     json::defaulted("grants", &R::grants),
                                     json::required("key", &R::key),
                                     json::optional("touchId", &R::touchId).omit_if_empty(),
                                     json::defaulted("counters", &R::counters),
                                     json::defaulted("metas", &R::metas).omit_if_empty(),
                                     json::optional("homeServer", &R::homeServer).omit_if_empty(),
                                     json::defaulted("lists", &R::lists).omit_if_empty(),
                                     json::defaulted("formerRecords", &R::formerRecords).omit_if_empty(),
                                     json::defaulted("taken", &R::taken).omit_if_empty(),
                                 }};
  return r;
}

json::Expected<DeviceFile> device_file_from_json(std::string_view text) { return json::from_text<DeviceFile>(text); }
json::Expected<DeviceFile> device_file_from_json(vault_core::ByteView bytes) {
  return json::from_text<DeviceFile>(bytes);
}
std::string write_device_file_json(const DeviceFile& f) { return json::to_pretty_text(f); }

}  // namespace vault::records
