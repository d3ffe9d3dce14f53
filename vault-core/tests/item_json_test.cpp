/*
 * Fixes the exact JSON that items are written as, and the forms and errors of reading it back.
 * Items go out through item::write_item and come back as a member of a sealed payload. A round
 * trip must give an equal item, lenient input is judged by how it is written again, and failures
 * by their message with the position cut off. The last test reads references from env fields,
 * where one bad value must not hide the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "vault_core/item_json.hpp"
#include "vault_core/sealed.hpp"

namespace item_json_test {

using namespace vault_core;
using item::Kind;

namespace {

// Reads an item as the "item" member of a payload, the way items are read.
json::Expected<Item> read_item(std::string_view item_json) {
  const std::string doc = R"({"v":1,"parents":[],"stamp":{"ms":1,"c":1,"d":"d"},"item":)" + std::string(item_json) + "}";
  auto p = sealed::payload_from_json(as_bytes(doc));
  if (!p) return std::unexpected(p.error());
  return std::move(p->item);
}

std::string item_text(const Item& it) {
  std::string out;
  item::write_item(out, it);
  return out;
}

// The error text without its " at line {} column {}" suffix.
std::string message(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

}  // namespace

TEST(ItemJson, CompactFormLeavesOutEmptyHistoryAndConflict) {
  Item it;
  it.kind = Kind::Note;
  // b goes in first, but a comes first in the expected text: fields are written in name order,
  // whatever the order of insertion.
  it.fields["b"] = Field{SecureString("2"), FieldKind::Secret, Stamp{250, 3, "ab"}};
  it.fields["a"] = Field{SecureString("1"), FieldKind::Text, Stamp{1, 0, ""}};
  const std::string text = item_text(it);
  EXPECT_EQ(text,
            R"({"kind":"note","fields":{"a":{"v":"1","k":"text","s":{"ms":1,"c":0,"d":""}},)"
            R"("b":{"v":"2","k":"secret","s":{"ms":250,"c":3,"d":"ab"}}}})");
  auto back = read_item(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, it);

  it.history = {HistoryEntry{"b", SecureString("old"), Stamp{9, 1, "x"}}};
  // The names in a conflict needn't be fields of the item: deleted isn't one, and it still has to
  // survive the round trip.
  it.conflict = Conflict{{"b", "deleted"}};
  EXPECT_EQ(item_text(it),
            R"({"kind":"note","fields":{"a":{"v":"1","k":"text","s":{"ms":1,"c":0,"d":""}},)"
            R"("b":{"v":"2","k":"secret","s":{"ms":250,"c":3,"d":"ab"}}},)"
            R"("history":[{"field":"b","v":"old","s":{"ms":9,"c":1,"d":"x"}}],"conflict":{"fields":["b","deleted"]}})");
  back = read_item(item_text(it));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, it);
}

TEST(ItemJson, TextEscaping) {
  Item it;
  it.fields["t"] = Field{SecureString(std::string_view("q\" b\\ \b\f\n\r\t \x01\x1f / \xc3\xa9 \x7f", 21)),
                         FieldKind::Text, Stamp{0, 0, "d"}};
  EXPECT_EQ(item_text(it),
            "{\"kind\":\"login\",\"fields\":{\"t\":{\"v\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / \xc3\xa9 \x7f\","
            "\"k\":\"text\",\"s\":{\"ms\":0,\"c\":0,\"d\":\"d\"}}}}");
  auto back = read_item(item_text(it));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, it);
}

TEST(ItemJson, ReadsLenientForms) {
  // Unknown kinds, single-key enumeration objects, extra members, repeated
  // field names, arrays in place of objects, escaped member names.
  const std::string f = R"({"v":"x","k":"text","s":{"ms":1,"c":2,"d":"d"}})";
  struct Case {
    const char* what;
    std::string json;
    std::string written;
  };
  // Arrays give the members in order, so [1,2,"d"] is ms 1, c 2 and d "d", and an item array may
  // stop after kind and fields. Item kinds are case-sensitive: Login reads as unknown and is
  // written back as unknown, so the original text is lost.
  const Case cases[] = {
      {"unknown kind text", R"({"kind":"vault","fields":{}})", R"({"kind":"unknown","fields":{}})"},
      {"kind in other case", R"({"kind":"Login","fields":{}})", R"({"kind":"unknown","fields":{}})"},
      {"kind as single-key object", R"({"kind":{"note":null},"fields":{}})", R"({"kind":"note","fields":{}})"},
      {"null conflict", R"({"kind":"note","fields":{},"conflict":null})", R"({"kind":"note","fields":{}})"},
      {"extra member in a field",
       R"({"kind":"note","fields":{"a":{"v":"x","note":[1,{"y":2}],"k":"text","s":{"ms":1,"c":2,"d":"d"}}}})",
       R"({"kind":"note","fields":{"a":)" + f + "}}"},
      {"same field twice keeps the later",
       R"({"kind":"note","fields":{"a":{"v":"old","k":"text","s":[0,0,""]},"a":)" + f + "}}",
       R"({"kind":"note","fields":{"a":)" + f + "}}"},
      {"stamp as array", R"({"kind":"note","fields":{"a":{"v":"x","k":"text","s":[1,2,"d"]}}})",
       R"({"kind":"note","fields":{"a":)" + f + "}}"},
      {"item as array", R"(["note",{},[],null])", R"({"kind":"note","fields":{}})"},
      {"item array without defaulted members", R"(["note",{}])", R"({"kind":"note","fields":{}})"},
      {"escaped member name", R"({"kind":"note","fields":{"a":{"\u0076":"x","k":"text","s":[1,2,"d"]}}})",
       R"({"kind":"note","fields":{"a":)" + f + "}}"},
      {"field kind as single-key object", R"({"kind":"note","fields":{"a":{"v":"x","k":{"text":null},"s":[1,2,"d"]}}})",
       R"({"kind":"note","fields":{"a":)" + f + "}}"},
  };
  for (const auto& c : cases) {
    auto it = read_item(c.json);
    ASSERT_TRUE(it) << c.what << ": " << it.error();
    EXPECT_EQ(item_text(*it), c.written) << c.what;
  }
}

TEST(ItemJson, ReaderFailures) {
  const std::string s = R"({"ms":250,"c":3,"d":"ab"})";
  auto field_with = [](std::string stamp) {
    return R"({"kind":"note","fields":{"f":{"v":"x","k":"text","s":)" + stamp + "}}}";
  };
  struct Case {
    std::string json;
    std::string error;
  };
  // A repeated member within a field is an error, though a repeated field name isn't, and an
  // unknown field kind is an error, though an unknown item kind isn't. Null is refused for history
  // but accepted for conflict. 4294967296 is 2^32, one more than a u32 can hold. With both ms and
  // c absent the error names ms, the first in order.
  const Case cases[] = {
      {R"({"kind":"note","fields":{},"history":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"note","fields":{"f":{"v":"x","k":"password","s":)" + s + "}}}",
       "unknown variant `password`, expected one of `text`, `secret`, `url`, `totp`, `notes`"},
      {R"({"kind":"note","fields":{"f":{"v":"x","v":"y","k":"text","s":)" + s + "}}}", "duplicate field `v`"},
      {field_with(R"({"ms":250,"d":"ab"})"), "missing field `c`"},
      {field_with(R"({"d":"ab"})"), "missing field `ms`"},
      {field_with(R"({"ms":250,"c":4294967296,"d":"ab"})"), "invalid value: integer `4294967296`, expected u32"},
      {field_with(R"({"ms":-1,"c":3,"d":"ab"})"), "invalid value: integer `-1`, expected u64"},
      {field_with(R"({"ms":1.5,"c":3,"d":"ab"})"), "invalid type: floating point `1.5`, expected u64"},
      {field_with(R"([250,3])"), "invalid length 2, expected struct Stamp with 3 elements"},
      {field_with(R"([250,3,"ab",4])"), "trailing characters"},
      {field_with(R"([250,3,"ab",])"), "trailing comma"},
      {field_with(R"("now")"), "invalid type: string \"now\", expected struct Stamp"},
      {R"({"kind":"note","fields":{"f":["x","text"]}})", "invalid length 2, expected struct Field with 3 elements"},
      {R"({"kind":"note","fields":{"f":5}})", "invalid type: integer `5`, expected struct Field"},
      {R"({"kind":"note","fields":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"note","fields":{},"history":[["f","v"]]})",
       "invalid length 2, expected struct HistoryEntry with 3 elements"},
      {R"({"kind":"note","fields":{},"history":[7]})", "invalid type: integer `7`, expected struct HistoryEntry"},
      {R"({"kind":"note","fields":{},"conflict":[]})", "invalid length 0, expected struct Conflict with 1 element"},
      {R"({"kind":"note","fields":{},"conflict":{"fields":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"note","fields":{},"conflict":true})", "invalid type: boolean `true`, expected struct Conflict"},
      {R"(["note"])", "invalid length 1, expected struct Item with 4 elements"},
      {R"({"fields":{}})", "missing field `kind`"},
      {R"({"kind":"note"})", "missing field `fields`"},
      {R"({"kind":null,"fields":{}})", "expected value"},
      {R"({"kind":5,"fields":{}})", "expected value"},
      {R"({"kind":{"note":1},"fields":{}})", "invalid type: integer `1`, expected unit"},
      {R"("note")", "invalid type: string \"note\", expected struct Item"},
  };
  for (const auto& c : cases) {
    auto it = read_item(c.json);
    ASSERT_FALSE(it) << c.json;
    EXPECT_EQ(message(it.error()), c.error) << c.json;
    // message drops the position, so its presence is checked here. The column is left open, since
    // it also counts the wrapper text from read_item.
    EXPECT_NE(it.error().find(" at line 1 column "), std::string::npos) << it.error();
  }
}

TEST(EnvRefs, ReadFromEnvFields) {
  Item it;
  const Stamp s{1, 1, "d"};
  it.set("env:B_KEY", R"({"vault":"v1","item":"i1","field":"password"})", std::nullopt, s);
  it.set("env:A_KEY", R"(["v2","i2","apiKey"])", std::nullopt, s);
  it.set("env:C_KEY", "{\"vault\":\"v\",\n\"item\":\"i\"}", std::nullopt, s);
  it.set("env:D_KEY", R"({"vault":"v","item":"i","field":"f"} x)", std::nullopt, s);
  // This name has no colon after env, so it gives no entry and its text causes no error.
  it.set("envelope", "not a reference", std::nullopt, s);
  it.set("title", "Env", std::nullopt, s);
  const auto refs = item::env_refs(it);
  // Each env: field gives one entry, sorted by the name after the prefix. A bad value keeps its
  // place and carries an error instead of a reference.
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0].first, "A_KEY");
  EXPECT_EQ(refs[0].second, (EnvRef{"v2", "i2", "apiKey"}));
  EXPECT_EQ(refs[1].first, "B_KEY");
  EXPECT_EQ(refs[1].second, (EnvRef{"v1", "i1", "password"}));
  EXPECT_EQ(refs[2].first, "C_KEY");
  EXPECT_EQ(refs[2].second, std::unexpected(std::string("missing field `field` at line 2 column 11")));
  EXPECT_EQ(refs[3].first, "D_KEY");
  ASSERT_FALSE(refs[3].second);
  EXPECT_EQ(message(refs[3].second.error()), "trailing characters");
  EXPECT_TRUE(item::env_refs(Item{}).empty());

  auto short_ref = env_ref_from_json(R"(["v","i"])");
  ASSERT_FALSE(short_ref);
  EXPECT_EQ(message(short_ref.error()), "invalid length 2, expected struct EnvRef with 3 elements");
  EXPECT_EQ(message(env_ref_from_json("3").error()), "invalid type: integer `3`, expected struct EnvRef");
}

}  // namespace item_json_test
