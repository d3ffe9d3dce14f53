/*
 * Ties C++ structs to their JSON form through tables: a json_record overload pairs key strings
 * with member pointers and marks each key as required, defaulted, optional or optional_needed. The
 * std::type_identity argument carries no data and only lets overload resolution pick the table for
 * a type. Tables are function-local statics, built once on first use even under concurrent calls,
 * so the returned reference stays valid until static destruction. The reading and writing
 * functions for Prefs, invitee lists and rule lists hand their work to json templates for those
 * types.
 */
#include "vault/records/args.hpp"

namespace vault_core::generator {
// Sits in vault_core::generator because argument-dependent lookup on std::type_identity<Options>
// searches the namespace of its template argument. Generic code that relies on that lookup would
// no longer find the overload if it moved.
const json::Record<Options>& json_record(std::type_identity<Options>) {
  using R = Options;
  // Four entries, length, minDigits, minSymbols and words, name json::Usize explicitly; the other
  // eleven leave that template argument out. No key is required, so an object holding only
  // "length" is enough.
  static const json::Record<R> r{"Options",
                                 {
                                     json::defaulted("kind", &R::kind),
                                     json::defaulted<json::Usize>("length", &R::length),
                                     json::defaulted("upper", &R::upper),
                                     json::defaulted("lower", &R::lower),
                                     json::defaulted("digits", &R::digits),
                                     json::defaulted("symbols", &R::symbols),
                                     json::defaulted<json::Usize>("minDigits", &R::minDigits),
                                     json::defaulted<json::Usize>("minSymbols", &R::minSymbols),
                                     json::defaulted("avoidAmbiguous", &R::avoidAmbiguous),
                                     json::defaulted<json::Usize>("words", &R::words),
                                     json::defaulted("separator", &R::separator),
                                     json::defaulted("capitalize", &R::capitalize),
                                     json::defaulted("addNumber", &R::addNumber),
                                     json::defaulted("userKind", &R::userKind),
                                     json::defaulted("catchallDomain", &R::catchallDomain),
                                 }};
  return r;
}
}  // namespace vault_core::generator

namespace vault_core::urls {
// Both keys are required, so a rule with a pattern but no match is refused instead of getting a
// default way to match. rules_from_value reads lists of this type.
const json::Record<Rule>& json_record(std::type_identity<Rule>) {
  static const json::Record<Rule> r{"Rule",
                                    {
                                        json::required("match", &Rule::match),
                                        json::required("pattern", &Rule::pattern),
                                    }};
  return r;
}
}  // namespace vault_core::urls

