/*
 * Turns the sync records and the server's replies from JSON into typed values and back. The tables
 * at the top describe the core types; the short converters after them are built on these tables.
 * read_state_reply splits a state reply into its revisions, its outbox and the rest, measuring
 * each part before it is built and reading long revision lists on threads. KnownRevisionFilter
 * works earlier, while the text still arrives: it replaces revisions by their ids alone, which a
 * later read recognises through KnownRevisions. Results found on threads go into slots by index
 * and are gathered in text order by the calling thread.
 */
#include "vault/records/sync.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_set>

#include "vault_core/parallel.hpp"
#include "vault_core/session.hpp"

namespace vault_core::kdf {
// The tables stand in the namespaces of their types, not in vault::records, because a call with
// std::type_identity of a type finds json_record by argument-dependent lookup in that type's
// namespace.
const json::Record<KdfParams>& json_record(std::type_identity<KdfParams>) {
  static const json::Record<KdfParams> r{"KdfParams",
                                         {
                                             json::required("alg", &KdfParams::alg),
                                             json::required("mKib", &KdfParams::mKib),
                                             json::required("t", &KdfParams::t),
                                             json::required("p", &KdfParams::p),
                                             json::required("salt", &KdfParams::salt),
                                         }};
  return r;
}
}  // namespace vault_core::kdf

namespace vault_core::account {
const json::Record<AccountPublic>& json_record(std::type_identity<AccountPublic>) {
  static const json::Record<AccountPublic> r{"AccountPublic",
                                             {
                                                 json::required("v", &AccountPublic::v),
                                                 json::required("accountId", &AccountPublic::accountId),
                                                 json::required("kdf", &AccountPublic::kdf),
                                                 json::required("keysetCt", &AccountPublic::keysetCt),
                                                 json::required("signPub", &AccountPublic::signPub),
                                                 json::required("kemPub", &AccountPublic::kemPub),
                                             }};
  return r;
}
}  // namespace vault_core::account

namespace vault_core::link {
const json::Record<LinkRequest>& json_record(std::type_identity<LinkRequest>) {
  static const json::Record<LinkRequest> r{"LinkRequest",
                                           {
                                               json::required("v", &LinkRequest::v),
                                               json::required("linkId", &LinkRequest::linkId),
                                               json::required("kemPub", &LinkRequest::kemPub),
                                               json::required("label", &LinkRequest::label),
                                               json::required("platform", &LinkRequest::platform),
                                               json::required("at", &LinkRequest::at),
                                           }};
  return r;
}
}  // namespace vault_core::link

namespace vault_core::device {
// The three revocation members are left out when empty instead of being written as null, so a
// device that was not revoked is written without these keys.
const json::Record<DeviceRecord>& json_record(std::type_identity<DeviceRecord>) {
  static const json::Record<DeviceRecord> r{"DeviceRecord",
                                            {
                                                json::required("deviceId", &DeviceRecord::deviceId),
                                                json::required("accountId", &DeviceRecord::accountId),
                                                json::required("alg", &DeviceRecord::alg),
                                                json::required("publicKey", &DeviceRecord::publicKey),
                                                json::required("label", &DeviceRecord::label),
                                                json::required("platform", &DeviceRecord::platform),
                                                json::required("createdAt", &DeviceRecord::createdAt),
                                                json::required("cert", &DeviceRecord::cert),
                                                json::optional("revokedAt", &DeviceRecord::revokedAt).omit_if_empty(),
                                                json::optional("lastCounters", &DeviceRecord::lastCounters).omit_if_empty(),
                                                json::optional("revokeSig", &DeviceRecord::revokeSig).omit_if_empty(),
                                            }};
  return r;
}
}  // namespace vault_core::device

namespace vault_core::envelope {
// plain_revision reads envelopes through this table and keeps one bit for each of its members, so
// the table may grow to 32 members before that quick path turns itself off.
const json::Record<Envelope>& json_record(std::type_identity<Envelope>) {
  static const json::Record<Envelope> r{"Envelope",
                                        {
                                            json::required("v", &Envelope::v),
                                            json::required("vault", &Envelope::vault),
                                            json::required("item", &Envelope::item),
                                            json::required("rev", &Envelope::rev),
                                            json::required("device", &Envelope::device),
                                            json::required("counter", &Envelope::counter),
                                            json::required("epoch", &Envelope::epoch),
                                            json::required("wik", &Envelope::wik),
                                            json::required("ct", &Envelope::ct),
                                            json::required("sig", &Envelope::sig),
                                        }};
  return r;
}
}  // namespace vault_core::envelope

namespace vault_core::membership {
// The table holds only texts, so which text stands for which role rests on their order; keep it in
// step with the enumerators of Role.
const json::Enum<Role>& json_enum(std::type_identity<Role>) {
  static const json::Enum<Role> e{{"viewer", "editor", "owner"}};
  return e;
}
// name and frozen may be absent. They differ when written: frozen is left out when empty, while
// name is not marked so.
const json::Record<Member>& json_record(std::type_identity<Member>) {
  static const json::Record<Member> r{"Member",
                                      {
                                          json::required("account", &Member::account),
                                          json::required("role", &Member::role),
                                          json::required("signPub", &Member::signPub),
                                          json::required("kemPub", &Member::kemPub),
                                          json::defaulted("name", &Member::name),
                                          json::defaulted("frozen", &Member::frozen).omit_if_empty(),
                                      }};
  return r;
}
const json::Record<Removed>& json_record(std::type_identity<Removed>) {
  static const json::Record<Removed> r{"Removed",
                                       {
                                           json::required("account", &Removed::account),
                                           json::required("signPub", &Removed::signPub),
                                           json::required("lastEpoch", &Removed::lastEpoch),
                                           json::defaulted("lastCounters", &Removed::lastCounters),
                                           json::defaulted("name", &Removed::name),
                                       }};
  return r;
}
// removed and requireVerified may be absent and then keep the struct's defaults; every other
// member, the signature included, has to be there.
const json::Record<Membership>& json_record(std::type_identity<Membership>) {
  static const json::Record<Membership> r{"Membership",
                                          {
                                              json::required("v", &Membership::v),
                                              json::required("vault", &Membership::vault),
                                              json::required("version", &Membership::version),
                                              json::required("epoch", &Membership::epoch),
                                              json::required("owner", &Membership::owner),
                                              json::required("members", &Membership::members),
                                              json::defaulted("removed", &Membership::removed),
                                              json::defaulted("requireVerified", &Membership::requireVerified),
                                              json::required("sig", &Membership::sig),
                                          }};
  return r;
}
}  // namespace vault_core::membership

