/*
 * Converts single member values between C++ types and JSON, with one route through a parsed Value
 * and another straight from the text by way of TextReader. The two routes apply matching type and
 * range rules, but errors raised from text also carry a position. Small helpers fetch a string or
 * a number at the cursor, and the codecs narrow, decode or copy the result into `out`. Byte
 * strings travel as base64, and the secure types wipe the plain buffers they pass through. Enums
 * are handed to a callback that judges the name.
 */
#include "vault_core/json_records.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vault_core/b64.hpp"

namespace vault_core::json {

namespace {

// The string member at the reader, as the reader's view of it.
Expected<std::string_view> string_here(TextReader& r) {
  // The view returned below lasts only until the reader decodes another string with an escape, so
  // callers copy or decode it before reading on.
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p != '"') return fail(r.invalid_type_here("a string"));
  r.eat();
  return r.string_body();
}

// Reads a string member from text into `out` (any string type).
template <class S>
Expected<void> text_string(TextReader& r, S& out) {
  auto s = string_here(r);
  if (!s) return fail(s.error());
  // Asks only for assign(pointer, length), which lets std::string and SecureString share this
  // code.
  out.assign(s->data(), s->size());
  return {};
}

// A number member from text; `expected` names the member's type.
Expected<TextReader::Number> text_number(TextReader& r, std::string_view expected) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p == '-') {
    // number() takes the sign as a flag and expects the cursor on the first digit.
    r.eat();
    return r.number(true);
  }
  if (*p >= '0' && *p <= '9') return r.number(false);
  return fail(r.invalid_type_here(expected));
}

template <class B>
Expected<void> decode_into(std::string_view text, B& out) {
  auto d = b64::decode_strict(text);
  if (!d) return fail(d.error());
  // `out` changes only after a successful decode. The temporary holds the decoded bytes in the
  // clear, so it is wiped before it is freed.
  out.assign(d->begin(), d->end());
  wipe(d->data(), d->size());
  return {};
}

template <class B>
Expected<void> bytes_text(TextReader& r, B& out) {
  // The base64 text reveals as much as the bytes do, so its copy lives in a SecureString.
  SecureString s;
  if (auto e = text_string(r, s); !e) return e;
  // The decoder knows nothing of the document, so r.error adds line and column to its message.
  if (auto e = decode_into(s.view(), out); !e) return fail(r.error(e.error()));
  return {};
}

// Plain bytes from text: decoded from the reader's view of the string into
// `out` itself, with no copy of the text and no second buffer.
Expected<void> plain_bytes_text(TextReader& r, Bytes& out) {
  auto s = string_here(r);
  if (!s) return fail(s.error());
  if (auto d = b64::decode_strict_into(*s, out); !d) return fail(r.error(d.error()));
  return {};
}

}  // namespace

Expected<void> Codec<std::string>::from_value(Value&& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  // get_ref needs the type check above, as it throws on a mismatch. The string is moved out, not
  // copied.
  out = std::move(v.get_ref<std::string&>());
  return {};
}
Expected<void> Codec<std::string>::from_text(TextReader& r, std::string& out) { return text_string(r, out); }

Expected<void> Codec<SecureString>::from_value(Value&& v, SecureString& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  auto& s = v.get_ref<std::string&>();
  out.assign(s.data(), s.size());
  // Clears the characters left in the parsed tree once the secure copy exists; the source string
  // keeps its length but not its content.
  wipe(s.data(), s.size());
  return {};
}
Expected<void> Codec<SecureString>::from_text(TextReader& r, SecureString& out) { return text_string(r, out); }

Expected<void> Codec<bool>::from_value(Value&& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}
Expected<void> Codec<bool>::from_text(TextReader& r, bool& out) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p == 't' || *p == 'f') {
    r.eat();
    if (auto e = r.ident(*p == 't' ? "rue" : "alse"); !e) return e;
    // `p` holds a copy of the letter seen before eat(), so it still tells true from false after
    // the literal has been read.
    out = *p == 't';
    return {};
  }
  return fail(r.invalid_type_here("a boolean"));
}

namespace {
Expected<std::uint64_t> unsigned_from_value(const Value& v, std::string_view word) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    // A Value may hold a non-negative number in its signed form, so the sign decides and not the
    // stored type. A negative number has the right type but the wrong range, hence invalid_value
    // here and invalid_type for floats and non-numbers.
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i < 0) return fail(invalid_value(describe(v), word));
      return static_cast<std::uint64_t>(i);
    }
    default: return fail(invalid_type(describe(v), word));
  }
}
Expected<std::uint64_t> unsigned_from_text(TextReader& r, std::string_view word) {
  auto n = text_number(r, word);
  if (!n) return fail(n.error());
  switch (n->kind) {
    case TextReader::Number::U64: return n->u;
    // The reader yields I64 only for numbers below zero, so no sign test is needed. -5 is an
    // invalid value, while -0 and 1.0 arrive as F64 and are reported as the wrong type.
    case TextReader::Number::I64: return fail(r.error(invalid_value(TextReader::describe(*n), word)));
    default: return fail(r.error(invalid_type(TextReader::describe(*n), word)));
  }
}
}  // namespace

