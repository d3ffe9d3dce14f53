/*
 * Pins down JSON reading and writing at three levels: raw text, generic values, and records
 * described by tables, with exact output and error texts. The demo namespace supplies enums and
 * structs with their json_enum and json_record tables, and the tests send literals through parse,
 * from_text and from_value and back out through dump and to_text. Errors from reading text end
 * with a line and column, while errors from reading a parsed Value carry no position, so many
 * rules are checked in both forms. Strict base64, the form byte members take in JSON, is also
 * tested alone, and a seeded run of mutated documents closes the file.
 */
#include "vault_core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "vault_core/b64.hpp"

namespace json_test {

namespace demo {
using namespace vault_core;
namespace json = vault_core::json;

// Enumerators pair with the texts in the json_enum table below by position, so both lists must
// change together: Totp is fourth here and "totp" is fourth there.
enum class FieldKind : std::uint8_t { Text, Secret, Url, Totp, Notes };
enum class Kind : std::uint8_t { Login, Note, Unknown };
enum class Pair : std::uint8_t { Yes, No };

// The std::type_identity argument carries a type and no data, which lets one function name serve
// many types through overloading. The overload sits in the enum's own namespace so that
// argument-dependent lookup can find it. The static table is built on the first call and shared by
// later ones.
inline const json::Enum<FieldKind>& json_enum(std::type_identity<FieldKind>) {
  static const json::Enum<FieldKind> e{{"text", "secret", "url", "totp", "notes"}};
  return e;
}
// The second argument is the catch-all: text outside the list reads as Unknown instead of failing.
// The original text is not kept, so "vault" is written back as "unknown".
inline const json::Enum<Kind>& json_enum(std::type_identity<Kind>) {
  static const json::Enum<Kind> e{{"login", "note", "unknown"}, Kind::Unknown};
  return e;
}
// With two variants the error reads "expected `yes` or `no`", while longer lists are worded
// "expected one of ...".
inline const json::Enum<Pair>& json_enum(std::type_identity<Pair>) {
  static const json::Enum<Pair> e{{"yes", "no"}};
  return e;
}

// Small record with a u64, a u32 and a string, so the range and type errors of each can be told
// apart.
struct Stamp {
  std::uint64_t ms = 0;
  std::uint32_t c = 0;
  std::string d;
};
// Table order matters twice: it is the order members are written in, and it gives positions to the
// array form, so [250,3,"ab"] sets ms to 250, c to 3 and d to "ab". It also decides which missing
// member is named first, so {} reports ms.
inline const json::Record<Stamp>& json_record(std::type_identity<Stamp>) {
  static const json::Record<Stamp> r{"Stamp",
                                     {
                                         json::required("ms", &Stamp::ms),
                                         json::required("c", &Stamp::c),
                                         json::required("d", &Stamp::d),
                                     }};
  return r;
}

// Nests an enum and another record, so errors from inner readers must come out with the outer
// text's column.
struct Field {
  std::string v;
  FieldKind k = FieldKind::Text;
  Stamp s;
};
inline const json::Record<Field>& json_record(std::type_identity<Field>) {
  static const json::Record<Field> r{"Field",
                                     {
                                         json::required("v", &Field::v),
                                         json::required("k", &Field::k),
                                         json::required("s", &Field::s),
                                     }};
  return r;
}

// A single-member record, which also covers the singular wording "with 1 element" in the length
// error.
struct Conflict {
  std::vector<std::string> fields;
};
inline const json::Record<Conflict>& json_record(std::type_identity<Conflict>) {
  static const json::Record<Conflict> r{"Conflict", {json::required("fields", &Conflict::fields)}};
  return r;
}

struct Item {
  Kind kind = Kind::Login;
  std::map<std::string, Field> fields;
  std::vector<std::string> history;
  std::optional<Conflict> conflict;
};
// An empty history or an unset conflict is left out when writing. A conflict that is set but has
// no fields still counts as present and is written as {"fields":[]}. On reading, null is accepted
// for conflict but refused for history, because a defaulted member may be absent yet not null.
inline const json::Record<Item>& json_record(std::type_identity<Item>) {
  static const json::Record<Item> r{"Item",
                                    {
                                        json::required("kind", &Item::kind),
                                        json::required("fields", &Item::fields),
                                        json::defaulted("history", &Item::history).omit_if_empty(),
                                        json::optional("conflict", &Item::conflict).omit_if_empty(),
                                    }};
  return r;
}

// A record read from values: bytes, maps of u64, optional members of both kinds.
struct Member {
  std::string account;
  Pair role = Pair::Yes;
  Bytes sign_pub;
  Bytes kem_pub;
  std::string name;
  std::map<std::string, std::uint64_t> frozen;
};
// The first four members must be present, while name and frozen keep their struct defaults when
// missing. Since those two come last, a four-element array such as ["a","no","AA==","AQI="] is
// also complete.
inline const json::Record<Member>& json_record(std::type_identity<Member>) {
  static const json::Record<Member> r{"Member",
                                      {
                                          json::required("account", &Member::account),
                                          json::required("role", &Member::role),
                                          json::required("signPub", &Member::sign_pub),
                                          json::required("kemPub", &Member::kem_pub),
                                          json::defaulted("name", &Member::name),
                                          json::defaulted("frozen", &Member::frozen),
                                      }};
  return r;
}

// One member for each presence rule, with defaults of true and 24 that would show if the reader
// reset absent members to false or zero.
struct Opts {
  std::optional<std::string> a;
  std::optional<std::string> b;
  std::optional<double> f;
  bool flag = true;  // a default other than the type's
  json::Value any;
  std::size_t length = 24;
};
// Both optional forms may be absent from an object, but in array form the optional_needed one must
// have an element. The Usize codec on length changes the type named in errors to usize. A null any
// is left out when writing.
inline const json::Record<Opts>& json_record(std::type_identity<Opts>) {
  static const json::Record<Opts> r{"Opts",
                                    {
                                        json::optional_needed("a", &Opts::a),
                                        json::optional("b", &Opts::b),
                                        json::optional("f", &Opts::f),
                                        json::defaulted("flag", &Opts::flag),
                                        json::defaulted("any", &Opts::any).omit_if_empty(),
                                        json::defaulted<json::Usize>("length", &Opts::length),
                                    }};
  return r;
}
}  // namespace demo

namespace {
using namespace vault_core;
using demo::Field;
using demo::Item;
using demo::Member;
using demo::Opts;
using demo::Stamp;
using json::Value;

// Folds a parse into one string, "ok" or the error, so accepted and refused input can be compared
// in the same way.
std::string text_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? "ok" : r.error();
}

TEST(JsonText, SyntaxErrorsHaveExactTextsAndPositions) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      // A mantissa too large for a double with a small negative exponent.
      {"1" + std::string(400, '0') + "e-1", "number out of range at line 1 column 404"},
      {"-0.00" + std::string(400, '9') + "e312", "number out of range at line 1 column 409"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_error(text), want) << text;
}