namespace vault_core::vault_key {
// Only deleted may be absent; it then keeps the struct's default.
const json::Record<VaultMeta>& json_record(std::type_identity<VaultMeta>) {
  static const json::Record<VaultMeta> r{"VaultMeta",
                                         {
                                             json::required("vault", &VaultMeta::vault),
                                             json::required("rev", &VaultMeta::rev),
                                             json::required("name", &VaultMeta::name),
                                             json::defaulted("deleted", &VaultMeta::deleted),
                                             json::required("epoch", &VaultMeta::epoch),
                                             json::required("sealed", &VaultMeta::sealed),
                                             json::required("by", &VaultMeta::by),
                                             json::required("sig", &VaultMeta::sig),
                                         }};
  return r;
}
const json::Record<VaultName>& json_record(std::type_identity<VaultName>) {
  static const json::Record<VaultName> r{"VaultName",
                                         {
                                             json::required("vault", &VaultName::vault),
                                             json::required("name", &VaultName::name),
                                             json::required("sig", &VaultName::sig),
                                         }};
  return r;
}
const json::Record<VaultKeyGrant>& json_record(std::type_identity<VaultKeyGrant>) {
  static const json::Record<VaultKeyGrant> r{"VaultKeyGrant",
                                             {
                                                 json::required("vault", &VaultKeyGrant::vault),
                                                 json::required("epoch", &VaultKeyGrant::epoch),
                                                 json::required("account", &VaultKeyGrant::account),
                                                 json::required("by", &VaultKeyGrant::by),
                                                 json::required("wrapped", &VaultKeyGrant::wrapped),
                                                 json::required("sig", &VaultKeyGrant::sig),
                                             }};
  return r;
}

}  // namespace vault_core::vault_key

namespace vault::records {

// These readers take the value over and use it up. A caller that passes a value it keeps pays for
// a copy, as read_state_members does with the account.
json::Expected<KdfParams> kdf_params_from_value(json::Value v) { return json::from_value<KdfParams>(std::move(v)); }
json::Expected<DeviceRecord> device_record_from_value(json::Value v) {
  return json::from_value<DeviceRecord>(std::move(v));
}
json::Expected<Envelope> envelope_from_value(json::Value v) { return json::from_value<Envelope>(std::move(v)); }
json::Expected<Membership> membership_from_value(json::Value v) {
  return json::from_value<Membership>(std::move(v));
}
json::Expected<Member> member_from_value(json::Value v) { return json::from_value<Member>(std::move(v)); }
json::Expected<Removed> removed_from_value(json::Value v) { return json::from_value<Removed>(std::move(v)); }
json::Expected<Role> role_from_value(json::Value v) { return json::from_value<Role>(std::move(v)); }
json::Expected<VaultMeta> vault_meta_from_value(json::Value v) { return json::from_value<VaultMeta>(std::move(v)); }
json::Expected<VaultName> vault_name_from_value(json::Value v) { return json::from_value<VaultName>(std::move(v)); }

json::Expected<AccountPublic> account_public_from_value(json::Value v) {
  return json::from_value<AccountPublic>(std::move(v));
}
// Reads the members that read_state_reply leaves in `rest`. Each is read on its own and leniently:
// one of the wrong type is left at its default and does not stop the others.
StateMembers read_state_members(const json::Value& rest) {
  StateMembers out;
  if (!rest.is_object()) return out;
  if (auto it = rest.find("account"); it != rest.end()) {
    if (it->is_object()) {
      // The id is read apart from the record, so an account that fails the strict read below can
      // still be named.
      if (auto id = it->find("accountId"); id != it->end() && id->is_string()) out.account_id = id->get<std::string>();
    }
    if (auto read = account_public_from_value(*it)) out.account = std::move(*read);
  }
  if (auto it = rest.find("linkAnswers"); it != rest.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      auto id = a.find("linkId");
      // An answer without a text linkId cannot be matched to a link and is left out; one without a
      // text "sealed" is kept, with none in its place.
      if (id == a.end() || !id->is_string()) continue;
      StateLinkAnswer answer{id->get<std::string>(), std::nullopt};
      if (auto sealed = a.find("sealed"); sealed != a.end() && sealed->is_string()) answer.sealed = sealed->get<std::string>();
      out.link_answers.push_back(std::move(answer));
    }
  }
  // The links are copied as raw values, unread; link_request_from_value or valid_link_request can
  // judge them one at a time.
  if (auto it = rest.find("links"); it != rest.end() && it->is_array()) out.links.assign(it->begin(), it->end());
  if (auto it = rest.find("rejected"); it != rest.end()) out.rejected = *it;
  // Only the number of elements is taken. read_state_reply moves an outbox array out of the rest
  // unless its mode is ListMode::Values, and then the count stays at its default here.
  if (auto it = rest.find("outbox"); it != rest.end() && it->is_array()) out.outbox = it->size();
  return out;
}

json::Expected<LinkRequest> link_request_from_value(json::Value v) { return json::from_value<LinkRequest>(std::move(v)); }
json::Expected<VaultKeyGrant> vault_key_grant_from_value(json::Value v) {
  return json::from_value<VaultKeyGrant>(std::move(v));
}

json::Value kdf_params_to_value(const KdfParams& k) { return json::to_value(k); }
json::Value account_public_to_value(const AccountPublic& a) { return json::to_value(a); }
json::Value link_request_to_value(const LinkRequest& r) { return json::to_value(r); }
json::Value vault_key_grant_to_value(const VaultKeyGrant& g) { return json::to_value(g); }
json::Value device_record_to_value(const DeviceRecord& r) { return json::to_value(r); }
json::Value envelope_to_value(const Envelope& e) { return json::to_value(e); }
json::Value membership_to_value(const Membership& m) { return json::to_value(m); }
json::Value member_to_value(const Member& m) { return json::to_value(m); }
json::Value removed_to_value(const Removed& r) { return json::to_value(r); }
json::Value role_to_value(Role role) { return json::to_value(role); }
json::Value vault_meta_to_value(const VaultMeta& m) { return json::to_value(m); }