Expected<void> Codec<std::uint64_t>::from_value(Value&& v, std::uint64_t& out) {
  auto n = unsigned_from_value(v, "u64");
  if (!n) return fail(n.error());
  out = *n;
  return {};
}
Expected<void> Codec<std::uint64_t>::from_text(TextReader& r, std::uint64_t& out) {
  auto n = unsigned_from_text(r, "u64");
  if (!n) return fail(n.error());
  out = *n;
  return {};
}
Expected<void> Usize::from_value(Value&& v, std::size_t& out) {
  auto n = unsigned_from_value(v, "usize");
  if (!n) return fail(n.error());
  out = static_cast<std::size_t>(*n);
  return {};
}
Expected<void> Usize::from_text(TextReader& r, std::size_t& out) {
  auto n = unsigned_from_text(r, "usize");
  if (!n) return fail(n.error());
  out = static_cast<std::size_t>(*n);
  return {};
}

Expected<void> Codec<std::uint32_t>::from_value(Value&& v, std::uint32_t& out) {
  auto n = u32_from_value(v);
  if (!n) return fail(n.error());
  out = *n;
  return {};
}
Expected<void> Codec<std::uint32_t>::from_text(TextReader& r, std::uint32_t& out) {
  auto n = text_number(r, "u32");
  if (!n) return fail(n.error());
  switch (n->kind) {
    case TextReader::Number::U64:
      // 4294967295 is the last number accepted; 4294967296 fails as out of range instead of being
      // cut to 0.
      if (n->u > std::numeric_limits<std::uint32_t>::max()) {
        return fail(r.error(invalid_value(TextReader::describe(*n), "u32")));
      }
      out = static_cast<std::uint32_t>(n->u);
      return {};
    case TextReader::Number::I64: return fail(r.error(invalid_value(TextReader::describe(*n), "u32")));
    default: return fail(r.error(invalid_type(TextReader::describe(*n), "u32")));
  }
}

Expected<void> Codec<double>::from_value(Value&& v, double& out) {
  // Integers are welcome too: 3 becomes 3.0, and those beyond 2^53 may be rounded to the nearest
  // double.
  if (!v.is_number()) return fail(invalid_type(describe(v), "f64"));
  out = v.get<double>();
  return {};
}
Expected<void> Codec<double>::from_text(TextReader& r, double& out) {
  auto n = text_number(r, "f64");
  if (!n) return fail(n.error());
  switch (n->kind) {
    case TextReader::Number::U64: out = static_cast<double>(n->u); break;
    case TextReader::Number::I64: out = static_cast<double>(n->i); break;
    default: out = n->f; break;
  }
  return {};
}

Expected<void> Codec<Bytes>::from_value(Value&& v, Bytes& out) {
  auto b = bytes_from_ref(v);
  if (!b) return fail(b.error());
  out = std::move(*b);
  return {};
}
Expected<void> Codec<Bytes>::from_text(TextReader& r, Bytes& out) { return plain_bytes_text(r, out); }
void Codec<Bytes>::write(Writer& w, const Bytes& v) { w.string(b64::encode(v)); }
Value Codec<Bytes>::to_value(const Bytes& v) { return Value(b64::encode(v)); }

Expected<void> Codec<SecureBytes>::from_value(Value&& v, SecureBytes& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  auto& s = v.get_ref<std::string&>();
  // The result is kept until after the wipe, so the encoded text is cleared whether or not it
  // decodes.
  auto res = decode_into(s, out);
  wipe(s.data(), s.size());
  return res;
}
Expected<void> Codec<SecureBytes>::from_text(TextReader& r, SecureBytes& out) { return bytes_text(r, out); }
void Codec<SecureBytes>::write(Writer& w, const SecureBytes& v) {
  // Keeps the encoded form in a SecureString while it is written, since base64 is trivially
  // reversible.
  SecureString s(b64::encode(v.view()));
  w.string(s.view());
}
Value Codec<SecureBytes>::to_value(const SecureBytes& v) { return Value(b64::encode(v.view())); }

