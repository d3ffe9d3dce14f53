/*
 * Pins how JSON arguments turn into argument records: the exact error texts, the defaults of
 * members left out, the object and array forms, and what prefs look like written back. A literal
 * goes through `j` into a value and from there into `arg_from_value` or a list reader; `err`
 * reduces the outcome to a text, so refusals can be compared as strings. The texts are matched
 * whole, so rewording an error or renaming a member breaks a test here. The tests share no state
 * and may run in any order.
 */
#include "vault/records/args.hpp"

#include <gtest/gtest.h>

namespace records_args_test {

namespace {
using namespace vault::records;
using vault_core::generator::Options;
using vault_core::urls::Rule;

// Dereferences the parse result unchecked, so pass only well-formed JSON; a refusal under test
// must come from the record reader, not from the parser.
json::Value j(std::string_view text) { return *json::parse(text); }

template <class T>
std::string err(std::string_view text) {
  // A value that reads gives "read", so a case that should have failed shows up as a plain
  // mismatch and `error()` is never asked of a success.
  auto r = arg_from_value<T>(j(text));
  return r ? "read" : r.error();
}

// A member of the wrong type is reported ahead of a missing one: `{"sandbox":"yes"}` also lacks
// `clientId`, yet the boolean error comes out. Errors from nested records surface unchanged,
// without the path to them, as in the `kemPub` case under `contacts`.
TEST(RecordsArgs, ErrorTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Being optional by key does not make a member optional by position: `["a","b"]` is refused for
  // FieldArg, though an object without `kind` reads. Null is not the same as absent for lists and
  // plain texts, so `"fields":null` fails where leaving `fields` out gives an empty list.
  // 4294967296 is 2^32, one past the largest u32. The last row has eight elements for a record of
  // seven members, and the surplus is refused instead of dropped.
  const std::vector<Case> cases{
      {err<ViewRect>(R"({"x":1,"y":2.5,"w":-3})"), "missing field `h`"},
      {err<ViewRect>(R"({"x":"1","y":2,"w":3,"h":4})"), "invalid type: string \"1\", expected f64"},
      {err<ViewRect>("null"), "invalid type: null, expected struct ViewRect"},
      {err<FieldArg>(R"({"name":"a","value":"b","kind":"Secret"})"),
       "unknown variant `Secret`, expected one of `text`, `secret`, `url`, `totp`, `notes`"},
      {err<FieldArg>(R"(["a","b"])"), "invalid length 2, expected struct FieldArg with 3 elements"},
      {err<SaveArgs>(R"({"vault":"v"})"), "missing field `kind`"},
      {err<SaveArgs>(R"({"kind":"login","fields":null})"), "invalid type: null, expected a sequence"},
      {err<SaveArgs>(R"([null,null])"), "invalid length 2, expected struct SaveArgs with 7 elements"},
      {err<SaveArgs>(R"({"kind":5})"), "invalid type: integer `5`, expected string or map"},
      {err<BackupSettingsArgs>(R"({"keep":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {err<BackupSettingsArgs>(R"([null,7])"), "invalid length 2, expected struct BackupSettingsArgs with 3 elements"},
      {err<Rule>(R"({"pattern":"example"})"), "missing field `match`"},
      {err<Rule>(R"({"match":"glob","pattern":"x"})"),
       "unknown variant `glob`, expected one of `domain`, `host`, `starts`, `exact`, `wildcard`, `regex`"},
      {err<Options>(R"({"length":-1})"), "invalid value: integer `-1`, expected usize"},
      {err<Options>(R"({"words":2.5})"), "invalid type: floating point `2.5`, expected usize"},
      {err<Options>(R"({"separator":null})"), "invalid type: null, expected a string"},
      {err<Options>(R"({"kind":"Password"})"), "unknown variant `Password`, expected one of `password`, `passphrase`, `username`"},
      {err<ConnectArgs>("{}"), "missing field `clientId`"},
      {err<ConnectArgs>(R"({"sandbox":"yes"})"), "invalid type: string \"yes\", expected a boolean"},
      {err<ConnectArgs>(R"({"defaultLimitCents":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {err<MergeArgs>(R"({"ids":[]})"), "missing field `vault`"},
      {err<MergeArgs>(R"({"vault":"v","keep":"k","ids":"a"})"), "invalid type: string \"a\", expected a sequence"},
      {err<MergeArgs>(R"({"vault":"v","keep":"k","ids":[],"picks":{"title":3}})"),
       "invalid type: integer `3`, expected a string"},
      {err<Choice>(R"({"limitCents":-5})"), "invalid value: integer `-5`, expected u64"},
      {err<Prefs>(R"({"recent":null})"), "invalid type: null, expected a sequence"},
      {err<Prefs>(R"({"contacts":{"a":{"signPub":"AA=="}}})"), "missing field `kemPub`"},
      {err<Prefs>(R"({"contacts":{"a":5}})"), "invalid type: integer `5`, expected struct Contact"},
      {err<Prefs>(R"({"browser":{"ramp":5}})"), "invalid type: integer `5`, expected struct RampSettings"},
      {err<Prefs>(R"({"declined":[1]})"), "invalid type: integer `1`, expected a string"},
      {err<Contact>("{}"), "missing field `signPub`"},
      {err<Contact>(R"(["n","e","AA=="])"), "invalid length 3, expected struct Contact with 6 elements"},
      {err<RampSettings>(R"(["","",false,"",null,0,0,1])"), "invalid length 8, expected fewer elements in array"},
  };
  // EXPECT, not ASSERT, so one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsArgs, DefaultsAndForms) {
  EXPECT_EQ(*arg_from_value<ViewRect>(j(R"({"x":1,"y":2.5,"w":-3,"h":4})")), (ViewRect{1, 2.5, -3, 4}));

  // An item kind that is not known reads as Unknown instead of failing, unlike a field's kind,
  // where `Secret` is refused. Only `kind` is required here.
  auto save = arg_from_value<SaveArgs>(j(R"({"kind":"folder"})"));
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->kind, vault_core::item::Kind::Unknown);
  EXPECT_FALSE(save->vault || save->item || save->delete_ || save->resolveConflict);
  // Array form with four of seven positions: the two nulls leave vault and item unset, "login" is
  // the kind, and the positions past the fields take their defaults. The fields themselves may mix
  // both forms, and a null third element means no kind, as the missing key does.
  save = arg_from_value<SaveArgs>(j(R"([null,null,"login",[{"name":"password","value":"pw"},["u","x",null]]])"));
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->kind, vault_core::item::Kind::Login);
  ASSERT_EQ(save->fields.size(), 2u);
  EXPECT_EQ(save->fields[0].value.view(), "pw");
  EXPECT_FALSE(save->fields[0].kind || save->fields[1].kind);

  EXPECT_EQ(*arg_from_value<BackupSettingsArgs>(j("{}")), BackupSettingsArgs{});
  EXPECT_EQ(*arg_from_value<Options>(j("{}")), Options{});
  // Positions follow the order in which the members are written, so 7 lands in `length`; `words`
  // is not reached and keeps its default of 5.
  auto two = arg_from_value<Options>(j(R"(["passphrase",7])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->kind, vault_core::generator::GenKind::Passphrase);
  EXPECT_EQ(two->length, 7u);
  EXPECT_EQ(two->words, 5u);
  // The whole text is compared, which fixes the key order, the spelling and the default of every
  // option at once; a new option or a changed default has to be entered here too.
  EXPECT_EQ(json::to_text(Options{}),
            R"({"kind":"password","length":24,"upper":true,"lower":true,"digits":true,"symbols":true,"minDigits":1,)"
            R"("minSymbols":1,"avoidAmbiguous":true,"words":5,"separator":"-","capitalize":true,"addNumber":true,)"
            R"("userKind":"plus","catchallDomain":""})");

  // The integer 8 reads into a floating-point member, and a null `actions` counts as absent. With
  // no required member, even an empty array reads.
  auto choice = arg_from_value<Choice>(j(R"({"hours":8,"actions":null})"));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->hours, 8.0);
  EXPECT_FALSE(choice->actions || choice->vault || choice->again);
  EXPECT_TRUE(arg_from_value<Choice>(j("[]")));

  // Keys match by name: the text gives `oldAfterDays` first, while the initializer takes it
  // second.
  EXPECT_EQ(*arg_from_value<SecurityArgs>(j(R"({"oldAfterDays":730,"noTotp":true})")), (SecurityArgs{true, 730}));
  EXPECT_EQ(*arg_from_value<SecurityArgs>(j("{}")), SecurityArgs{});

  // One list may hold rules in object form and in array form side by side. A bad element fails the
  // whole list; it is not skipped.
  auto rules = rules_from_value(j(R"([{"match":"host","pattern":"a.example"},["regex","^x"]])"));
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ((*rules)[1].match, vault_core::urls::Match::Regex);
  EXPECT_EQ(rules_from_value(j("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(rules_from_value(j("[5]")).error(), "invalid type: integer `5`, expected struct Rule");
}

TEST(RecordsArgs, PrefsTextRoundTrip) {
  auto empty = prefs_from_json("{}");
  ASSERT_TRUE(empty);
  // An unset `gen` is written as null, while contacts, browser and agent log are left out when
  // there is nothing to write.
  EXPECT_EQ(write_prefs_json(*empty), R"({"defaultUsername":"","gen":null,"recent":[]})");

  // `recent` takes a number and an object alike, so its elements are not held to one shape.
  auto p = arg_from_value<Prefs>(j(R"({"gen":{},"contacts":{"b":{"signPub":"AA==","kemPub":"AQ=="}},)"
                                   R"("browser":{"ramp":{}},"recent":[1,{"x":null}],"agentLog":[{"at":1}]})"));
  ASSERT_TRUE(p) << p.error();
  // An empty object is a set `gen` with default options, which differs from the null written for
  // an unset one.
  EXPECT_EQ(p->gen, Options{});
  const auto& c = p->contacts.at("b");
  EXPECT_TRUE(c.name.empty() && !c.verified && c.at == 0);
  ASSERT_TRUE(p->browser && p->browser->ramp);
  const auto text = write_prefs_json(*p);
  // Looks only for the browser part, where each unset member appears as null or its default; the
  // round trip below covers the rest.
  EXPECT_NE(text.find(R"("browser":{"loginsVault":null,"keysVault":null,"walletVault":null,)"
                      R"("ramp":{"vault":"","item":"","sandbox":false,"userEmail":"","userId":null,"defaultLimitCents":0,"maxLimitCents":0}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(*prefs_from_json(text), *p);

  EXPECT_EQ(*arg_from_value<BrowserSettings>(j("[]")), BrowserSettings{});
  // `ramp` is the exception among the browser members: unset, it is left out instead of written as
  // null.
  EXPECT_EQ(json::to_text(BrowserSettings{}), R"({"loginsVault":null,"keysVault":null,"walletVault":null})");
}

}  // namespace

namespace {
using vault_core::sealed::VaultKind;

// An unknown vault kind falls back to Other, but a kind of the wrong type is still an error. The
// map form `{"wallet":null}` means the same as the text "wallet". By position the name alone is
// enough.
TEST(RecordsArgs, VaultArgs) {
  auto a = arg_from_value<VaultArgs>(j(R"({"name":"Family","kind":"team"})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->kind, VaultKind::Other);
  EXPECT_EQ(arg_from_value<VaultArgs>(j(R"({"kind":"shared"})")).error(), "missing field `name`");
  EXPECT_EQ(*arg_from_value<VaultArgs>(j(R"(["Family"])")), (VaultArgs{"Family", {}, {}}));
  EXPECT_EQ(arg_from_value<VaultArgs>(j(R"({"name":"F","kind":{"wallet":null}})"))->kind, VaultKind::Wallet);
  EXPECT_EQ(arg_from_value<VaultArgs>(j(R"({"name":"F","kind":5})")).error(),
            "invalid type: integer `5`, expected string or map");
}

}  // namespace

namespace {

TEST(RecordsArgs, Invitees) {
  // A complete account with empty keys and salt still reads, so the refusals below come from the
  // invitee around it.
  const std::string acct = R"({"v":1,"accountId":"a","kdf":{"alg":"x","mKib":1,"t":1,"p":1,"salt":""},"keysetCt":"","signPub":"","kemPub":""})";
  auto list = invitees_from_value(j("[{\"account\":" + acct + R"(,"name":"Ann","role":"editor"}])"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].email.empty());
  EXPECT_EQ((*list)[0].role, vault_core::membership::Role::Editor);
  EXPECT_EQ(invitees_from_value(j("[{\"account\":" + acct + R"(,"name":"Ann","role":"admin"}])")).error(),
            "unknown variant `admin`, expected one of `viewer`, `editor`, `owner`");
  EXPECT_EQ(invitees_from_value(j(R"([{"email":"e"}])")).error(), "missing field `account`");
  // The length in the text is the position of the first required element that is missing, not the
  // count given. With two elements the email at index 2 takes its default and the role at index 3
  // is missing, hence 3; with three elements the role is missing just the same.
  EXPECT_EQ(invitees_from_value(j("[[" + acct + R"(,"Ann"]])")).error(), "invalid length 3, expected struct Invitee with 4 elements");
  EXPECT_EQ(invitees_from_value(j("[[" + acct + R"(,"Ann","e"]])")).error(), "invalid length 3, expected struct Invitee with 4 elements");
  EXPECT_EQ(invitees_from_value(j(R"([{"account":5,"name":"n","role":"owner"}])")).error(),
            "invalid type: integer `5`, expected struct AccountPublic");
  EXPECT_EQ(invitees_from_value(j("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(invitees_from_value(j("[3]")).error(), "invalid type: integer `3`, expected struct Invitee");
}

}  // namespace

}  // namespace records_args_test