// For callers that need only yes or no: the reader's error text is dropped.
std::optional<DeviceRecord> parse_device_record(const json::Value& v) {
  auto r = device_record_from_value(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Two tests in turn: the value must have the form of a link request, then check_request judges it
// against now_ms. Either failure gives the same empty answer.
std::optional<LinkRequest> valid_link_request(const json::Value& v, std::uint64_t now_ms) {
  auto r = json::from_value<LinkRequest>(v);
  if (!r || !vault_core::link::check_request(*r, now_ms)) return std::nullopt;
  return std::move(*r);
}

std::vector<Envelope> outbox_envelopes(const json::Value& reply) { return list_skipping<Envelope>(reply, "outbox"); }

namespace {

// One element of a reply's "revisions": an object whose "env" is an envelope.
std::optional<Envelope> revision_of(json::Value element) {
  json::Value env;  // an element without "env" reads as null and fails
  if (element.is_object()) {
    if (auto f = element.find("env"); f != element.end()) env = std::move(*f);
  }
  // A null or misshapen value fails here because the envelope's members are required.
  auto r = envelope_from_value(std::move(env));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Takes the same arguments as add_outbox, so read_state_reply can choose between the two by
// pointer. An element that is no envelope is dropped without a word.
void add_revision(json::Value element, std::vector<Envelope>& out) {
  if (auto e = revision_of(std::move(element))) out.push_back(std::move(*e));
}

// Declared ahead because plain_revision and check_value's own recursion come before or within its
// definition.
json::Expected<void> check_value(json::TextReader& r);

// An element of "revisions" read straight from its text, when it is of the
// plain form: an object with one "env", itself an object with each of its
// keys once, that reads as an envelope, and every other value checked as a
// whole read checks it. None for any other text; reading it as a value then
// gives what it gives (the plain form reads the same either way).
std::optional<Envelope> plain_revision(std::string_view element) {
  // The element is taken to be exactly one value: its callers cut it from a larger text, and
  // nothing here looks at what follows it.
  json::TextReader r(element);
  if (r.peek_ws() != '{') return std::nullopt;
  const auto& record = json::record_of<Envelope>();
  // `seen` has 32 bits, and shifting by an index past 31 would be undefined.
  if (record.members.size() > 32) return std::nullopt;
  // The text of this error is empty because plain_revision throws it away; it only stops the walk.
  const auto not_plain = [] { return json::fail(std::string()); };
  std::optional<Envelope> out;
  auto read = r.read_object([&](std::string_view key) -> json::Expected<void> {
    if (key != "env") return check_value(r);
    // A second "env" is sent to the slower read, where the last one counts, instead of that rule
    // being repeated here.
    if (out || r.peek_ws() != '{') return not_plain();
    Envelope e;
    std::uint32_t seen = 0;  // one bit per member of the record's table
    auto env = r.read_object([&](std::string_view k) -> json::Expected<void> {
      const auto n = record.key_index(k);
      if (!n) return check_value(r);
      // A member at index 3 sets the bit of value 8; a second key with the same index finds it set
      // and ends the quick path.
      if (seen & (1u << *n)) return not_plain();
      seen |= 1u << *n;
      // Reads the member straight from the text into the envelope, without a json::Value in
      // between; this is what the quick path saves.
      return record.members[*n].from_text(e, r);
    });
    if (!env) return env;
    // A required member that was not seen fails the quick path. An absent member with another rule
    // keeps the envelope's default.
    for (std::size_t n = 0; n < record.members.size(); ++n) {
      if (!(seen & (1u << n)) && record.members[n].rule == json::Rule::Required) return not_plain();
    }
    // Set only after all members are checked, so a half-read envelope is not handed on.
    out = std::move(e);
    return {};
  });
  if (!read || !out) return std::nullopt;
  return out;
}

// What the element's text reads as: its envelope, none when it is not one,
// or the error of a text that does not read.
json::Expected<std::optional<Envelope>> read_revision(std::string_view element) {
  // The quick try may stop anywhere in the text, so the second read starts again from the
  // beginning with its own reader. That one decides whether the element is an envelope, no
  // envelope or an error.
  if (auto plain = plain_revision(element)) return plain;
  json::TextReader r(element);
  auto v = r.parse_value();
  if (!v) return json::fail(v.error());
  return revision_of(std::move(*v));
}

// One element of a reply's "outbox": an envelope.
void add_outbox(json::Value element, std::vector<Envelope>& out) {
  if (auto r = envelope_from_value(std::move(element))) out.push_back(std::move(*r));
}

// The limit a read passed, noted where it passes it: the reader's callbacks
// carry only a text, the read's error its limit beside it.
class LimitSeen {
 public:
  // Notes the kind of limit and gives back an error a reader callback can return. The error ends
  // the walk, so the noted limit is the one that stopped it.
  std::unexpected<std::string> over(ReadFailure limit) {
    limit_ = limit;
    return json::fail(std::string(limit_text(limit)));
  }
  ReadFailure limit() const { return limit_; }
  // Pairs the text that came out of the walk with the noted limit; with no limit noted the kind
  // stays Malformed.
  std::unexpected<ReadError> error(std::string text) const { return std::unexpected(ReadError(limit_, std::move(text))); }

 private:
  static std::string_view limit_text(ReadFailure limit) {
    switch (limit) {
      case ReadFailure::StateTooLarge: return kStateTooLarge;
      case ReadFailure::ElementTooLarge: return kElementTooLarge;
      case ReadFailure::ListTooLarge: return kListTooLarge;
      // Malformed has no text of its own, as `over` is called only with the three limits above.
      case ReadFailure::Malformed: break;
    }
    return {};
  }
  ReadFailure limit_ = ReadFailure::Malformed;
};

// The size of the value at the reader, measured by a checking skip that leaves
// the reader where it is; ReadFailure::ElementTooLarge past kStateElementBytes.
json::Expected<std::size_t> element_size(const json::TextReader& at, LimitSeen& seen, std::size_t* values = nullptr) {
  json::TextReader probe = at;
  // White space is passed before the start is noted, so it does not count towards the size.
  probe.peek_ws();
  const std::size_t start = probe.offset();
  if (auto e = probe.skip_value(values); !e) return json::fail(e.error());
  const std::size_t size = probe.offset() - start;
  // An element of exactly kStateElementBytes still passes.
  if (size > kStateElementBytes) return seen.over(ReadFailure::ElementTooLarge);
  return size;
}

// The elements of the array at the reader, each handed on as it is read.
template <class Add>
json::Expected<std::vector<Envelope>> read_envelopes(json::TextReader& r, LimitSeen& seen, Add&& add) {
  std::vector<Envelope> out;
  std::size_t count = 0;
  auto read = r.read_array([&]() -> json::Expected<void> {
    if (++count > kStateListElements) return seen.over(ReadFailure::StateTooLarge);
    if (auto size = element_size(r, seen); !size) return json::fail(size.error());
    auto v = r.parse_value();
    if (!v) return json::fail(v.error());
    add(std::move(*v), out);
    return {};
  });
  if (!read) return json::fail(read.error());
  return out;
}

// The array at the reader checked by a skip that leaves the reader where it
// is: refused at its first element past kStateListElements or kStateElementBytes.
json::Expected<void> check_elements(const json::TextReader& at, LimitSeen& seen) {
  json::TextReader r = at;
  std::size_t n = 0;
  return r.read_array([&]() -> json::Expected<void> {
    if (++n > kStateListElements) return seen.over(ReadFailure::StateTooLarge);
    r.peek_ws();
    const std::size_t start = r.offset();
    if (auto e = r.skip_value(); !e) return e;
    if (r.offset() - start > kStateElementBytes) return seen.over(ReadFailure::ElementTooLarge);
    return {};
  });
}

// What read_revisions gives, read in two steps: the elements are found in
// order, then a block of them at a time is read on threads. A list past the
// limits is refused as soon as that is seen; none on any other failure: the
// whole reply is then read in order, for that read's error.
// A value checked as a whole read checks it, nothing built: strings are
// decoded (UTF-8 and escapes) without being kept.
json::Expected<void> check_value(json::TextReader& r) {
  // Objects and arrays call back into this function for each value they hold. Strings go through
  // string_body, so a bad escape deep inside is found here.
  const auto p = r.peek_ws();
  if (p == '{') return r.read_object([&](std::string_view) { return check_value(r); });
  if (p == '[') return r.read_array([&] { return check_value(r); });
  if (p == '"') {
    // string_body reads from behind the opening quote, so the quote is taken first.
    r.eat();
    if (auto body = r.string_body(); !body) return json::fail(body.error());
    return {};
  }
  return r.skip_value();
}

// The vault and revision ids an element of "revisions" names under "env",
// when both are text (the last of a repeated key counts, as in a whole read).
using RevisionIds = std::optional<std::pair<std::string, std::string>>;

// No ids does not mean an error: the element is then simply read in full, as if it were unknown.
RevisionIds revision_ids(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const auto env = element.find("env");
  if (env == element.end() || !env->is_object()) return std::nullopt;
  const auto vault = env->find("vault"), rev = env->find("rev");
  if (vault == env->end() || rev == env->end() || !vault->is_string() || !rev->is_string()) return std::nullopt;
  return std::pair{vault->get<std::string>(), rev->get<std::string>()};
}

// The same from the element's text, with the checks of a whole read and
// nothing else built; a failure where the whole read fails.
json::Expected<RevisionIds> revision_ids(std::string_view element) {
  json::TextReader r(element);
  std::optional<std::string> vault, rev;
  const auto text = [&](std::optional<std::string>& out) -> json::Expected<void> {
    // Cleared before the new value is looked at, so a repeat that is not text wins over an earlier
    // text: "vault":"a" followed by "vault":5 leaves none.
    out.reset();
    if (r.peek_ws() != '"') return check_value(r);
    r.eat();
    auto body = r.string_body();
    if (!body) return json::fail(body.error());
    out.emplace(*body);
    return {};
  };
  json::Expected<void> read;
  if (r.peek_ws() != '{') {
    read = check_value(r);
  } else {
    read = r.read_object([&](std::string_view key) -> json::Expected<void> {
      if (key != "env") return check_value(r);
      // A repeated "env" replaces the earlier one as a whole, so ids from the earlier one must not
      // be mixed with those of the later.
      vault.reset();
      rev.reset();
      if (r.peek_ws() != '{') return check_value(r);
      return r.read_object([&](std::string_view k) -> json::Expected<void> {
        if (k == "vault") return text(vault);
        if (k == "rev") return text(rev);
        return check_value(r);
      });
    });
  }
  if (!read) return json::fail(read.error());
  // Anything but white space after the value is an error too.
  if (auto e = r.finish(); !e) return json::fail(e.error());
  if (!vault || !rev) return RevisionIds{};
  return RevisionIds{std::pair{std::move(*vault), std::move(*rev)}};
}

// The revision id of an element that `skip` names known; such an element is
// not read further.
std::optional<std::string> known_revision(RevisionIds ids, KnownRevisions* skip) {
  // The tests run from left to right: without `skip` or without ids the callback is not asked.
  if (!skip || !ids || !skip->known(ids->first, ids->second)) return std::nullopt;
  return std::move(ids->second);
}

// Gives the list, an error for a passed limit, or none for any other failure, which tells the
// caller to read again in order. `text` must be the very text `r` reads, because the spans found
// through `r` are offsets into it. After success `r` stands behind the array.
json::Expected<std::optional<std::vector<Envelope>>> read_revisions_spread(json::TextReader& r, std::string_view text,
                                                                         std::size_t max_threads,
                                                                         KnownRevisions* skip, LimitSeen& seen) {
  // Limits how many result slots are held at a time: 2,500 elements are read as blocks of 1,024,
  // 1,024 and 452.
  constexpr std::size_t kBlock = 1024;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // A limit passed is answered; any other failure gives none.
  auto found = r.read_array([&]() -> json::Expected<void> {
    // Tested before the element is walked, so the first one past the limit is refused unread.
    if (spans.size() == kStateListElements) return seen.over(ReadFailure::StateTooLarge);
    r.peek_ws();
    const std::size_t start = r.offset();
    // Only the borders of the element are found here; the full reading is left to the threads.
    if (auto e = r.skip_value(); !e) return e;
    if (r.offset() - start > kStateElementBytes) return seen.over(ReadFailure::ElementTooLarge);
    spans.emplace_back(start, r.offset() - start);
    return {};
  });
  // The walk fails the same way for a limit and for bad text; the noted limit tells them apart.
  if (!found && seen.limit() != ReadFailure::Malformed) return json::fail(std::move(found.error()));
  if (!found) return std::nullopt;

  std::vector<Envelope> out;
  out.reserve(spans.size());
  // One slot for each element of the block. A thread writes only the slot of its own index, so no
  // lock is needed and the order of the text survives.
  std::vector<std::optional<Envelope>> block_out;
  std::vector<std::optional<std::string>> block_known;
  // Several threads may set this at once, so it is atomic. It is not cleared between blocks, as
  // the first block that sets it ends the read.
  std::atomic<bool> unread{false};
  const vault_core::session::IngestThreads config{max_threads};
  for (std::size_t from = 0; from < spans.size(); from += kBlock) {
    const std::size_t block = std::min(kBlock, spans.size() - from);
    block_out.assign(block, std::nullopt);
    block_known.assign(block, std::nullopt);
    // The slots and `unread` are read right after this call, which relies on `run` returning only
    // when the whole block is done.
    vault_core::parallel::run(block, vault_core::session::thread_count(config, block), [&](std::size_t i) {
      const auto [start, size] = spans[from + i];
      const std::string_view element_text = text.substr(start, size);
      if (skip) {
        // The ids are read first, since a known element then needs no envelope built for it.
        auto ids = revision_ids(element_text);
        if (!ids) {
          unread = true;
          return;
        }
        // `known` is called here from several threads at once, so it must bear that.
        block_known[i] = known_revision(std::move(*ids), skip);
        if (block_known[i]) return;
      }
      auto read = read_revision(element_text);
      if (!read) {
        unread = true;
        return;
      }
      block_out[i] = std::move(*read);
    });
    // Ids of earlier blocks may already be in skip->ids; the read in order that follows clears
    // them when it starts.
    if (unread) return std::nullopt;
    // Gathers the block in text order on the calling thread. An element with neither slot filled
    // read well but is no envelope, and it is left out.
    for (std::size_t i = 0; i < block; ++i) {
      if (block_out[i]) {
        out.push_back(std::move(*block_out[i]));
      } else if (block_known[i]) {
        skip->ids.push_back(std::move(*block_known[i]));
      }
    }
  }
  return out;
}

}  // namespace

// The counterpart for a reply already parsed as a value. No limits are tested and no ids are
// skipped; a reply without a "revisions" array gives an empty list.
std::vector<Envelope> revision_envelopes(const json::Value& reply) {
  std::vector<Envelope> out;
  const auto it = reply.is_object() ? reply.find("revisions") : reply.end();
  if (!reply.is_object() || it == reply.end() || !it->is_array()) return out;
  for (const auto& e : *it) add_revision(e, out);
  return out;
}

// Walks the top level of the reply once. Arrays under "revisions" and "outbox" become envelopes,
// or stay as values in `rest` when the mode is ListMode::Values; every other member goes to
// `rest`. With max_threads at 1 the revisions are read in order, with any other count by
// read_revisions_spread. After a good read skip->ids holds the ids of the elements passed over as
// known.
ReadResult<StateReply> read_state_reply(std::string_view text, ListMode mode, std::size_t max_threads,
                                       KnownRevisions* skip) {
  // Drops the ids of an earlier call, and also those a given-up spread read left behind when this
  // function calls itself.
  if (skip) skip->ids.clear();
  json::TextReader r(text);
  LimitSeen seen;
  std::size_t rest_bytes = 0, rest_values = 0;
  // Measured by a checking skip before anything is built.
  auto within_limits = [&]() -> json::Expected<void> {
    json::TextReader probe = r;
    const std::size_t start = probe.offset();
    if (auto e = probe.skip_value(&rest_values); !e) return e;
    rest_bytes += probe.offset() - start;
    if (rest_bytes > kStateRestBytes || rest_values > kStateRestValues) return seen.over(ReadFailure::StateTooLarge);
    return {};
  };
  // A reply that is not an object has no lists to take out; it is measured and kept whole in
  // `rest`.
  if (r.peek_ws() != '{') {
    if (auto e = within_limits(); !e) return seen.error(std::move(e.error()));
    auto v = json::parse(text);
    if (!v) return seen.error(std::move(v.error()));
    return StateReply{std::move(*v), {}, {}};
  }
  StateReply out{json::Value::object(), {}, {}};
  // Refers into `out`, which must therefore stay where it is until the walk is over.
  auto& obj = out.rest.get_ref<json::Object&>();
  // Set when the revisions are to be read again in order, for that read's error.
  bool read_in_order = false;
  auto read = r.read_object([&](std::string_view k) -> json::Expected<void> {
    std::string key(k);
    // A repeated key replaces the earlier value, as in a whole read.
    const bool revisions = key == "revisions", outbox = key == "outbox";
    if (revisions) out.revisions.clear();
    if (revisions && skip) skip->ids.clear();
    if (outbox) out.outbox.clear();
    if ((revisions || outbox) && r.peek_ws() == '[' && mode == ListMode::Values) {
      // The array is tested first and built after. In this mode `skip` is not asked, so known
      // elements stay in the list.
      if (auto e = check_elements(r, seen); !e) return e;
      auto v = r.parse_value();
      if (!v) return json::fail(v.error());
      obj.insert_or_assign(std::move(key), std::move(*v));
      return {};
    }
    if (revisions && r.peek_ws() == '[' && max_threads != 1) {
      auto revs = read_revisions_spread(r, text, max_threads, skip, seen);
      if (!revs) return json::fail(revs.error());
      if (!*revs) {
        read_in_order = true;
        // The empty error only ends the walk; read_in_order tells the code below that it is not
        // the answer.
        return json::fail(std::string());
      }
      out.revisions = std::move(**revs);
      // An earlier "revisions" of another type may have been put in `rest`; the array read now
      // replaces it there as well.
      obj.erase(key);
      return {};
    }
    if ((revisions || outbox) && r.peek_ws() == '[') {
      const auto add_unless_known = [&](json::Value element, std::vector<Envelope>& list) {
        // known_revision gives an id only when `skip` is set, so the line below may use the
        // pointer freely.
        if (auto id = known_revision(revision_ids(element), skip)) {
          skip->ids.push_back(std::move(*id));
        } else {
          add_revision(std::move(element), list);
        }
      };
      // An element of "revisions" wraps its envelope in "env", while one of "outbox" is the
      // envelope itself, hence the two ways to add.
      auto list = revisions && skip ? read_envelopes(r, seen, add_unless_known)
                                    : read_envelopes(r, seen, revisions ? add_revision : add_outbox);
      if (!list) return json::fail(list.error());
      (revisions ? out.revisions : out.outbox) = std::move(*list);
      obj.erase(key);
      return {};
    }
    // Also reached by "revisions" and "outbox" when they hold no array; such a value is kept in
    // `rest` as it is.
    if (auto e = within_limits(); !e) return e;
    auto v = r.parse_value();
    if (!v) return json::fail(v.error());
    obj.insert_or_assign(std::move(key), std::move(*v));
    return {};
  });
  // This has to come before the test of `read`, whose error is empty in this case. The count of 1
  // keeps the second call off the spread path, so it calls itself once at most.
  if (read_in_order) return read_state_reply(text, mode, 1, skip);
  if (!read) return seen.error(std::move(read.error()));
  if (auto e = r.finish(); !e) return seen.error(std::move(e.error()));
  return out;
}

// Takes the next piece of a text, adds it to `out` and scans only what is new. The filter keeps
// offsets into `out`, so the same string has to be passed each time and not be changed in between.
// Elements already replaced make `out` shorter than the text received.
void KnownRevisionFilter::append(std::string_view bytes, vault_core::SecureString& out) {
  if (!started_) {
    started_ = true;
    // Scanning starts at the end of what `out` held before the first piece; that earlier part is
    // not looked at.
    at_ = out.size();
  }
  out.append(bytes);
  // Once the filter is off, further bytes pass through as they are.
  if (off_) {
    at_ = out.size();
    return;
  }
  scan(out);
}

// Elements still wait here only when the text stopped inside its "revisions" list; the end of the
// list cuts them otherwise.
void KnownRevisionFilter::finish(vault_core::SecureString& out) { cut(out); }

// A small state machine over the characters of the text. Its state is kept in members, so a piece
// may end in the middle of a key, a string or an escape. It follows only strings, depth and the
// place of keys; whether the text is right JSON is left to the reader that gets it.
void KnownRevisionFilter::scan(vault_core::SecureString& out) {
  constexpr std::size_t kBatch = 256;
  // "revisions" has nine characters, so a key longer than this cannot be it, and key_ stays small
  // however long the key runs.
  constexpr std::size_t kLongestKey = 16;
  // Nine characters as \uXXXX escapes.
  constexpr std::size_t kLongestRawKey = 54;
  // Collects a key as it is spelled, escapes included, for key_is_revisions. A spelling past the
  // limit cannot be "revisions", so nothing more is kept of it.
  const auto keep_raw = [&](std::string_view part) {
    if (key_raw_long_ || key_raw_.size() + part.size() > kLongestRawKey) {
      key_raw_long_ = true;
    } else {
      key_raw_.append(part);
    }
  };
  while (at_ < out.size()) {
    if (in_string_) {
      const std::string_view text(out.data() + at_, out.size() - at_);
      // The string runs to its next quote or backslash (two vector searches).
      std::size_t run = 0;
      // After a backslash the run stays 0, so the next character is taken as the escaped one and a
      // quote there does not end the string.
      if (!escaped_) {
        const void* quote = std::memchr(text.data(), '"', text.size());
        run = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) : text.size();
        // Searched only up to the quote found above, so a backslash found here comes first and may
        // be escaping that very quote.
        if (const void* slash = std::memchr(text.data(), '\\', run)) {
          run = static_cast<std::size_t>(static_cast<const char*>(slash) - text.data());
        }
      }
      if (in_key_ && key_plain_) {
        if (key_.size() + run > kLongestKey) {
          key_plain_ = false;
        } else {
          key_.append(text.substr(0, run));
        }
      }
      if (in_key_ && taken_) keep_raw(text.substr(0, run));
      at_ += run;
      // The piece ended inside the string; the next call goes on from the same state.
      if (at_ == out.size()) break;
      const char c = out[at_++];
      if (escaped_) {
        escaped_ = false;
        if (in_key_ && taken_) keep_raw(std::string_view(&c, 1));
      } else if (c == '\\') {
        escaped_ = true;
        // An escape makes a key no longer plain. One in a value leaves key_plain_ alone, since it
        // still describes the key before that value.
        key_plain_ = key_plain_ && !in_key_;
        if (in_key_ && taken_) keep_raw(std::string_view(&c, 1));
      } else {
        in_string_ = in_key_ = false;
      }
      continue;
    }
    const char c = out[at_++];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string_ = true;
        // Only keys of the outermost object are collected, so a "revisions" deeper inside is not
        // taken for the list.
        if (depth_ == 1 && key_next_) {
          in_key_ = key_plain_ = true;
          key_.clear();
          key_raw_.clear();
          key_raw_long_ = false;
        }
        break;
      case ':':
        // After the colon a string at this depth is a value, until the next comma.
        if (depth_ == 1) key_next_ = false;
        // A later "revisions" replaces what an earlier one gave, whatever it holds.
        if (depth_ == 1 && taken_ && key_is_revisions()) taken_->clear();
        break;
      case ',':
        if (depth_ == 1) key_next_ = true;
        break;
      case '{':
      case '[':
        // The text is no object, so it has no list to filter and the rest passes unchanged.
        if (depth_ == 0 && c != '{') {
          off_ = true;
          return;
        }
        // Only a key spelled without escapes starts the filtering. Under an escaped spelling the
        // elements stay whole, which the later reader takes just as well.
        if (depth_ == 1 && c == '[' && !key_next_ && key_plain_ && key_ == "revisions") in_revisions_ = true;
        // at_ is already behind the brace, so the element starts one earlier. Elements that are
        // not objects are not noted and stay as they are.
        if (depth_ == 2 && in_revisions_ && c == '{') element_ = at_ - 1;
        ++depth_;
        if (depth_ == 1) key_next_ = true;
        break;
      case '}':
      case ']':
        if (depth_ == 0) {
          off_ = true;
          return;
        }
        --depth_;
        if (depth_ == 2 && element_) {
          // The span is half open: an element of 10 characters starting at 15 is kept as 15 and
          // 25.
          waiting_.emplace_back(*element_, at_);
          element_.reset();
          // Cutting batch by batch keeps `out` from growing with the whole list. The call may
          // change both `out` and at_, which the loop reads afresh at each turn.
          if (waiting_.size() == kBatch) cut(out);
        } else if (depth_ == 1 && in_revisions_) {
          in_revisions_ = false;
          // The list is over, so the last elements are cut even when they fill no batch.
          cut(out);
        } else if (depth_ == 0) {
          // The text's value is whole: what follows is left to the reader.
          cut(out);
          off_ = true;
          at_ = out.size();
          return;
        }
        break;
      default:
        if (depth_ == 0) {
          off_ = true;
          return;
        }
        break;
    }
  }
}

bool KnownRevisionFilter::key_is_revisions() const {
  if (key_plain_) return key_ == "revisions";
  if (key_raw_long_) return false;
  auto key = json::parse("\"" + key_raw_ + "\"");
  return key && key->is_string() && key->get_ref<const std::string&>() == "revisions";
}

// Replaces waiting elements by a short form holding only their ids. With taken_ set, each element
// that reads as an envelope is moved there; without it, only elements that skip_ names known are
// replaced. The others stay word for word. waiting_ holds spans in text order that do not overlap,
// which both ways of closing up the text rely on.
void KnownRevisionFilter::cut(vault_core::SecureString& out) {
  if (waiting_.empty()) return;
  const std::string_view text(out);
  std::vector<std::optional<std::string>> ids_only(waiting_.size());
  std::vector<std::optional<Envelope>> took(taken_ ? waiting_.size() : 0);
  // The short form has just what revision_ids looks for, and dump puts in the quotes and escapes.
  // It lacks the envelope's other required members, so the reader must be given a KnownRevisions
  // that knows these ids, or the element is left out as no envelope.
  const auto ids_form = [](std::string_view vault, std::string_view rev) {
    return R"({"env":{"vault":)" + json::Value(vault).dump() + R"(,"rev":)" + json::Value(rev).dump() + "}}";
  };
  const vault_core::session::IngestThreads config{max_threads_};
  vault_core::parallel::run(waiting_.size(), vault_core::session::thread_count(config, waiting_.size()),
                            [&](std::size_t i) {
                              const auto [start, end] = waiting_[i];
                              // Left in the text, so the later read meets it and refuses it by its
                              // own limit.
                              if (end - start > kStateElementBytes) return;
                              if (taken_) {
                                auto read = read_revision(text.substr(start, end - start));
                                // An element that does not read stays too, so its error comes from
                                // the later read of the whole text.
                                if (!read) return;
                                took[i] = std::move(*read);
                                // An element that reads but is no envelope gets no short form and
                                // stays where it is.
                                if (took[i]) ids_only[i] = ids_form(took[i]->vault, took[i]->rev);
                                return;
                              }
                              auto ids = revision_ids(text.substr(start, end - start));
                              if (!ids || !*ids || !skip_->known((*ids)->first, (*ids)->second)) return;
                              ids_only[i] = ids_form((*ids)->first, (*ids)->second);
                            });
  // Done after the threads are finished, so the envelopes enter taken_ in the order of the text.
  for (auto& e : took) {
    if (e) taken_->push_back(std::move(*e));
  }
  const std::size_t from = waiting_.front().first;
  // Closing up in place needs every replacement to be no longer than its element; otherwise the
  // write position could pass text that is still to be moved.
  bool shorter = true;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    shorter = shorter && (!ids_only[i] || ids_only[i]->size() <= waiting_[i].second - waiting_[i].first);
  }
  if (shorter) {
    // Every cut is shorter than what it replaces: the text closes up in place.
    char* const d = out.data();
    // `w` is where the next character goes and `at` is where the kept text goes on. The test above
    // keeps `w` from passing `at`.
    std::size_t w = from, at = from;
    const auto keep = [&](std::size_t begin, std::size_t end) {
      // The two ranges may overlap, which memmove allows and memcpy does not.
      std::memmove(d + w, d + begin, end - begin);
      w += end - begin;
    };
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const auto [start, end] = waiting_[i];
      keep(at, start);
      if (ids_only[i]) {
        std::memcpy(d + w, ids_only[i]->data(), ids_only[i]->size());
        w += ids_only[i]->size();
      } else {
        keep(start, end);
      }
      at = end;
    }
    keep(at, out.size());
    // The cut elements all lie before at_, so it moves back by the characters removed. With 1,000
    // characters shrunk to 790, an at_ of 900 becomes 690. This comes before the resize because it
    // needs the old size.
    at_ -= out.size() - w;
    out.resize(w);
    // The spans point to places in the old text and mean nothing after the move.
    waiting_.clear();
    return;
  }
  // Taken when some replacement is longer than its element: the text from the first element on is
  // built anew beside `out`. `text` still views `out`, so `out` must not change until the tail is
  // complete.
  vault_core::SecureString tail;
  tail.reserve(out.size() - from);
  std::size_t at = from;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const auto [start, end] = waiting_[i];
    tail.append(text.substr(at, start - at));
    if (ids_only[i]) {
      tail.append(*ids_only[i]);
    } else {
      tail.append(text.substr(start, end - start));
    }
    at = end;
  }
  tail.append(text.substr(at));
  // If the tail grew, this unsigned difference wraps, and taking it from at_ wraps back: a tail 4
  // longer moves at_ forward by 4.
  const std::size_t shrunk = out.size() - from - tail.size();
  out.resize(from);
  out.append(tail);
  at_ -= shrunk;
  waiting_.clear();
}