// A whole document read through the container walks: the same value, or the
// same error at the same place, as a whole read.
json::Expected<Value> walked_value(json::TextReader& r) {
  // Looks past whitespace at the next byte without consuming it, so the container walk or
  // parse_value chosen below still sees the opening byte.
  const auto p = r.peek_ws();
  if (p == '[') {
    Value out = Value::array();
    // The callback has to consume exactly one element per call. An error it returns ends the walk
    // and comes back through read, which is how a failure deep inside reaches the top with its
    // position unchanged.
    auto read = r.read_array([&]() -> json::Expected<void> {
      auto v = walked_value(r);
      if (!v) return json::fail(v.error());
      out.push_back(std::move(*v));
      return {};
    });
    if (!read) return json::fail(read.error());
    return out;
  }
  if (p == '{') {
    Value out = Value::object();
    auto read = r.read_object([&](std::string_view k) -> json::Expected<void> {
      // The key is copied before the nested read, so storing the value does not depend on how long
      // the view stays valid while the reader moves on.
      std::string key(k);
      auto v = walked_value(r);
      if (!v) return json::fail(v.error());
      // Assigning through the key lets a later duplicate replace an earlier one, matching what a
      // whole parse does with {"a":1,"a":2}.
      out[key] = std::move(*v);
      return {};
    });
    if (!read) return json::fail(read.error());
    return out;
  }
  // Scalars end up here, and so do end of input and stray bytes, so their errors come from the
  // same code as in a whole parse.
  return r.parse_value();
}

// Returns the dumped value or the error text. The finish call is needed because walked_value stops
// after one value: without it "[1]]" would pass, since the extra bracket would go unread.
std::string walked(std::string_view text) {
  json::TextReader r(text);
  auto v = walked_value(r);
  if (!v) return v.error();
  if (auto e = r.finish(); !e) return e.error();
  return v->dump();
}

TEST(JsonText, ContainerWalksReadAsAWholeRead) {
  const std::string texts[] = {
      "[]", "{}", R"({"a":[1,{"b":"\u00e9"}],"a":2,"c":{}})", " [ 1 , [ ] , { \"x\" : null } ] ",
      "[", "{", "[1 2]", "{\"a\":1 \"b\"}", "{\"a\" 1}", "{1:2}", "[1,]", "{\"a\":1,}", "[1]]", "{\"a\":x}",
      "[\n  1,\n  x]", "{\"\\x\":1}", std::string(127, '[') + std::string(127, ']'),
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& text : texts) {
    auto whole = json::parse(text);
    // Comparing strings covers both outcomes at once: equal dumps for valid text, equal messages
    // and columns for invalid text. The runs of 127 and 128 brackets check that the walks count
    // nesting as the whole parse does.
    EXPECT_EQ(walked(text), whole ? whole->dump() : whole.error()) << text;
  }

  // A key refused before its colon is answered at the key.
  json::TextReader r(R"({"a":1, "a":2})");
  std::vector<std::string> seen;
  // This form takes two callbacks. The first sees the key before the colon is read and may refuse
  // it by returning an error; the second must consume the value.
  auto read = r.read_object(
      [&](std::string_view key) -> std::optional<std::string> {
        if (std::ranges::find(seen, key) != seen.end()) return json::duplicate_field(key);
        return std::nullopt;
      },
      [&](std::string_view key) -> json::Expected<void> {
        seen.emplace_back(key);
        return r.skip_value();
      });
  // Column 11 is the closing quote of the second "a", ahead of its colon, so the position shows
  // that the key was refused before its value was looked at.
  EXPECT_EQ(read.error(), "duplicate field `a` at line 1 column 11");
}