namespace vault::records {

// A contact may lack its name, email, verified or at, but not signPub or kemPub: a missing key
// must not turn into an empty one that looks like a real entry.
const json::Record<Contact>& json_record(std::type_identity<Contact>) {
  using R = Contact;
  static const json::Record<R> r{"Contact",
                                 {
                                     json::defaulted("name", &R::name),
                                     json::defaulted("email", &R::email),
                                     json::required("signPub", &R::signPub),
                                     json::required("kemPub", &R::kemPub),
                                     json::defaulted("verified", &R::verified),
                                     json::defaulted("at", &R::at),
                                 }};
  return r;
}

// No key has to be present: userId is optional and the other six are defaulted. ConnectArgs shares
// five of these keys but requires them, so the two tables differ on purpose in what they accept
// and should not be merged.
const json::Record<RampSettings>& json_record(std::type_identity<RampSettings>) {
  using R = RampSettings;
  static const json::Record<R> r{"RampSettings",
                                 {
                                     json::defaulted("vault", &R::vault),
                                     json::defaulted("item", &R::item),
                                     json::defaulted("sandbox", &R::sandbox),
                                     json::defaulted("userEmail", &R::userEmail),
                                     json::optional("userId", &R::userId),
                                     json::defaulted("defaultLimitCents", &R::defaultLimitCents),
                                     json::defaulted("maxLimitCents", &R::maxLimitCents),
                                 }};
  return r;
}

// Entries marked omit_if_empty can be missing from written text, so they must also be optional or
// defaulted, as they are throughout this file. Making one required would let the writer produce
// text that the reader then refuses.
const json::Record<BrowserSettings>& json_record(std::type_identity<BrowserSettings>) {
  using R = BrowserSettings;
  static const json::Record<R> r{"BrowserSettings",
                                 {
                                     json::optional("loginsVault", &R::loginsVault),
                                     json::optional("keysVault", &R::keysVault),
                                     json::optional("walletVault", &R::walletVault),
                                     json::optional("ramp", &R::ramp).omit_if_empty(),
                                     json::defaulted("neverShow", &R::neverShow).omit_if_empty(),
                                     json::defaulted("neverSave", &R::neverSave).omit_if_empty(),
                                 }};
  return r;
}

// Neither half has a fallback: an owner without a version is an error, not a fact with a default
// version that later code could mistake for a real one.
const json::Record<OwnerFact>& json_record(std::type_identity<OwnerFact>) {
  using R = OwnerFact;
  static const json::Record<R> r{"OwnerFact",
                                 {
                                     json::required("owner", &R::owner),
                                     json::required("version", &R::version),
                                 }};
  return r;
}

// Only last must be there; a note without revs still reads, with that member left to its default.
const json::Record<FrozenNote>& json_record(std::type_identity<FrozenNote>) {
  using R = FrozenNote;
  static const json::Record<R> r{"FrozenNote",
                                 {
                                     json::required("last", &R::last),
                                     json::defaulted("revs", &R::revs),
                                 }};
  return r;
}

// All four entries are both defaulted and omit_if_empty. With all of them empty, the written
// object has no keys, and reading that object back succeeds because none is required.
const json::Record<AccountFacts>& json_record(std::type_identity<AccountFacts>) {
  using R = AccountFacts;
  static const json::Record<R> r{"AccountFacts",
                                 {
                                     json::defaulted("owners", &R::owners).omit_if_empty(),
                                     json::defaulted("vaults", &R::vaults).omit_if_empty(),
                                     json::defaulted("revoked", &R::revoked).omit_if_empty(),
                                     json::defaulted("frozen", &R::frozen).omit_if_empty(),
                                 }};
  return r;
}

// The first three entries have no omit_if_empty and the last five do. Since no key is required,
// text that lacks some of these keys still loads, and a new entry should keep to that so stored
// text without it stays readable.
const json::Record<Prefs>& json_record(std::type_identity<Prefs>) {
  using R = Prefs;
  static const json::Record<R> r{"Prefs",
                                 {
                                     json::defaulted("defaultUsername", &R::defaultUsername),
                                     json::optional("gen", &R::gen),
                                     json::defaulted("recent", &R::recent),
                                     json::defaulted("contacts", &R::contacts).omit_if_empty(),
                                     json::defaulted("declined", &R::declined).omit_if_empty(),
                                     json::defaulted("agentLog", &R::agentLog).omit_if_empty(),
                                     json::optional("browser", &R::browser).omit_if_empty(),
                                     json::optional("trust", &R::trust).omit_if_empty(),
                                 }};
  return r;
}

// Failure to parse or to fit the table comes back inside the Expected, so callers must check it
// before using the Prefs. An empty object is enough to succeed.
json::Expected<Prefs> prefs_from_json(std::string_view text) { return json::from_text<Prefs>(text); }
// Gives back a plain string with no error result, unlike the reader. Both directions work from the
// Prefs type, so a key renamed in its table changes what is written and what is understood
// together.
std::string write_prefs_json(const Prefs& p) { return json::to_text(p); }

// All four numbers are required, so a rectangle with x, y and w but no h is refused instead of
// becoming one with a default height.
const json::Record<ViewRect>& json_record(std::type_identity<ViewRect>) {
  static const json::Record<ViewRect> r{"ViewRect",
                                        {
                                            json::required("x", &ViewRect::x),
                                            json::required("y", &ViewRect::y),
                                            json::required("w", &ViewRect::w),
                                            json::required("h", &ViewRect::h),
                                        }};
  return r;
}

// Here kind goes through optional_needed, while VaultArgs uses plain optional for its key of the
// same name. They are separate helpers, so do not swap one for the other when copying entries
// between tables.
const json::Record<FieldArg>& json_record(std::type_identity<FieldArg>) {
  static const json::Record<FieldArg> r{"FieldArg",
                                        {
                                            json::required("name", &FieldArg::name),
                                            json::required("value", &FieldArg::value),
                                            json::optional_needed("kind", &FieldArg::kind),
                                        }};
  return r;
}

// Only kind is required. The vault and item keys use optional_needed, while fields, delete,
// resolveConflict and base fall back to defaults, so a caller sends just the parts of the save
// that apply.
const json::Record<SaveArgs>& json_record(std::type_identity<SaveArgs>) {
  using R = SaveArgs;
  // The JSON key is "delete" but the member is delete_, because delete is a reserved word in C++.
  // The string is what callers send, so it must stay as it is even if the member is renamed.
  static const json::Record<R> r{"SaveArgs",
                                 {
                                     json::optional_needed("vault", &R::vault),
                                     json::optional_needed("item", &R::item),
                                     json::required("kind", &R::kind),
                                     json::defaulted("fields", &R::fields),
                                     json::defaulted("delete", &R::delete_),
                                     json::defaulted("resolveConflict", &R::resolveConflict),
                                     json::defaulted("base", &R::base),
                                 }};
  return r;
}

// No entry is defaulted, so this table supplies no fallback folder, interval or keep count; code
// that takes these arguments has to deal with a setting that holds no value.
const json::Record<BackupSettingsArgs>& json_record(std::type_identity<BackupSettingsArgs>) {
  using R = BackupSettingsArgs;
  static const json::Record<R> r{"BackupSettingsArgs",
                                 {
                                     json::optional_needed("dir", &R::dir),
                                     json::optional_needed("intervalDays", &R::intervalDays),
                                     json::optional_needed("keep", &R::keep),
                                 }};
  return r;
}

// All seven keys are required. Leaving out maxLimitCents, for example, is an error here, whereas
// RampSettings would accept the same gap and use its default.
const json::Record<ConnectArgs>& json_record(std::type_identity<ConnectArgs>) {
  using R = ConnectArgs;
  static const json::Record<R> r{"ConnectArgs",
                                 {
                                     json::required("clientId", &R::clientId),
                                     json::required("clientSecret", &R::clientSecret),
                                     json::required("sandbox", &R::sandbox),
                                     json::required("userEmail", &R::userEmail),
                                     json::required("defaultLimitCents", &R::defaultLimitCents),
                                     json::required("maxLimitCents", &R::maxLimitCents),
                                     json::required("vault", &R::vault),
                                 }};
  return r;
}

// An empty object is valid: noTotp takes its default, and oldAfterDays is optional, so its absence
// is left for the code using it to interpret.
const json::Record<SecurityArgs>& json_record(std::type_identity<SecurityArgs>) {
  static const json::Record<SecurityArgs> r{"SecurityArgs",
                                            {
                                                json::defaulted("noTotp", &SecurityArgs::noTotp),
                                                json::optional("oldAfterDays", &SecurityArgs::oldAfterDays),
                                            }};
  return r;
}

// A merge needs vault, keep and ids, while picks may be left out. The table looks at each key by
// itself and does not compare keep with ids, so any relation between them is outside its reach.
const json::Record<MergeArgs>& json_record(std::type_identity<MergeArgs>) {
  static const json::Record<MergeArgs> r{"MergeArgs",
                                         {
                                             json::required("vault", &MergeArgs::vault),
                                             json::required("keep", &MergeArgs::keep),
                                             json::required("ids", &MergeArgs::ids),
                                             json::defaulted("picks", &MergeArgs::picks),
                                         }};
  return r;
}

// Only name is required; kind and color are optional rather than defaulted, so the table itself
// chooses no value for them.
const json::Record<VaultArgs>& json_record(std::type_identity<VaultArgs>) {
  static const json::Record<VaultArgs> r{"VaultArgs",
                                         {
                                             json::required("name", &VaultArgs::name),
                                             json::optional("kind", &VaultArgs::kind),
                                             json::optional("color", &VaultArgs::color),
                                         }};
  return r;
}

// Nothing is required, and again is the only defaulted entry. The other six are optional: an
// object with just "hours" set to 8 leaves limitCents without a value, which is not the same as a
// limit of 0.
const json::Record<Choice>& json_record(std::type_identity<Choice>) {
  using R = Choice;
  static const json::Record<R> r{"Choice",
                                 {
                                     json::optional("vault", &R::vault),
                                     json::optional("item", &R::item),
                                     json::defaulted("again", &R::again),
                                     json::optional("limitCents", &R::limitCents),
                                     json::optional("hours", &R::hours),
                                     json::optional("actions", &R::actions),
                                     json::optional("sites", &R::sites),
                                 }};
  return r;
}

// The email is the one part that may be missing; account, name and role must be given, so an
// invitee never ends up with a default role.
const json::Record<Invitee>& json_record(std::type_identity<Invitee>) {
  static const json::Record<Invitee> r{"Invitee",
                                       {
                                           json::required("account", &Invitee::account),
                                           json::required("name", &Invitee::name),
                                           json::defaulted("email", &Invitee::email),
                                           json::required("role", &Invitee::role),
                                       }};
  return r;
}

// Takes the value by copy or move and then moves it on, so a caller done with its JSON can pass it
// with std::move and avoid copying the tree. One Expected covers the whole vector: an error comes
// without a partial list.
json::Expected<std::vector<Invitee>> invitees_from_value(json::Value v) {
  return json::from_value<std::vector<Invitee>>(std::move(v));
}

// Same ownership and all-or-nothing result as invitees_from_value. The element type belongs to
// vault_core::urls, which is why its table is defined in that namespace and not beside this
// function.
json::Expected<std::vector<vault_core::urls::Rule>> rules_from_value(json::Value v) {
  return json::from_value<std::vector<vault_core::urls::Rule>>(std::move(v));
}

}  // namespace vault::records