// Makes a test that knows exactly the envelopes in `taken`, for reading a text the filter has
// shortened. The set holds views of the ids, so `taken` must outlive the test and stay unchanged
// while it is in use.
KnownRevisions taken_revisions(const std::vector<Envelope>& taken) {
  using Ids = std::pair<std::string_view, std::string_view>;
  struct Hash {
    std::size_t operator()(const Ids& ids) const {
      const std::hash<std::string_view> h;
      // The factor makes the order of the two ids count in the hash; a plain sum would be the same
      // for a swapped pair.
      return h(ids.first) * 31 + h(ids.second);
    }
  };
  // Held by a shared pointer, so copies of the test share one set. The set is not changed after it
  // is filled, so threads can search it at the same time.
  auto ids = std::make_shared<std::unordered_set<Ids, Hash>>();
  ids->reserve(taken.size());
  for (const auto& e : taken) ids->emplace(e.vault, e.rev);
  return KnownRevisions{[ids](std::string_view vault, std::string_view rev) { return ids->contains({vault, rev}); },
                        {}};
}

// Puts the envelopes the filter took before those the reader still found in the text. The reserve
// may move the strings of `taken`, so a test made by taken_revisions from the same envelopes must
// no longer be in use.
void join_taken(StateReply& reply, std::vector<Envelope> taken) {
  if (taken.empty()) return;
  taken.reserve(taken.size() + reply.revisions.size());
  for (auto& e : reply.revisions) taken.push_back(std::move(e));
  reply.revisions = std::move(taken);
}

