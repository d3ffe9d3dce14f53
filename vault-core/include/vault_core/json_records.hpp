#pragma once
// JSON of the system: declarative record tables that read records from text
// or from values and write them back, the codecs behind them, and the entry
// points for any type with a codec.
//
// ---------------------------------------------------------------------------
// Record tables (worked example)
//
//   struct Stamp {
//     std::uint64_t ms = 0;
//     std::uint32_t c = 0;
//     std::string d;
//   };
//   struct Field {
//     std::string v;
//     FieldKind k = FieldKind::Text;        // an enumeration, see below
//     Stamp s;
//     std::vector<std::string> tags;        // defaulted: absent gives {}
//     std::optional<std::string> note;      // optional: absent or null gives none
//   };
//
//   // In the record's own namespace (found by argument-dependent lookup):
//   inline const json::Record<Stamp>& json_record(std::type_identity<Stamp>) {
//     static const json::Record<Stamp> r{"Stamp", {
//         json::required("ms", &Stamp::ms),
//         json::required("c", &Stamp::c),
//         json::required("d", &Stamp::d),
//     }};
//     return r;
//   }
//   inline const json::Record<Field>& json_record(std::type_identity<Field>) {
//     static const json::Record<Field> r{"Field", {
//         json::required("v", &Field::v),
//         json::required("k", &Field::k),
//         json::required("s", &Field::s),                      // nested record
//         json::defaulted("tags", &Field::tags).omit_if_empty(),
//         json::optional("note", &Field::note).omit_if_empty(),
//     }};
//     return r;
//   }
//   inline const json::Enum<FieldKind>& json_enum(std::type_identity<FieldKind>) {
//     static const json::Enum<FieldKind> e{{"text", "secret", "url", "totp", "notes"}};
//     return e;   // json::Enum<Kind>{{...}, Kind::Unknown} reads unknown texts as Kind::Unknown
//   }
//
//   auto f = json::from_text<Field>(R"({"v":"x","k":"text","s":[1,2,"d"]})");
//   auto g = json::from_value<Field>(std::move(value));   // object, array or an error
//   std::string compact = json::to_text(*f);               // members in table order
//   std::string pretty = json::to_pretty_text(*f);
//   json::Value v = json::to_value(*f);                    // keys then print sorted
//
// Rules: `required` must be present (null refused); `defaulted` may be absent
// and then keeps the value the struct's default member initializer gave it;
// `optional` (field type std::optional<T>) may be absent or null; in the array
// form a missing `required` or `optional_needed` element fails, a missing
// `defaulted` or `optional` one keeps its default. Unknown keys are skipped.
// Member types come from the field's C++ type through `json::Codec<T>`:
// std::string, SecureString, bool, std::uint32_t, std::uint64_t, double,
// Bytes / SecureBytes (canonical standard base64), std::vector<T>,
// std::map<std::string, T>, std::optional<T>, json::Value (any value), every
// type with `json_record` (record) or `json_enum` (enumeration). Another codec
// can be named per member: `json::required<json::B64Url>("id", &X::id)`,
// `json::defaulted<json::Usize>("length", &X::length)`.
//
// Other entry points: `from_object<R>(Object&&)` / `from_array<R>(Array&&)`
// read the object or array form alone (an object the caller already holds,
// the elements of an array); `Record::key_index` is the member-key matcher;
// `from_elements_skipping<T>` reads a list and drops elements that fail.
// A hand-written codec (a struct with the six static functions listed at
// `Codec` below) can drive `TextReader` directly for rules no table states;
// `enum_from_value` / `enum_from_text` give the enumeration shapes with the
// variant step left to it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_core/json_reader.hpp"
#include "vault_core/json_value.hpp"
#include "vault_core/json_writer.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::json {

// Codecs: how one C++ type is read and written.
//
// A codec C for type T has:
//   static std::string expected();                         // "a string", "u64", "struct Stamp", ...
//   static Expected<void> from_value(Value&& v, T& out);
//   static Expected<void> from_text(TextReader& r, T& out);
//   static void write(Writer& w, const T& v);
//   static Value to_value(const T& v);
//   static bool empty(const T& v);                         // for omit_if_empty
template <class T, class = void>
struct Codec;

