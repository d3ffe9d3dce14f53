/*
 * Turns an answer's text into a SecureJson tree by recursive descent, putting strings and keys
 * into SecureString. parse_answer is the way in; read_value calls itself for each array element
 * and object member, and the first error ends the whole parse.
 */
#include "vault/cards/ramp_json.hpp"

#include <utility>

#include "vault_core/json_reader.hpp"

namespace vault::cards::ramp {

namespace {

namespace json = vault_core::json;
using vault_core::SecureString;

// One value; containers as deep as the reader's nesting limit allows, so
// this recursion is bounded by it.
json::Expected<SecureJson> read_value(json::TextReader& r) {
  const auto p = r.peek_ws();
  if (!p) return json::fail(r.peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      r.eat();
      if (auto e = r.ident("ull"); !e) return json::fail(e.error());
      return SecureJson(nullptr);
    case 't':
      r.eat();
      if (auto e = r.ident("rue"); !e) return json::fail(e.error());
      return SecureJson(true);
    case 'f':
      r.eat();
      if (auto e = r.ident("alse"); !e) return json::fail(e.error());
      return SecureJson(false);
    case '"': {
      r.eat();
      auto text = r.string_body();
      if (!text) return json::fail(text.error());
      return SecureJson(SecureString(*text));
    }
    case '[': {
      SecureJson out = SecureJson::array();
      auto read = r.read_array([&]() -> json::Expected<void> {
        auto v = read_value(r);
        if (!v) return json::fail(v.error());
        out.push_back(std::move(*v));
        return {};
      });
      if (!read) return json::fail(read.error());
      return out;
    }
    case '{': {
      SecureJson out = SecureJson::object();
      auto read = r.read_object([&](std::string_view k) -> json::Expected<void> {
        // The key is copied before read_value moves the shared reader on, since k need not outlast
        // that.
        SecureString key(k);
        auto v = read_value(r);
        if (!v) return json::fail(v.error());
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        out[std::move(key)] = std::move(*v);
        return {};
      });
      if (!read) return json::fail(read.error());
      return out;
    }
    default:
      if (*p == '-' || (*p >= '0' && *p <= '9')) {
        const bool negative = *p == '-';
        if (negative) r.eat();
        auto n = r.number(negative);
        if (!n) return json::fail(n.error());
        switch (n->kind) {
          // Whole numbers keep their 64-bit type; as a double, 9007199254740993 would turn into
          // 9007199254740992.
          case json::TextReader::Number::U64: return SecureJson(n->u);
          case json::TextReader::Number::I64: return SecureJson(n->i);
          default: return SecureJson(n->f);
        }
      }
      return json::fail(r.peek_error("expected value"));
  }
}

}  // namespace

SecureJson parse_answer(const SecureString& body) {
  json::TextReader reader(body.view());
  auto value = read_value(reader);
  // A failed finish discards the value even if it was read well. A discarded value is not an
  // object, so member answers null for it and ramp_error_text needs no separate check.
  if (!value || !reader.finish()) return SecureJson(SecureJson::value_t::discarded);
  return std::move(*value);
}

}  // namespace vault::cards::ramp