// The reader passes eight plain bytes at a time: a byte that needs a look is
// found at any place in a long string.
TEST(JsonText, EveryByteOfALongStringIsChecked) {
  // Each case is a short piece placed inside plain letters, with the bytes it should decode to.
  // The lone \xc3 is refused because the letter after it is not a continuation byte, and \x7f
  // passes because JSON limits only control characters below 0x20.
  const struct {
    std::string inner;
    std::optional<std::string> read;  // none: refused
  } cases[] = {
      {"\xc3\xa9", "\xc3\xa9"},
      {"\\n", "\n"},
      {"\\u00e9", "\xc3\xa9"},
      {"\xff", std::nullopt},
      {"\xc3", std::nullopt},
      {"\xe2\x82\\u0041", std::nullopt},  // a sequence cut short by an escape
      {"\x01", std::nullopt},
      {"\x7f", "\x7f"},
  };
  // Starts 0 to 17 put the piece at each of the eight places in a block, in the first block, the
  // second and the beginning of a third. The nine letters after it make the string run on for more
  // than a block.
  for (std::size_t at = 0; at < 18; ++at) {
    for (const auto& c : cases) {
      const std::string before(at, 'a'), after(9, 'b');
      auto v = json::parse("\"" + before + c.inner + after + "\"");
      if (c.read) {
        ASSERT_TRUE(v) << at << " " << c.inner << ": " << v.error();
        EXPECT_EQ(v->get<std::string>(), before + *c.read + after) << at;
      } else {
        EXPECT_FALSE(v) << at << " " << c.inner;
      }
    }
  }
}

TEST(JsonText, TinyNumbersUnderflowToZero) {
  // Results too small for a double become zero instead of an error. The third text has a mantissa
  // of 1e400, too large by itself, but e-800 brings it to 1e-400. The last has a huge exponent on
  // a zero mantissa, which must not be reported as out of range.
  for (const std::string& text : {std::string("1e-400"), "0.000" + std::string(400, '0') + "1",
                                 "1" + std::string(400, '0') + "e-800", std::string("0e999999999999")}) {
    const auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->get<double>(), 0.0) << text;
  }
  // The digits alone stand for 1e400, beyond a double, yet with e-100 the number is 1e300. Range
  // therefore has to be judged on the whole number, not on the mantissa before the exponent is
  // applied.
  const auto big = json::parse("1" + std::string(400, '0') + "e-100");
  ASSERT_TRUE(big);
  EXPECT_DOUBLE_EQ(big->get<double>(), 1e300);
}