Expected<void> Codec<Value>::from_text(TextReader& r, Value& out) {
  auto v = r.parse_value();
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

namespace {
Expected<void> url_decode(std::string_view s, Bytes& out) {
  auto d = b64::decode_url(s);
  // This decoder reports an error object, not a string, so its text is taken to fit the same
  // Expected form as the strict decoder.
  if (!d) return fail(d.error().text());
  out = std::move(*d);
  return {};
}
}  // namespace

Expected<void> B64Url::from_value(Value&& v, Bytes& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  return url_decode(v.get_ref<const std::string&>(), out);
}
Expected<void> B64Url::from_text(TextReader& r, Bytes& out) {
  std::string s;
  if (auto e = text_string(r, s); !e) return e;
  if (auto e = url_decode(s, out); !e) return fail(r.error(e.error()));
  return {};
}
void B64Url::write(Writer& w, const Bytes& v) { w.string(b64::encode_url(v)); }
Value B64Url::to_value(const Bytes& v) { return Value(b64::encode_url(v)); }

// ---------------------------------------------------------------------------
// Enumerations

Expected<void> enum_from_value(Value&& v, const VariantStep& variant) {
  // Accepts two spellings of a variant: the bare name, as in "note", or an object with that name
  // as its only key and null as its value, as in {"note":null}.
  if (v.is_string()) return variant(v.get_ref<const std::string&>());
  if (!v.is_object()) return fail(invalid_type(describe(v), "string or map"));
  const auto& obj = v.get_ref<const Object&>();
  if (obj.size() != 1) return fail(invalid_value("map", "map with a single key"));
  // The size check above guarantees that begin() has an entry to refer to.
  const auto& [key, inner] = *obj.begin();
  // The name is judged before the content, so an unknown variant is reported even when its value
  // is wrong as well.
  if (auto e = variant(key); !e) return e;
  if (!inner.is_null()) return fail(invalid_type(describe(inner), "unit"));
  return {};
}

Expected<void> enum_from_text(TextReader& r, const VariantStep& variant) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p == '"') {
    r.eat();
    auto s = r.string_body();
    if (!s) return fail(s.error());
    return variant(*s);
  }
  if (*p != '{') return fail(r.peek_error("expected value"));
  if (auto e = r.enter(); !e) return e;
  r.eat();
  // Wrapped in a lambda so that its many early returns all lead to the single leave() below, which
  // keeps the depth budget balanced.
  auto body = [&]() -> Expected<void> {
    const auto q = r.peek_ws();
    if (!q) return fail(r.peek_error("EOF while parsing a value"));
    if (*q != '"') return fail(r.invalid_type_here("variant identifier"));
    r.eat();
    auto s = r.string_body();
    if (!s) return fail(s.error());
    // Runs while the name's view is still valid, before anything more is read.
    if (auto e = variant(*s); !e) return e;
    if (auto e = r.colon(); !e) return e;
    const auto u = r.peek_ws();
    if (!u) return fail(r.peek_error("EOF while parsing a value"));
    if (*u != 'n') return fail(r.invalid_type_here("unit"));
    r.eat();
    return r.ident("ull");
  };
  auto res = body();
  r.leave();
  if (!res) return res;
  // The object may hold one member only, so after the null a comma is as wrong here as any other
  // byte except the closing brace.
  const auto q = r.peek_ws();
  if (!q) return fail(r.error("EOF while parsing an object"));
  if (*q != '}') return fail(r.error("expected value"));
  r.eat();
  return {};
}

// ---------------------------------------------------------------------------
// Single member values

Expected<Bytes> bytes_from_ref(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  auto d = b64::decode_strict(v.get_ref<const std::string&>());
  if (!d) return fail(d.error());
  // The explicit move hands over the decoded buffer; returning *d alone would copy it, as it is a
  // member of d and not a local.
  return std::move(*d);
}
Expected<Bytes> bytes_from_value(Value v) { return bytes_from_ref(v); }
Expected<std::optional<Bytes>> optional_bytes_from_value(Value v) {
  // Null means absent and is a success; a value of any other type still has to be a valid base64
  // string.
  if (v.is_null()) return std::optional<Bytes>();
  auto b = bytes_from_ref(v);
  if (!b) return fail(b.error());
  return std::optional<Bytes>(std::move(*b));
}
Value bytes_to_value(ByteView bytes) { return Value(b64::encode(bytes)); }
// An absent value is written as null, which optional_bytes_from_value reads back as absent.
Value bytes_to_value(const std::optional<Bytes>& bytes) { return bytes ? bytes_to_value(ByteView(*bytes)) : Value(nullptr); }

Expected<std::uint64_t> u64_from_value(const Value& v) { return unsigned_from_value(v, "u64"); }

Expected<std::uint32_t> u32_from_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer: {
      // The sign is tested on the signed reading first, because read as unsigned -1 would show up
      // as 18446744073709551615. Past both tests the final cast cannot change the number.
      const bool neg = v.type() == Value::value_t::number_integer && v.get<std::int64_t>() < 0;
      if (neg || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(invalid_value(describe(v), "u32"));
      }
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    default: return fail(invalid_type(describe(v), "u32"));
  }
}

Expected<bool> bool_from_value(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
  return v.get<bool>();
}

}  // namespace vault_core::json