template <class R>
struct Record;
template <class E>
struct Enum;

namespace detail {
template <class T>
concept HasRecord = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept HasEnum = requires { json_enum(std::type_identity<T>{}); };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class R>
const Record<R>& record_of() {
  return json_record(std::type_identity<R>{});
}
template <class E>
const Enum<E>& enum_of() {
  return json_enum(std::type_identity<E>{});
}

// Text.
template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Expected<void> from_value(Value&& v, std::string& out);
  static Expected<void> from_text(TextReader& r, std::string& out);
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};
template <>
struct Codec<SecureString> {
  static std::string expected() { return "a string"; }
  static Expected<void> from_value(Value&& v, SecureString& out);
  static Expected<void> from_text(TextReader& r, SecureString& out);
  static void write(Writer& w, const SecureString& v) { w.string(v.view()); }
  static Value to_value(const SecureString& v) { return Value(std::string(v.view())); }
  static bool empty(const SecureString& v) { return v.empty(); }
};
template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Expected<void> from_value(Value&& v, bool& out);
  static Expected<void> from_text(TextReader& r, bool& out);
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
  static bool empty(bool v) { return !v; }
};
template <>
struct Codec<std::uint64_t> {
  static std::string expected() { return "u64"; }
  static Expected<void> from_value(Value&& v, std::uint64_t& out);
  static Expected<void> from_text(TextReader& r, std::uint64_t& out);
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static Value to_value(std::uint64_t v) { return Value(v); }
  static bool empty(std::uint64_t v) { return v == 0; }
};
template <>
struct Codec<std::uint32_t> {
  static std::string expected() { return "u32"; }
  static Expected<void> from_value(Value&& v, std::uint32_t& out);
  static Expected<void> from_text(TextReader& r, std::uint32_t& out);
  static void write(Writer& w, std::uint32_t v) { w.u64(v); }
  static Value to_value(std::uint32_t v) { return Value(static_cast<std::uint64_t>(v)); }
  static bool empty(std::uint32_t v) { return v == 0; }
};
template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Expected<void> from_value(Value&& v, double& out);
  static Expected<void> from_text(TextReader& r, double& out);
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v) { return Value(v); }
  static bool empty(double v) { return v == 0; }
};
// Byte strings as canonical standard base64 with padding.
template <>
struct Codec<Bytes> {
  static std::string expected() { return "a string"; }
  static Expected<void> from_value(Value&& v, Bytes& out);
  static Expected<void> from_text(TextReader& r, Bytes& out);
  static void write(Writer& w, const Bytes& v);
  static Value to_value(const Bytes& v);
  static bool empty(const Bytes& v) { return v.empty(); }
};
template <>
struct Codec<SecureBytes> {
  static std::string expected() { return "a string"; }
  static Expected<void> from_value(Value&& v, SecureBytes& out);
  static Expected<void> from_text(TextReader& r, SecureBytes& out);
  static void write(Writer& w, const SecureBytes& v);
  static Value to_value(const SecureBytes& v);
  static bool empty(const SecureBytes& v) { return v.empty(); }
};
// Any value, kept as it is.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Expected<void> from_value(Value&& v, Value& out) {
    out = std::move(v);
    return {};
  }
  static Expected<void> from_text(TextReader& r, Value& out);
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
  static bool empty(const Value& v) { return v.is_null(); }
};

// Byte strings as base64url without padding (a per-member codec).
struct B64Url {
  static std::string expected() { return "a string"; }
  static Expected<void> from_value(Value&& v, Bytes& out);
  static Expected<void> from_text(TextReader& r, Bytes& out);
  static void write(Writer& w, const Bytes& v);
  static Value to_value(const Bytes& v);
  static bool empty(const Bytes& v) { return v.empty(); }
};

// Unsigned 64-bit counts whose errors name "usize" (a per-member codec).
struct Usize {
  static std::string expected() { return "usize"; }
  static Expected<void> from_value(Value&& v, std::size_t& out);
  static Expected<void> from_text(TextReader& r, std::size_t& out);
  static void write(Writer& w, std::size_t v) { w.u64(v); }
  static Value to_value(std::size_t v) { return Value(static_cast<std::uint64_t>(v)); }
  static bool empty(std::size_t v) { return v == 0; }
};

