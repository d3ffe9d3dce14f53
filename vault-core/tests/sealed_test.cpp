/*
 * Checks the JSON readers and writers for payloads, keysets, link secrets and vault details.
 * Writers append compact text with the members in a fixed order, and the expected strings pin that
 * text exactly. The *_from_json readers return the parser's own message with its position, while
 * the read_* functions turn such a failure into an Error for callers. A record can be read from an
 * object or from an array that holds its members in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "vault_core/sealed.hpp"

namespace sealed_test {

using namespace vault_core;

namespace {

std::string message(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// T is deduced from the writer and from the value, so both must name the same type.
template <class T>
std::string written(void (*writer)(std::string&, const T&), const T& v) {
  std::string out;
  writer(out, v);
  return out;
}

}  // namespace

TEST(PayloadJson, ExampleIsWrittenByteForByte) {
  Payload p;
  p.parents = {"ab"};
  p.stamp = Stamp{250, 3, "cd"};
  p.item.kind = item::Kind::Note;
  const std::string want =
      R"({"v":1,"parents":["ab"],"stamp":{"ms":250,"c":3,"d":"cd"},"deleted":false,"item":{"kind":"note","fields":{}}})";
  EXPECT_EQ(written(sealed::write_payload, p), want);
  auto back = sealed::payload_from_json(as_bytes(want));
  // The streamed back.error() is evaluated only when the assertion fails, so it is not asked for
  // on a result that holds a value.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);

  // Appends to what the buffer holds.
  std::string out = "x";
  p.deleted = true;
  sealed::write_payload(out, p);
  EXPECT_EQ(out, "x" + std::string(want).replace(want.find("false"), 5, "true"));
}

TEST(PayloadJson, Reading) {
  const std::string stamp = R"("stamp":{"ms":1,"c":1,"d":"d"})";
  const std::string item = R"("item":{"kind":"note","fields":{}})";
  // deleted is left out here and reads as false. Blanks after the closing brace are accepted,
  // other text there is not.
  auto ok = sealed::payload_from_json(as_bytes(R"({"v":1,"parents":[],)" + stamp + "," + item + "}\n\t "));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->deleted);
  EXPECT_TRUE(ok->parents.empty());

  // Nested records may be arrays as well: [1,1,"d"] is the stamp and ["note",{}] the item.
  auto arr = sealed::payload_from_json(as_bytes(R"([2,["p"],[1,1,"d"],true,["note",{}]])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->v, 2u);  // the version is the caller's to check
  EXPECT_TRUE(arr->deleted);

  struct Case {
    std::string json;
    std::string error;
  };
  // Leaving deleted out is allowed, but an explicit null is an error. [1,[]] ends after v and
  // parents, so length 2 is reported against the 5 members.
  const Case cases[] = {
      {R"({"v":1,"parents":[],"deleted":null,)" + stamp + "," + item + "}", "invalid type: null, expected a boolean"},
      {R"({"v":1,)" + stamp + "," + item + "}", "missing field `parents`"},
      {R"({"v":1,"parents":[],)" + stamp + "," + item + "} x", "trailing characters"},
      {R"([1,[]])", "invalid length 2, expected struct Payload with 5 elements"},
      {R"(null)", "invalid type: null, expected struct Payload"},
      {R"({"v":1,"v":1,"parents":[],)" + stamp + "," + item + "}", "duplicate field `v`"},
  };
  for (const auto& c : cases) {
    auto r = sealed::payload_from_json(as_bytes(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(message(r.error()), c.error) << c.json;
  }
}

TEST(KeysetJson, WriteAndRead) {
  KeysetJson k{1, SecureString("c2lnbg=="), SecureString("a2Vt"), SecureString("YmFja3Vw")};
  const std::string text = written(sealed::write_keyset, k);
  EXPECT_EQ(text, R"({"v":1,"signSeed":"c2lnbg==","kemSeed":"a2Vt","backupSeed":"YmFja3Vw"})");
  auto back = sealed::keyset_from_json(as_bytes(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, k);

  auto missing = sealed::keyset_from_json(as_bytes(R"({"v":1,"signSeed":"a","kemSeed":"b"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "missing field `backupSeed`");
  auto short_arr = sealed::keyset_from_json(as_bytes(R"([1,"a"])"));
  EXPECT_EQ(message(short_arr.error()), "invalid length 2, expected struct KeysetJson with 4 elements");
}

TEST(LinkSecretJson, WriteAndRead) {
  LinkSecret s{"acct", SecureString("QUFB"), SecureString("KM1-ABCD")};
  const std::string text = written(sealed::write_link_secret, s);
  EXPECT_EQ(text, R"({"accountId":"acct","auk":"QUFB","secretKey":"KM1-ABCD"})");
  // Members may come in another order than the writer uses, and an unknown one such as extra is
  // skipped along with its value.
  auto back = sealed::link_secret_from_json(as_bytes(R"({"extra":[1],"secretKey":"KM1-ABCD","auk":"QUFB","accountId":"acct"})"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  auto trailing = sealed::link_secret_from_json(as_bytes(text + "}"));
  ASSERT_FALSE(trailing);
  // Columns count from 1. The text is 56 characters long, so the surplus brace is at column 57.
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column " + std::to_string(text.size() + 1));
  auto short_arr = sealed::link_secret_from_json(as_bytes(R"(["a","b"])"));
  EXPECT_EQ(message(short_arr.error()), "invalid length 2, expected struct LinkSecret with 3 elements");
  EXPECT_EQ(message(sealed::link_secret_from_json(as_bytes("1")).error()),
            "invalid type: integer `1`, expected struct LinkSecret");
}

TEST(VaultDetailsJson, DefaultsKindsAndPresentEmptyMembers) {
  struct Case {
    const char* json;
    VaultDetails want;
    const char* written;
  };
  // A missing kind means personal, and an unknown name or different letter case reads as Other.
  // The name is not kept, so "team" is written back as "other". For the remaining members null
  // means absent and is not written, whereas an empty string, false or an empty list is a value
  // and is written again.
  const Case cases[] = {
      {"{}", VaultDetails{}, R"({"kind":"personal"})"},
      {"[]", VaultDetails{}, R"({"kind":"personal"})"},
      {R"({"kind":"team"})", VaultDetails{VaultKind::Other, {}, {}, {}}, R"({"kind":"other"})"},
      {R"({"kind":"Shared"})", VaultDetails{VaultKind::Other, {}, {}, {}}, R"({"kind":"other"})"},
      {R"({"kind":{"wallet":null}})", VaultDetails{VaultKind::Wallet, {}, {}, {}}, R"({"kind":"wallet"})"},
      {R"({"kind":"shared","color":null,"requireVerified":null,"places":null})", VaultDetails{VaultKind::Shared, {}, {}, {}},
       R"({"kind":"shared"})"},
      {R"({"places":[],"requireVerified":false,"color":""})",
       VaultDetails{VaultKind::Personal, std::string(), false, std::vector<std::string>{}},
       R"({"kind":"personal","color":"","requireVerified":false,"places":[]})"},
      {R"(["wallet","#a0b1c2",true,["home","work"]])",
       VaultDetails{VaultKind::Wallet, "#a0b1c2", true, std::vector<std::string>{"home", "work"}},
       R"({"kind":"wallet","color":"#a0b1c2","requireVerified":true,"places":["home","work"]})"},
  };
  for (const auto& c : cases) {
    auto d = sealed::vault_details_from_json(as_bytes(c.json));
    ASSERT_TRUE(d) << c.json << ": " << d.error();
    EXPECT_EQ(*d, c.want) << c.json;
    EXPECT_EQ(written(sealed::write_vault_details, *d), c.written) << c.json;
  }
  // Unlike the other members, kind may not be null, and its object form needs exactly one name.
  // Arrays may be short but not long: [] gives the defaults, a fifth element is refused.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"kind":null})", "expected value"},
      {R"({"kind":{}})", "expected value"},
      {R"({"kind":{"shared":null,"wallet":null}})", "expected value"},
      {R"({"requireVerified":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"places":"home"})", "invalid type: string \"home\", expected a sequence"},
      {R"(["personal",null,null,null,1])", "trailing characters"},
      {R"(true)", "invalid type: boolean `true`, expected struct VaultDetails"},
  };
  for (const auto& [json, error] : bad) {
    auto d = sealed::vault_details_from_json(as_bytes(json));
    ASSERT_FALSE(d) << json;
    EXPECT_EQ(message(d.error()), error) << json;
  }
}

TEST(SealedJson, CallerErrors) {
  const auto junk = as_bytes("{\"v\":");
  EXPECT_EQ(sealed::read_payload(junk).error(), Error::invalid("revision payload is not valid JSON"));
  EXPECT_EQ(sealed::read_keyset(junk).error(), Error::invalid("keyset is not valid JSON"));
  // A malformed link secret gives the plain decrypt error without the parser's text. Vault details
  // keep that text, position included.
  EXPECT_EQ(sealed::read_link_secret(junk).error(), Error::decrypt());
  // The 7 is the eleventh character of this text, hence column 11 in the message.
  auto details = sealed::read_vault_details(as_bytes(R"({"places":7})"));
  EXPECT_EQ(details.error(),
            Error::invalid("vault details: invalid type: integer `7`, expected a sequence at line 1 column 11"));
  EXPECT_EQ(details.error().text(),
            "Invalid vault data: vault details: invalid type: integer `7`, expected a sequence at line 1 column 11");
  EXPECT_TRUE(sealed::read_vault_details(as_bytes("{}")));
  // One-letter strings pass, so a successful read says nothing about what the members contain.
  EXPECT_TRUE(sealed::read_link_secret(as_bytes(R"(["a","b","c"])")));
}

}  // namespace sealed_test