TEST(JsonText, NestingLimitIs127) {
  EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(text_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // A record counts as one level too.
  std::string deep = "{\"v\":\"x\",\"k\":\"text\",\"s\":[1,2,\"d\"],\"other\":" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_TRUE(json::from_text<Field>(deep));
}

TEST(JsonText, ValueModel) {
  // The list walks through the number types. 18446744073709551615 is the largest 64-bit unsigned
  // integer and stays exact; one more no longer fits and becomes a float.
  auto v = json::parse(R"({"b":[1,-2,2.5,18446744073709551615,18446744073709551616,-0],"a":"\u00e9\ud83d\ude00","a":"last"})");
  ASSERT_TRUE(v) << v.error();
  const auto& b = (*v)["b"];
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_EQ(b[1].type(), Value::value_t::number_integer);
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_EQ(b[3].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(b[4].is_number_float());
  EXPECT_TRUE(b[5].is_number_float());  // "-0" is a float
  EXPECT_EQ((*v)["a"], "last");         // a repeated key keeps the later value
  // Object keys come out sorted, so "a" precedes "b" although it was read second. The float for
  // 2^64 is printed with the fewest digits that read back to it and no plus sign in the exponent.
  EXPECT_EQ(json::dump(*v), R"({"a":"last","b":[1,-2,2.5,18446744073709551615,1.8446744073709552e19,-0.0]})");
  auto s = json::parse(R"("\u00e9\ud83d\ude00\/")");
  EXPECT_EQ(s->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
}

TEST(JsonText, Descriptions) {
  EXPECT_EQ(json::describe(Value(nullptr)), "null");
  EXPECT_EQ(json::describe(Value(true)), "boolean `true`");
  EXPECT_EQ(json::describe(Value(std::uint64_t{5})), "integer `5`");
  EXPECT_EQ(json::describe(Value(-5)), "integer `-5`");
  EXPECT_EQ(json::describe(Value(5.0)), "floating point `5.0`");
  EXPECT_EQ(json::describe(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(json::describe(Value("a\"b\\c\n\t\r\x01\x7f" "\xcc\x81 \xc3\xa9")), "string \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}\\u{301} \xc3\xa9\"");
  // The length of 3 is passed explicitly because a constructor from a C string would stop at the
  // zero byte and leave just "a".
  EXPECT_EQ(json::describe(Value(std::string("a\0b", 3))), "string \"a\\0b\"");
  EXPECT_EQ(json::describe(Value::array()), "sequence");
  EXPECT_EQ(json::describe(Value::object()), "map");
}

TEST(JsonText, ShortestFloats) {
  // Pairs on both sides of the switch to exponent form: 1e15 is written out in full and 1e16 is
  // not, 1e-5 stays decimal and 1.5e-7 does not. Whole numbers written out keep ".0" so that they
  // read back as floats. The last two are the smallest and largest positive finite doubles.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},       {0.1, "0.1"},         {-1.5, "-1.5"},       {1e21, "1e21"},
      {1e16, "1e16"},     {1e15, "1000000000000000.0"}, {123456.789, "123456.789"},
      {1e-5, "0.00001"},  {1.5e-7, "1.5e-7"},   {1.2345e100, "1.2345e100"}, {-0.0, "-0.0"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(json::format_f64(d), want);
    // The text must read back to the very same double. Negative zero compares equal to zero, so
    // its sign is held by the text comparison above.
    EXPECT_EQ(json::parse(want)->get<double>(), d) << want;
  }
}

TEST(JsonWrite, CompactAndPrettyBytes) {
  auto v = json::parse(R"({"t":"é/\u0001\t\"\\\b\f\n\r\u007f","e":{},"l":[],"n":[1,-2,2.5,true,null,{"z":1,"a":[{}]}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v),
            "{\"e\":{},\"l\":[],\"n\":[1,-2,2.5,true,null,{\"a\":[{}],\"z\":1}],\"t\":\"é/\\u0001\\t\\\"\\\\\\b\\f\\n\\r\x7f\"}");
  // Two spaces per level and one member per line, but empty containers stay on one line as {} or
  // [], even inside a list.
  EXPECT_EQ(json::dump_pretty(*v),
            "{\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"a\": [\n"
            "        {}\n"
            "      ],\n"
            "      \"z\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"t\": \"é/\\u0001\\t\\\"\\\\\\b\\f\\n\\r\x7f\"\n"
            "}");
  EXPECT_EQ(json::dump_pretty(Value::object()), "{}");
  // JSON has no spelling for NaN, so it is written as null.
  EXPECT_EQ(json::dump(Value(std::nan(""))), "null");
}

TEST(JsonRecords, WritersKeepTableOrderAndOmissions) {
  Item item;
  item.kind = demo::Kind::Note;
  // "b" is inserted before "a" on purpose. The map sorts its keys, so "a" is written first, while
  // the record members around it follow table order.
  item.fields["b"] = Field{"2", demo::FieldKind::Secret, {250, 3, "ab"}};
  item.fields["a"] = Field{"1", demo::FieldKind::Url, {1, 0, ""}};
  EXPECT_EQ(json::to_text(item),
            R"({"kind":"note","fields":{"a":{"v":"1","k":"url","s":{"ms":1,"c":0,"d":""}},)"
            R"("b":{"v":"2","k":"secret","s":{"ms":250,"c":3,"d":"ab"}}}})");
  item.history = {"h"};
  // Sets a conflict whose own list is empty, to show that omission depends on the optional being
  // unset and not on what it holds.
  item.conflict = demo::Conflict{{}};
  item.fields.clear();
  EXPECT_EQ(json::to_text(item), R"({"kind":"note","fields":{},"history":["h"],"conflict":{"fields":[]}})");
  EXPECT_EQ(json::to_pretty_text(item),
            "{\n  \"kind\": \"note\",\n  \"fields\": {},\n  \"history\": [\n    \"h\"\n  ],\n"
            "  \"conflict\": {\n    \"fields\": []\n  }\n}");
  // A value built from a record prints its keys sorted.
  EXPECT_EQ(json::dump(json::to_value(item)), R"({"conflict":{"fields":[]},"fields":{},"history":["h"],"kind":"note"})");
  Opts o;  // an optional member that is written is null
  // The member any is null and marked to be omitted, so it is missing here, while the unset a, b
  // and f are written as null.
  EXPECT_EQ(json::to_text(o), R"({"a":null,"b":null,"f":null,"flag":true,"length":24})");

  auto back = json::from_text<Item>(json::to_text(item));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->history, item.history);
  EXPECT_TRUE(back->conflict.has_value());
}

struct Case {
  const char* text;
  const char* want;  // "ok" or the error
};

// Reads a record straight from text and gives "ok" or the error with its position. What was read
// is dropped, so tests that care about the members call from_text themselves.
template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error();
}
// Parses to a generic value first and then reads the record from it. The prefix on a parse failure
// keeps a typo in a case from looking like an error of the value reader.
template <class T>
std::string read_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad test input: " + v.error();
  auto r = json::from_value<T>(std::move(*v));
  return r ? "ok" : r.error();
}

TEST(JsonRecords, TextReaderErrors) {
  // The column tells what was consumed when the error arose. A missing member is found at the
  // closing brace, column 19 in the first such case, and a duplicate at the end of its key. A
  // wrong scalar is read to its end, so null gives column 22, but a wrong container is refused
  // before its bracket is consumed, so [] gives 18. The two u32 cases sit on either side of 2^32.
  const Case cases[] = {
      {R"({"ms":250,"c":3,"d":"ab"})", "ok"},
      {R"( [250,3,"ab"] )"
       "\n",
       "ok"},
      {R"({"ms":250,"d":"ab"})", "missing field `c` at line 1 column 19"},
      {R"({})", "missing field `ms` at line 1 column 2"},
      {R"({"ms":250,"ms":1,"c":3,"d":"ab"})", "duplicate field `ms` at line 1 column 14"},
      {R"({"ms":250,"c":3,"d":"ab","x":[1,{"y":[]}],"x":2})", "ok"},
      {R"({"ms":"5","c":3,"d":"ab"})", "invalid type: string \"5\", expected u64 at line 1 column 9"},
      {R"({"ms":-1,"c":3,"d":"ab"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"ms":1.5,"c":3,"d":"ab"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"ms":5.0,"c":3,"d":"ab"})", "invalid type: floating point `5.0`, expected u64 at line 1 column 9"},
      {R"({"ms":1,"c":4294967296,"d":"ab"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"ms":1,"c":4294967295,"d":"ab"})", "ok"},
      {R"({"ms":1,"c":1,"d":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"ms":1,"c":1,"d":true})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
      {R"({"ms":1,"c":1,"d":[]})", "invalid type: sequence, expected a string at line 1 column 18"},
      {R"({"ms":1,"c":1,"d":"a"} x)", "trailing characters at line 1 column 24"},
      {R"([250,3])", "invalid length 2, expected struct Stamp with 3 elements at line 1 column 7"},
      {R"([250,3,"ab",4])", "trailing characters at line 1 column 13"},
      {R"([250,3,"ab",])", "trailing comma at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Stamp at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Stamp at line 1 column 4"},
      {R"({"ms":1,"c":1,"d":"a")", "EOF while parsing an object at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Stamp>(c.text), c.want) << c.text;
}

TEST(JsonRecords, TextNestedListsMapsEnums) {
  const char* stamp = R"({"ms":1,"c":1,"d":"d"})";
  // Builds a Field document with raw JSON in place of k, so a case can put a string, map or number
  // there. The doubled braces are fmt's escape for literal ones. The value of k starts at column
  // 14, from which the columns below follow: "password" with its quotes ends at 23.
  auto field = [&](const char* k) { return fmt::format(R"({{"v":"x","k":{},"s":{}}})", k, stamp); };
  EXPECT_EQ(read_text<Field>(field(R"("text")")), "ok");
  EXPECT_EQ(read_text<Field>(field(R"({"totp":null})")), "ok");
  EXPECT_EQ(read_text<Field>(field(R"("password")")),
            "unknown variant `password`, expected one of `text`, `secret`, `url`, `totp`, `notes` at line 1 column 23");
  EXPECT_EQ(read_text<Field>(field(R"("Text")")).substr(0, 23), "unknown variant `Text`,");
  // From text, a value that is neither string nor map is refused at its first byte with "expected
  // value". The value reader words the same mistake as "invalid type: ..., expected string or
  // map".
  EXPECT_EQ(read_text<Field>(field("null")), "expected value at line 1 column 14");
  EXPECT_EQ(read_text<Field>(field("1")), "expected value at line 1 column 14");
  EXPECT_EQ(read_text<Field>(field("{}")), "expected value at line 1 column 15");
  EXPECT_EQ(read_text<Field>(field(R"({"text":null,"url":null})")), "expected value at line 1 column 25");
  EXPECT_EQ(read_text<Field>(field(R"({"text":1})")), "invalid type: integer `1`, expected unit at line 1 column 22");
  EXPECT_EQ(read_text<Field>(R"({"v":"x","k":"text","s":{"ms":1}})"), "missing field `c` at line 1 column 32");

  // Kind with a catch-all: unknown texts read as unknown and are written back as such.
  auto item = json::from_text<Item>(R"({"kind":"vault","fields":{"b":)" + field(R"("url")") +
                                    R"(,"a":)" + field(R"("text")") + R"(,"a":)" + field(R"("notes")") + "}}");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->kind, demo::Kind::Unknown);
  EXPECT_EQ(item->fields.size(), 2u);
  // Repeated keys are refused for record members but allowed in a map member, where "a" appears
  // twice here and counts once in the size.
  EXPECT_EQ(item->fields["a"].k, demo::FieldKind::Notes);  // the later of two keeps
  EXPECT_EQ(json::to_text(*item).substr(0, 31), R"({"kind":"unknown","fields":{"a")");
  EXPECT_EQ(json::from_text<Item>(R"({"kind":{"note":null},"fields":{}})")->kind, demo::Kind::Note);
  EXPECT_EQ(read_text<Item>(R"({"kind":"note","fields":{},"history":null})"),
            "invalid type: null, expected a sequence at line 1 column 41");
  EXPECT_EQ(read_text<Item>(R"({"kind":"note","fields":[]})"), "invalid type: sequence, expected a map at line 1 column 24");
  auto no_conflict = json::from_text<Item>(R"({"kind":"note","fields":{},"conflict":null})");
  ASSERT_TRUE(no_conflict);
  EXPECT_FALSE(no_conflict->conflict);
  EXPECT_EQ(read_text<Item>(R"(["note",{},[],{"fields":["a"]}])"), "ok");
  // Trailing array elements may be left off when their members are defaulted or optional, so kind
  // and fields are enough for an Item. A Conflict has a required member, so its empty array fails
  // below.
  EXPECT_EQ(read_text<Item>(R"(["note",{}])"), "ok");
  EXPECT_EQ(read_text<demo::Conflict>(R"([])"), "invalid length 0, expected struct Conflict with 1 element at line 1 column 2");
}

TEST(JsonRecords, ValueReaderErrors) {
  const std::string pub = R"("signPub":"AA==","kemPub":"AQI=")";
  // Holds the value reader to the same rules without positions. Unknown keys such as "color" are
  // ignored, and a wrong type is reported before a missing member. In "AB==" the B stands for 1
  // and leaves set bits past the first byte, so the text is not canonical; 66 is the byte value of
  // B. Too many elements have their own message, where the text reader reports trailing
  // characters.
  const Case cases[] = {
      {R"({"account":"a","role":"yes","signPub":"AA==","kemPub":"AQI="})", "ok"},
      {R"({"account":"a","role":"yes","signPub":"AA==","kemPub":"AQI=","color":[1,{"x":null}]})", "ok"},
      {R"({"account":"a","role":"yes","signPub":"AA==","kemPub":"AQI=","name":null})",
       "invalid type: null, expected a string"},
      {R"({"account":"a","role":"yes"})", "missing field `signPub`"},
      {R"({"account":1,"role":"yes","signPub":"AA=="})", "invalid type: integer `1`, expected a string"},
      // Values are read in key order: "account" sorts before "role".
      {R"({"role":"admin","account":1,"signPub":"AA==","kemPub":"AQI="})", "invalid type: integer `1`, expected a string"},
      {R"({"account":"a","role":"admin","signPub":"AA==","kemPub":"AQI="})", "unknown variant `admin`, expected `yes` or `no`"},
      {R"({"account":"a","role":{"no":null},"signPub":"AA==","kemPub":"AQI="})", "ok"},
      {R"({"account":"a","role":{},"signPub":"AA==","kemPub":"AQI="})", "invalid value: map, expected map with a single key"},
      {R"({"account":"a","role":{"yes":null,"no":null},"signPub":"AA==","kemPub":"AQI="})",
       "invalid value: map, expected map with a single key"},
      {R"({"account":"a","role":{"yes":1},"signPub":"AA==","kemPub":"AQI="})", "invalid type: integer `1`, expected unit"},
      {R"({"account":"a","role":{"maybe":1},"signPub":"AA==","kemPub":"AQI="})", "unknown variant `maybe`, expected `yes` or `no`"},
      {R"({"account":"a","role":2,"signPub":"AA==","kemPub":"AQI="})", "invalid type: integer `2`, expected string or map"},
      {R"({"account":"a","role":"yes","signPub":"AB==","kemPub":"AQI="})", "Invalid last symbol 66, offset 1."},
      {R"({"account":"a","role":"yes","signPub":5,"kemPub":"AQI="})", "invalid type: integer `5`, expected a string"},
      {R"({"account":"a","role":"yes","signPub":"AA==","kemPub":"AQI=","frozen":{"v":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"account":"a","role":"yes","signPub":"AA==","kemPub":"AQI=","frozen":[]})", "invalid type: sequence, expected a map"},
      {R"(["a","no","AA==","AQI="])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Member with 6 elements"},
      {R"(["a","no","AA==","AQI=","n",{},7])", "invalid length 7, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Member"},
      {R"(5)", "invalid type: integer `5`, expected struct Member"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<Member>(c.text), c.want) << c.text;

  auto m = json::from_value<Member>(*json::parse(R"({"account":"a","role":"no","signPub":"AA==","kemPub":"AQI="})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, demo::Pair::No);
  EXPECT_EQ(m->sign_pub, Bytes{0});
  // "AQI=" decodes to the bytes 1 and 2. The parentheses around the braces keep the macro from
  // splitting its arguments at the comma.
  EXPECT_EQ(m->kem_pub, (Bytes{1, 2}));
  EXPECT_TRUE(m->name.empty());
  EXPECT_TRUE(m->frozen.empty());
  // The text reader also refuses a repeated key that a value would have merged.
  EXPECT_EQ(read_text<Member>(R"({"account":"a","account":"b"})"), "duplicate field `account` at line 1 column 24");
}

TEST(JsonRecords, PresenceRulesInBothForms) {
  auto o = json::from_value<Opts>(*json::parse(R"({})"));
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->a);
  EXPECT_TRUE(o->flag);  // the struct's own default
  EXPECT_EQ(read_value<Opts>(R"({"a":null,"b":"x","f":3})"), "ok");
  // An integer is accepted where a float is expected, but the reverse is refused: the u64 member
  // of Stamp rejects 5.0.
  EXPECT_EQ(json::from_value<Opts>(*json::parse(R"({"f":3})"))->f, 3.0);
  EXPECT_EQ(read_value<Opts>(R"({"f":"3"})"), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(read_value<Opts>(R"({"flag":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_value<Opts>(R"({"length":-1})"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_text<Opts>(R"({"length":2.5})"), "invalid type: floating point `2.5`, expected usize at line 1 column 13");
  EXPECT_EQ(o->length, 24u);
  // Array form: an optional_needed element cannot be left off, an optional one can.
  EXPECT_EQ(read_value<Opts>(R"([])"), "invalid length 0, expected struct Opts with 6 elements");
  // One null satisfies the optional_needed first element, and the five members after it fall back
  // to their defaults.
  EXPECT_EQ(read_value<Opts>(R"([null])"), "ok");
  EXPECT_EQ(read_text<Opts>(R"([])"), "invalid length 0, expected struct Opts with 6 elements at line 1 column 2");
  // Five elements for six members: length is left off and keeps 24, as the text written below
  // confirms.
  auto t = json::from_text<Opts>(R"(["a",null,1,false,{"k":[1]}])");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->a, "a");
  EXPECT_FALSE(t->flag);
  EXPECT_EQ(json::dump(t->any), R"({"k":[1]})");
  // The f member was read from the integer 1 and is written as 1.0 because it is held as a double.
  // The any member is no longer null, so it is written this time.
  EXPECT_EQ(json::to_text(*t), R"({"a":"a","b":null,"f":1.0,"flag":false,"any":{"k":[1]},"length":24})");
}

TEST(JsonValues, SingleMemberReaders) {
  EXPECT_EQ(json::u64_from_value(Value(std::uint64_t{7})).value(), 7u);
  EXPECT_EQ(json::u64_from_value(Value(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::u64_from_value(Value(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(json::u64_from_value(Value("5")).error(), "invalid type: string \"5\", expected u64");
  // 4294967295 is the largest u32, and the next value is refused instead of wrapping to zero.
  EXPECT_EQ(json::u32_from_value(Value(std::uint64_t{4294967295})).value(), 4294967295u);
  EXPECT_EQ(json::u32_from_value(Value(std::uint64_t{4294967296})).error(),
            "invalid value: integer `4294967296`, expected u32");
  // A float is refused by its type even when its value is whole, so no rounding rule is needed.
  EXPECT_EQ(json::u32_from_value(Value(5.0)).error(), "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(json::u32_from_value(Value(-3)).error(), "invalid value: integer `-3`, expected u32");
  EXPECT_EQ(json::bool_from_value(Value(nullptr)).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(json::bytes_from_value(Value(1)).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::bytes_from_value(Value("A?AA")).error(), "Invalid symbol 63, offset 1.");
  EXPECT_FALSE(json::optional_bytes_from_value(Value(nullptr)).value());
  // The view refers to a temporary, which lives until the end of the full expression and so
  // outlasts the call.
  EXPECT_EQ(json::bytes_to_value(ByteView(Bytes{1, 2, 3})), "AQID");
  EXPECT_TRUE(json::bytes_to_value(std::optional<Bytes>()).is_null());
  EXPECT_EQ(json::enum_to_value(demo::FieldKind::Totp), "totp");
}

TEST(Base64Strict, CanonicalDecoding) {
  // Symbols are reported by byte value and offset, so 61 is a misplaced "=" and 45 is the "-" of
  // the URL alphabet. Padding is required and its unused bits must be zero: in "AAB=" the B leaves
  // its lowest bit set. A foreign byte at the end of a text one longer than a multiple of four is
  // named ahead of earlier ones, so "A?AA\n" reports 10 at offset 4 and not 63 at offset 1.
  const Case cases[] = {
      {"", "ok"},
      {"AA==", "ok"},
      {"AAA=", "ok"},
      {"AAAA", "ok"},
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AAA", "Invalid padding"},
      {"AA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"A?AA", "Invalid symbol 63, offset 1."},
      {"AAAA AAAA", "Invalid symbol 32, offset 4."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"AA==\n", "Invalid symbol 10, offset 4."},
      {"A?AA\n", "Invalid symbol 10, offset 4."},
      {"AA-_", "Invalid symbol 45, offset 2."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAAA====", "Invalid symbol 61, offset 4."},
      {"AAA==", "Invalid symbol 61, offset 3."},
      {"====", "Invalid symbol 61, offset 0."},
  };
  for (const auto& c : cases) {
    auto r = b64::decode_strict(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.text;
  }
  // Lengths 0 to 39 cover each remainder by three, and so endings with no, two and one padding
  // characters.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes data(n);
    // The cast keeps the low eight bits, so values wrap: k = 7 gives 270, stored as 14. This
    // spreads the test bytes over the range.
    for (std::size_t k = 0; k < n; ++k) data[k] = static_cast<std::uint8_t>(k * 37 + 11);
    EXPECT_EQ(b64::decode_strict(b64::encode(data)).value(), data);
  }
  EXPECT_EQ(b64::encode(Bytes{0}), "AA==");
  EXPECT_EQ(b64::encode(Bytes{0, 0}), "AAA=");
}

}  // namespace

namespace {
TEST(JsonRecords, SkippedMembersMustStillBeWellFormed) {
  // Values under unknown keys are passed over but still checked for syntax. The wording can differ
  // from an ordinary read: "[1,]" is "expected value" at the bracket here, not "trailing comma".
  const Case cases[] = {
      {R"({"ms":1,"c":1,"d":"a","x":{"y":[1,{"z":"\u0041"}],"w":null}})", "ok"},
      {R"({"ms":1,"c":1,"d":"a","x":[1,]})", "expected value at line 1 column 30"},
      {R"({"ms":1,"c":1,"d":"a","x":{"y" 1}})", "expected `:` at line 1 column 32"},
      {R"({"ms":1,"c":1,"d":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 30"},
      {R"({"ms":1,"c":1,"d":"a","x":"\q"})", "invalid escape at line 1 column 29"},
      {R"({"ms":1,"c":1,"d":"a","x":tru})", "expected ident at line 1 column 30"},
      {R"({"ms":1,"c":1,"d":"a","x":[)", "EOF while parsing a list at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<Stamp>(c.text), c.want) << c.text;
  // Values under keys a record does not know count towards the nesting limit.
  EXPECT_EQ(read_text<Stamp>(R"({"ms":1,"c":1,"d":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}"),
            "ok");
  // The value begins at column 27, and with the record as the first level its 127th bracket is
  // level 128. That bracket is at 26 + 127 = 153.
  EXPECT_EQ(read_text<Stamp>(R"({"ms":1,"c":1,"d":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 153");
}

TEST(JsonRecords, ListsSkippingBadElements) {
  auto v = json::parse(R"([{"ms":1,"c":1,"d":"a"},{"ms":-1,"c":1,"d":"b"},[2,2,"c"],null])");
  // The array is taken out by reference and moved in, so v should not be read for its elements
  // afterwards.
  auto list = json::from_elements_skipping<Stamp>(std::move(v->get_ref<json::Array&>()));
  // The elements with ms of -1 and the null are dropped without an error. The rest keep their
  // order, so the array-form stamp [2,2,"c"] moves up to index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].d, "c");
  // Read as a whole list, the first bad element's error is the list's.
  EXPECT_EQ(read_value<std::vector<Stamp>>(R"([{"ms":1,"c":1,"d":"a"},{"ms":-1,"c":1,"d":"b"},null])"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_value<std::vector<Stamp>>(R"({})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_value<std::vector<Stamp>>(R"([5])"), "invalid type: integer `5`, expected struct Stamp");
}

// Covers the secure string and byte types beside plain Bytes, to show that they use the same JSON
// forms as ordinary members.
struct Secret {
  SecureString pass;
  SecureBytes key;
  Bytes id;
};
// Sits in the same unnamed namespace as Secret, where argument-dependent lookup searches for it.
// The id member names the B64Url codec, while key uses the default base64 with padding.
const json::Record<Secret>& json_record(std::type_identity<Secret>) {
  static const json::Record<Secret> r{"Secret",
                                      {
                                          json::required("pass", &Secret::pass),
                                          json::required("key", &Secret::key),
                                          json::defaulted<json::B64Url>("id", &Secret::id),
                                      }};
  return r;
}

TEST(JsonRecords, SecretMembersAndUrlBase64) {
  auto s = json::from_text<Secret>(R"({"pass":"p\u00e9","key":"AQI=","id":"-_8"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->pass.view(), "p\xc3\xa9");
  EXPECT_EQ(Bytes(s->key.begin(), s->key.end()), (Bytes{1, 2}));
  // In the URL alphabet "-", "_" and "8" are 62, 63 and 60. Their 18 bits give fb and ff, with two
  // zero bits left over. No padding is needed here, unlike key, which is refused without it below.
  EXPECT_EQ(s->id, (Bytes{0xfb, 0xff}));
  EXPECT_EQ(json::to_text(*s), R"({"pass":"pé","key":"AQI=","id":"-_8"})");
  EXPECT_EQ(read_text<Secret>(R"({"pass":"p","key":"AQI"})"), "Invalid padding at line 1 column 23");
}
}  // namespace

namespace {
// Mutated documents: the reader never crashes, and whatever it accepts writes
// back to text that reads to the same value / record.
TEST(JsonText, MutatedDocumentsRoundTrip) {
  // The first seed is an Item, the second has no record shape and the third is a Stamp at its
  // integer limits, so mutations start close to what each reader accepts.
  const std::vector<std::string> seeds = {
      R"({"kind":"note","fields":{"a":{"v":"x\n","k":"url","s":[1,2,"d"]}},"history":["h"],"conflict":{"fields":[]}})",
      R"([1,-2,3.5e-3,null,true,false,"\u00e9\ud83d\ude00",{"z":[{}],"a":{}},[]])",
      R"({"ms":18446744073709551615,"c":4294967295,"d":"\\\"\/"})",
  };
  // Mostly JSON punctuation, digits and letters from literals and escapes, so that many mutations
  // still look like JSON.
  const char alphabet[] = "{}[]\",:0123456789-+.eEtrufalsn\\u \n\tabcxyz";
  // The fixed seed gives the same documents on each run, since the standard defines this
  // generator's output, so a failure can be repeated.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int it = 0; it < 20000; ++it) {
    std::string s = seeds[rng() % seeds.size()];
    // Makes one to three edits. The check for an empty string must come first, because an erase
    // can remove the last byte and the modulo below would then divide by zero.
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !s.empty(); --m) {
      const std::size_t p = rng() % s.size();
      switch (rng() % 4) {
        // Subtracting one leaves out the terminating zero of the array.
        case 0: s[p] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(p, 1); break;
        case 2: s.insert(p, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        // Takes the low byte of the random number, so invalid UTF-8, control bytes and zeros also
        // occur.
        default: s[p] = static_cast<char>(rng()); break;
      }
    }
    if (auto v = json::parse(s)) {
      // Whatever parse accepts must survive both the compact and the pretty writer with an equal
      // value.
      auto again = json::parse(json::dump(*v));
      ASSERT_TRUE(again) << s;
      EXPECT_EQ(*again, *v) << s;
      EXPECT_EQ(*json::parse(json::dump_pretty(*v)), *v) << s;
    }
    if (auto item = json::from_text<Item>(s)) {
      ++accepted;
      auto back = json::from_text<Item>(json::to_text(*item));
      ASSERT_TRUE(back) << s;
      // Item defines no equality operator, so the two records are compared through the text they
      // write.
      EXPECT_EQ(json::to_text(*back), json::to_text(*item));
    }
    (void)json::from_text<Stamp>(s);
  }
  // Guards against an empty check: if no mutated text were read as an Item, the round trip above
  // would never have run.
  EXPECT_GT(accepted, 0);
}
}  // namespace

}  // namespace json_test