// Optional: null (or an absent member) is none; C reads the value inside.
template <class T, class C = Codec<T>>
struct OptionalCodec {
  static std::string expected() { return C::expected(); }
  static Expected<void> from_value(Value&& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T t{};
    if (auto r = C::from_value(std::move(v), t); !r) return r;
    out = std::move(t);
    return {};
  }
  static Expected<void> from_text(TextReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      if (auto e = r.ident("ull"); !e) return e;
      out.reset();
      return {};
    }
    T t{};
    if (auto e = C::from_text(r, t); !e) return e;
    out = std::move(t);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? C::to_value(*v) : Value(nullptr); }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// List.
template <class T, class Elem = Codec<T>>
struct ListCodec {
  static std::string expected() { return "a sequence"; }
  static Expected<void> from_value(Value&& v, std::vector<T>& out) {
    if (!v.is_array()) return fail(invalid_type(describe(v), "a sequence"));
    auto& arr = v.get_ref<Array&>();
    out.clear();
    out.reserve(arr.size());
    for (auto& e : arr) {
      T t{};
      if (auto r = Elem::from_value(std::move(e), t); !r) return r;
      out.push_back(std::move(t));
    }
    return {};
  }
  static Expected<void> from_text(TextReader& r, std::vector<T>& out) {
    if (r.peek_ws() != '[') return fail(r.invalid_type_here("a sequence"));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    out.clear();
    bool first = true;
    Expected<void> res;
    while (true) {
      auto more = r.next_element(first);
      if (!more) {
        res = fail(more.error());
        break;
      }
      if (!*more) break;
      T t{};
      if (auto e = Elem::from_text(r, t); !e) {
        res = e;
        break;
      }
      out.push_back(std::move(t));
    }
    r.leave();
    auto end = r.end_array();
    if (!res) return res;
    return end;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_json_array();
    for (const auto& e : v) Elem::write(w, e);
    w.end_json_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(Elem::to_value(e));
    return out;
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};
template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// Map of text to T: keys in byte order; a key given twice keeps the later value.
template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
  using M = std::map<std::string, T, Cmp>;
  static std::string expected() { return "a map"; }
  static Expected<void> from_value(Value&& v, M& out) {
    if (!v.is_object()) return fail(invalid_type(describe(v), "a map"));
    out.clear();
    for (auto& [k, e] : v.get_ref<Object&>()) {
      T t{};
      if (auto r = Codec<T>::from_value(std::move(e), t); !r) return r;
      out.insert_or_assign(k, std::move(t));
    }
    return {};
  }
  static Expected<void> from_text(TextReader& r, M& out) {
    if (r.peek_ws() != '{') return fail(r.invalid_type_here("a map"));
    if (auto e = r.enter(); !e) return e;
    r.eat();
    out.clear();
    bool first = true;
    Expected<void> res;
    while (true) {
      auto more = r.next_key(first);
      if (!more) {
        res = fail(more.error());
        break;
      }
      if (!*more) break;
      r.eat();
      auto k = r.string_body();
      if (!k) {
        res = fail(k.error());
        break;
      }
      std::string key(*k);
      if (auto e = r.colon(); !e) {
        res = e;
        break;
      }
      T t{};
      if (auto e = Codec<T>::from_text(r, t); !e) {
        res = e;
        break;
      }
      out.insert_or_assign(std::move(key), std::move(t));
    }
    r.leave();
    auto end = r.end_object();
    if (!res) return res;
    return end;
  }
  static void write(Writer& w, const M& v) {
    w.begin_json_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_json_object();
  }
  static Value to_value(const M& v) {
    Value out = Value::object();
    for (const auto& [k, e] : v) out[k] = Codec<T>::to_value(e);
    return out;
  }
  static bool empty(const M& v) { return v.empty(); }
};

// ---------------------------------------------------------------------------
// Enumerations: a text, or an object with that single key and a null value.