// Reads the array under `key` as plain values and passes over all other members. A reply that is
// no object, or has no such array, gives an empty list and no error.
ReadResult<std::vector<json::Value>> read_answer_list(std::string_view text, std::string_view key) {
  std::vector<json::Value> out;
  json::TextReader r(text);
  LimitSeen seen;
  if (r.peek_ws() != '{') return out;
  auto read = r.read_object([&](std::string_view k) -> json::Expected<void> {
    const bool wanted = k == key;
    if (!wanted || r.peek_ws() != '[') {
      // The last of a repeated key counts, so a later value that is no array empties what an
      // earlier one gave.
      if (wanted) out.clear();
      return r.skip_value();
    }
    out.clear();
    // The sums start again with each array under the key, in step with the list that was just
    // cleared.
    std::size_t bytes = 0, values = 0;
    return r.read_array([&]() -> json::Expected<void> {
      if (out.size() == kStateListElements) return seen.over(ReadFailure::ListTooLarge);
      // Measured before it is built. One element over its limit fails the whole read here, while
      // read_answer_entries turns it into an entry with an error.
      auto size = element_size(r, seen, &values);
      if (!size) return json::fail(size.error());
      bytes += *size;
      if (bytes > kStateRestBytes || values > kStateRestValues) return seen.over(ReadFailure::ListTooLarge);
      auto v = r.parse_value();
      if (!v) return json::fail(v.error());
      out.push_back(std::move(*v));
      return {};
    });
  });
  if (!read) return seen.error(std::move(read.error()));
  if (auto e = r.finish(); !e) return seen.error(std::move(e.error()));
  return out;
}