template <class E>
struct Enum {
  // Texts in ordinal order (E's values 0, 1, 2, ...).
  std::vector<std::string_view> texts;
  // What an unrecognised text reads as; none: "unknown variant" error.
  std::optional<E> other = std::nullopt;

  std::string_view text(E e) const { return texts.at(static_cast<std::size_t>(e)); }
  // The variant of a text: the match, `other`, or the unknown-variant error.
  Expected<E> variant(std::string_view s) const {
    for (std::size_t n = 0; n < texts.size(); ++n) {
      if (texts[n] == s) return static_cast<E>(n);
    }
    if (other) return *other;
    return fail(unknown_variant(s, texts));
  }
};

// Enumeration reading with the variant step left to the caller: `variant`
// takes the text (of the string, or the single key) and sets the result or
// gives an error text. The value form then checks the key's value is null.
using VariantStep = std::function<Expected<void>(std::string_view)>;
Expected<void> enum_from_value(Value&& v, const VariantStep& variant);
Expected<void> enum_from_text(TextReader& r, const VariantStep& variant);

template <class E>
  requires detail::HasEnum<E>
struct Codec<E> {
  static std::string expected() { return "string or map"; }
  static Expected<void> from_value(Value&& v, E& out) {
    return enum_from_value(std::move(v), [&](std::string_view s) -> Expected<void> {
      auto e = enum_of<E>().variant(s);
      if (!e) return fail(e.error());
      out = *e;
      return {};
    });
  }
  static Expected<void> from_text(TextReader& r, E& out) {
    return enum_from_text(r, [&](std::string_view s) -> Expected<void> {
      auto e = enum_of<E>().variant(s);
      if (!e) return fail(r.error(e.error()));
      out = *e;
      return {};
    });
  }
  static void write(Writer& w, E v) { w.string(enum_of<E>().text(v)); }
  static Value to_value(E v) { return Value(std::string(enum_of<E>().text(v))); }
  static bool empty(E) { return false; }
};

template <class E>
Value enum_to_value(E e) {
  return Codec<E>::to_value(e);
}


// ---------------------------------------------------------------------------
// Records

enum class Rule : std::uint8_t {
  Required,        // must be present; in arrays its element is needed
  Defaulted,       // absent keeps the default; null refused
  Optional,        // absent or null gives none; a missing array element too
  OptionalNeeded,  // as Optional, but its array element cannot be left off
};

template <class R>
struct Member {
  std::string_view key;
  Rule rule = Rule::Required;
  bool omit_empty = false;  // the writer leaves the member out when empty / none
  bool written = true;
  std::function<Expected<void>(R&, Value&&)> from_value;
  std::function<Expected<void>(R&, TextReader&)> from_text;
  std::function<void(const R&, Writer&)> write;
  std::function<Value(const R&)> to_value;
  std::function<bool(const R&)> empty;

  // Left out by the writers when empty (none, "", [], {}, 0, false).
  Member&& omit_if_empty() && {
    omit_empty = true;
    return std::move(*this);
  }
  // Read only: never written.
  Member&& read_only() && {
    written = false;
    return std::move(*this);
  }
};

template <class R>
struct Record {
  std::string_view name;  // "Stamp": errors say "struct Stamp"
  std::vector<Member<R>> members;

  // Position of a key in the table, exact byte match; none for other keys.
  std::optional<std::size_t> key_index(std::string_view key) const {
    for (std::size_t n = 0; n < members.size(); ++n) {
      if (members[n].key == key) return n;
    }
    return std::nullopt;
  }
};

namespace detail {
template <class C, class R, class T>
Member<R> make_member(std::string_view key, T R::*field, Rule rule) {
  Member<R> m;
  m.key = key;
  m.rule = rule;
  m.from_value = [field](R& r, Value&& v) { return C::from_value(std::move(v), r.*field); };
  m.from_text = [field](R& r, TextReader& t) { return C::from_text(t, r.*field); };
  m.write = [field](const R& r, Writer& w) { C::write(w, r.*field); };
  m.to_value = [field](const R& r) { return C::to_value(r.*field); };
  m.empty = [field](const R& r) { return C::empty(r.*field); };
  return m;
}
template <class C, class T>
using CodecFor = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
}  // namespace detail

template <class C = void, class R, class T>
Member<R> required(std::string_view key, T R::*field) {
  return detail::make_member<detail::CodecFor<C, T>>(key, field, Rule::Required);
}
template <class C = void, class R, class T>
Member<R> defaulted(std::string_view key, T R::*field) {
  return detail::make_member<detail::CodecFor<C, T>>(key, field, Rule::Defaulted);
}
// For optional members a named codec C reads the value inside the optional.
template <class C = void, class R, class T>
Member<R> optional(std::string_view key, std::optional<T> R::*field) {
  return detail::make_member<OptionalCodec<T, detail::CodecFor<C, T>>>(key, field, Rule::Optional);
}
template <class C = void, class R, class T>
Member<R> optional_needed(std::string_view key, std::optional<T> R::*field) {
  return detail::make_member<OptionalCodec<T, detail::CodecFor<C, T>>>(key, field, Rule::OptionalNeeded);
}

// Record reading, for code that reads parts of a record itself.
template <class R>
Expected<R> from_object(Object&& obj);
template <class R>
Expected<R> from_array(Array&& arr);

template <class R>
  requires detail::HasRecord<R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(record_of<R>().name); }

  static Expected<void> from_value(Value&& v, R& out) {
    Expected<R> r;
    if (v.is_object()) r = from_object<R>(std::move(v.get_ref<Object&>()));
    else if (v.is_array()) r = from_array<R>(std::move(v.get_ref<Array&>()));
    else return fail(invalid_type(describe(v), expected()));
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  }

  static Expected<void> from_text(TextReader& t, R& out) {
    const auto& rec = record_of<R>();
    const auto p = t.peek_ws();
    if (!p) return fail(t.peek_error("EOF while parsing a value"));
    if (*p != '[' && *p != '{') return fail(t.invalid_type_here(expected()));
    if (auto e = t.enter(); !e) return e;
    t.eat();
    R r{};
    Expected<void> res = *p == '[' ? seq_from_text(t, rec, r) : map_from_text(t, rec, r);
    t.leave();
    if (!res) {
      (void)(*p == '[' ? t.end_array() : t.end_object());
      return res;
    }
    out = std::move(r);
    return {};
  }

  static void write(Writer& w, const R& v) {
    w.begin_json_object();
    for (const auto& m : record_of<R>().members) {
      if (!m.written || (m.omit_empty && m.empty(v))) continue;
      w.key(m.key);
      m.write(v, w);
    }
    w.end_json_object();
  }
  static Value to_value(const R& v) {
    Value out = Value::object();
    for (const auto& m : record_of<R>().members) {
      if (!m.written || (m.omit_empty && m.empty(v))) continue;
      out[std::string(m.key)] = m.to_value(v);
    }
    return out;
  }
  static bool empty(const R&) { return false; }

 private:
  static Expected<void> seq_from_text(TextReader& t, const Record<R>& rec, R& r) {
    bool first = true;
    for (std::size_t n = 0; n < rec.members.size(); ++n) {
      auto more = t.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) {
        const Rule rule = rec.members[n].rule;
        if (rule == Rule::Required || rule == Rule::OptionalNeeded) {
          (void)t.end_array();
          return fail(t.error(invalid_length(n, struct_with(rec.name, rec.members.size()))));
        }
        continue;
      }
      if (auto e = rec.members[n].from_text(r, t); !e) return e;
    }
    return t.end_array();
  }
  static Expected<void> map_from_text(TextReader& t, const Record<R>& rec, R& r) {
    std::vector<bool> seen(rec.members.size(), false);
    bool first = true;
    while (true) {
      auto more = t.next_key(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      t.eat();
      auto k = t.string_body();
      if (!k) return fail(k.error());
      const auto n = rec.key_index(*k);
      if (n && seen[*n]) return fail(t.error(duplicate_field(rec.members[*n].key)));
      if (auto e = t.colon(); !e) return e;
      if (!n) {
        if (auto e = t.skip_value(); !e) return e;
        continue;
      }
      seen[*n] = true;
      if (auto e = rec.members[*n].from_text(r, t); !e) return e;
    }
    if (auto e = t.end_object(); !e) return e;
    for (std::size_t n = 0; n < rec.members.size(); ++n) {
      if (!seen[n] && rec.members[n].rule == Rule::Required) return fail(t.error(missing_field(rec.members[n].key)));
    }
    return {};
  }
};