// Reads a list as read_answer_list does, but one element that is too large or cannot be skipped
// becomes an entry with an error text, and the elements after it are still read.
ReadResult<std::vector<AnswerEntry>> read_answer_entries(std::string_view text, std::string_view key,
                                                        std::string_view id_key) {
  std::vector<AnswerEntry> out;
  json::TextReader r(text);
  LimitSeen seen;
  if (r.peek_ws() != '{') return out;
  auto read = r.read_object([&](std::string_view k) -> json::Expected<void> {
    const bool wanted = k == key;
    if (!wanted || r.peek_ws() != '[') {
      if (wanted) out.clear();
      return r.skip_value();
    }
    out.clear();
    std::size_t bytes = 0, values = 0;
    return r.read_array([&]() -> json::Expected<void> {
      if (out.size() == kStateListElements) return seen.over(ReadFailure::ListTooLarge);
      // A limit passed by one element is noted here and not in `seen`, which would otherwise
      // report it as the reason for a later failure of the whole read.
      LimitSeen element;
      if (auto size = element_size(r, element, &values); !size) {
        // Only its id is read, from its top level; the rest is passed over.
        AnswerEntry unread;
        unread.error = element.limit() == ReadFailure::ElementTooLarge ? std::string(kEntryTooLarge) : std::move(size.error());
        // The id is looked for with a copy, so `r` still stands at the start of the element for
        // the skip below.
        json::TextReader probe = r;
        if (probe.peek_ws() == '{') {
          auto walked = probe.read_object([&](std::string_view member) -> json::Expected<void> {
            if (member == id_key && probe.peek_ws() == '"') {
              probe.eat();
              auto id = probe.string_body();
              if (!id) return json::fail(id.error());
              unread.id = std::string(*id);
              return {};
            }
            // The ordinary skip has already refused this element, so its members are passed with
            // the deep one.
            return probe.skip_deep_value();
          });
          // When even this walk fails, the place of the next element cannot be found, and the
          // whole read fails.
          if (!walked) return json::fail(walked.error());
        }
        // Moves the real reader behind the element; read_array expects each call to use up one
        // element.
        if (auto skipped = r.skip_deep_value(); !skipped) return skipped;
        out.push_back(std::move(unread));
        return {};
      } else {
        // Only elements that are going to be built count towards the byte limit.
        bytes += *size;
      }
      if (bytes > kStateRestBytes || values > kStateRestValues) return seen.over(ReadFailure::ListTooLarge);
      auto v = r.parse_value();
      if (!v) return json::fail(v.error());
      // The id and the error stay empty here; a caller finds the id in the value itself.
      out.push_back(AnswerEntry{std::move(*v), {}, {}});
      return {};
    });
  });
  if (!read) return seen.error(std::move(read.error()));
  if (auto e = r.finish(); !e) return seen.error(std::move(e.error()));
  return out;
}

// Built by hand, key by key, and without a reader to match: this view and those below only go
// outward.
json::Value timeline_event_to_value(const vault_core::report::Event& e) {
  json::Value v = json::Value::object();
  v["rev"] = e.rev;
  v["at"] = e.at;
  v["device"] = e.device;
  v["kind"] = std::string(vault_core::report::event_kind_text(e.kind));
  v["changed"] = json::to_value(e.changed);
  v["removed"] = json::to_value(e.removed);
  return v;
}

json::Value finding_to_value(const vault_core::report::Finding& f) {
  json::Value v = json::Value::object();
  v["vault"] = f.vault;
  v["id"] = f.id;
  v["level"] = std::string(vault_core::report::level_text(f.level));
  v["detail"] = f.detail;
  return v;
}

json::Value device_view_to_value(const vault_core::session::DeviceView& d) {
  json::Value v = json::Value::object();
  v["deviceId"] = d.deviceId;
  v["label"] = d.label;
  v["platform"] = d.platform;
  v["createdAt"] = d.createdAt;
  // None is written as null, so the key is there for each device. The stored DeviceRecord differs:
  // its table leaves revokedAt out when empty.
  v["revokedAt"] = d.revokedAt ? json::Value(*d.revokedAt) : json::Value(nullptr);
  v["verified"] = d.verified;
  v["problem"] = d.problem ? json::Value(*d.problem) : json::Value(nullptr);
  return v;
}

json::Value counter_gap_to_value(const vault_core::session::CounterGap& g) {
  json::Value v = json::Value::object();
  v["deviceId"] = g.deviceId;
  v["vault"] = g.vault;
  v["missing"] = json::to_value(g.missing);
  return v;
}

json::Value rejected_to_value(const vault_core::session::Rejected& r) {
  json::Value v = json::Value::object();
  v["rev"] = r.rev;
  v["reason"] = r.reason;
  return v;
}

}  // namespace vault::records