template <class R>
Expected<R> from_object(Object&& obj) {
  const auto& rec = record_of<R>();
  R r{};
  std::vector<bool> seen(rec.members.size(), false);
  for (auto& [k, v] : obj) {
    const auto n = rec.key_index(k);
    if (!n) continue;
    seen[*n] = true;
    if (auto e = rec.members[*n].from_value(r, std::move(v)); !e) return fail(e.error());
  }
  for (std::size_t n = 0; n < rec.members.size(); ++n) {
    if (!seen[n] && rec.members[n].rule == Rule::Required) return fail(missing_field(rec.members[n].key));
  }
  return r;
}

template <class R>
Expected<R> from_array(Array&& arr) {
  const auto& rec = record_of<R>();
  R r{};
  for (std::size_t n = 0; n < rec.members.size(); ++n) {
    if (n >= arr.size()) {
      const Rule rule = rec.members[n].rule;
      if (rule == Rule::Required || rule == Rule::OptionalNeeded) {
        return fail(invalid_length(n, struct_with(rec.name, rec.members.size())));
      }
      continue;
    }
    if (auto e = rec.members[n].from_value(r, std::move(arr[n])); !e) return fail(e.error());
  }
  if (arr.size() > rec.members.size()) return fail(invalid_length(arr.size(), "fewer elements in array"));
  return r;
}

// ---------------------------------------------------------------------------
// Entry points for any type with a codec (records, lists, maps, scalars).

// Reads from a value, taken over.
template <class T, class C = Codec<T>>
Expected<T> from_value(Value v) {
  T t{};
  if (auto r = C::from_value(std::move(v), t); !r) return fail(r.error());
  return t;
}
// Reads one whole document (white space may follow, nothing else).
template <class T, class C = Codec<T>>
Expected<T> from_text(std::string_view text) {
  TextReader r(text);
  T t{};
  if (auto e = C::from_text(r, t); !e) return fail(e.error());
  if (auto e = r.finish(); !e) return fail(e.error());
  return t;
}
template <class T, class C = Codec<T>>
Expected<T> from_text(ByteView bytes) {
  return from_text<T, C>(as_text(bytes));
}
// Compact text.
template <class T, class C = Codec<T>>
void write(std::string& out, const T& v) {
  Writer w(out);
  C::write(w, v);
}
template <class T, class C = Codec<T>>
std::string to_text(const T& v) {
  std::string out;
  write<T, C>(out, v);
  return out;
}
// Pretty text (two-space indent, no line feed at the end).
template <class T, class C = Codec<T>>
std::string to_pretty_text(const T& v) {
  std::string out;
  Writer w(out, Writer::Form::Pretty);
  C::write(w, v);
  return out;
}
template <class T, class C = Codec<T>>
Value to_value(const T& v) {
  return C::to_value(v);
}

// Each element of a list read as T; elements that do not read are dropped.
template <class T>
std::vector<T> from_elements_skipping(Array&& arr) {
  std::vector<T> out;
  for (auto& e : arr) {
    if (auto r = from_value<T>(std::move(e))) out.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Single member values read from a value.

Expected<Bytes> bytes_from_value(Value v);               // "invalid type: {}, expected a string" or the decoder's text
Expected<Bytes> bytes_from_ref(const Value& v);          // the same, the value left in place
Expected<std::optional<Bytes>> optional_bytes_from_value(Value v);
Value bytes_to_value(ByteView bytes);                    // standard base64 text
Value bytes_to_value(const std::optional<Bytes>& bytes); // null for none
Expected<std::uint64_t> u64_from_value(const Value& v);
Expected<std::uint32_t> u32_from_value(const Value& v);
Expected<bool> bool_from_value(const Value& v);

}  // namespace vault_core::json
