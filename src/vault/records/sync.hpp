#pragma once
// JSON forms of the records exchanged with the sync servers: password-hashing
// parameters, device records, envelopes, vault records and member lists, and
// the session rows shown to the window. Tables for the JSON facility, value
// readers and writers, and the lenient list readers of agent replies.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vault_core/account.hpp"
#include "vault_core/device.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/json.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/link.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/report.hpp"
#include "vault_core/session_rows.hpp"
#include "vault_core/vault_key.hpp"

namespace vault_core::kdf {
const json::Record<KdfParams>& json_record(std::type_identity<KdfParams>);
}  // namespace vault_core::kdf

namespace vault_core::account {
const json::Record<AccountPublic>& json_record(std::type_identity<AccountPublic>);
}  // namespace vault_core::account

namespace vault_core::link {
const json::Record<LinkRequest>& json_record(std::type_identity<LinkRequest>);
}  // namespace vault_core::link

namespace vault_core::device {
// revokedAt, lastCounters and revokeSig: absent or null is none, written only when present.
const json::Record<DeviceRecord>& json_record(std::type_identity<DeviceRecord>);
}  // namespace vault_core::device

namespace vault_core::envelope {
const json::Record<Envelope>& json_record(std::type_identity<Envelope>);
}  // namespace vault_core::envelope

namespace vault_core::membership {
// "viewer", "editor", "owner"; no fallback.
const json::Enum<Role>& json_enum(std::type_identity<Role>);
// "frozen" is written only when it holds entries.
const json::Record<Member>& json_record(std::type_identity<Member>);
const json::Record<Removed>& json_record(std::type_identity<Removed>);
const json::Record<Membership>& json_record(std::type_identity<Membership>);
}  // namespace vault_core::membership

namespace vault_core::vault_key {
const json::Record<VaultMeta>& json_record(std::type_identity<VaultMeta>);
const json::Record<VaultName>& json_record(std::type_identity<VaultName>);
const json::Record<VaultKeyGrant>& json_record(std::type_identity<VaultKeyGrant>);
}  // namespace vault_core::vault_key

namespace vault::records {

namespace json = vault_core::json;
using vault_core::DeviceRecord;
using vault_core::LinkRequest;
using vault_core::account::AccountPublic;
using vault_core::vault_key::VaultKeyGrant;
using vault_core::Envelope;
using vault_core::Member;
using vault_core::Membership;
using vault_core::Removed;
using vault_core::Role;
using vault_core::VaultMeta;
using vault_core::VaultName;
using vault_core::kdf::KdfParams;

// Value readers: an object by key, an array by position, anything else
// "invalid type: {}, expected struct {}".
json::Expected<KdfParams> kdf_params_from_value(json::Value v);
json::Expected<AccountPublic> account_public_from_value(json::Value v);
json::Expected<LinkRequest> link_request_from_value(json::Value v);
json::Expected<VaultKeyGrant> vault_key_grant_from_value(json::Value v);
json::Expected<DeviceRecord> device_record_from_value(json::Value v);
json::Expected<Envelope> envelope_from_value(json::Value v);
json::Expected<Membership> membership_from_value(json::Value v);
json::Expected<Member> member_from_value(json::Value v);
json::Expected<Removed> removed_from_value(json::Value v);
json::Expected<Role> role_from_value(json::Value v);
json::Expected<VaultMeta> vault_meta_from_value(json::Value v);
json::Expected<VaultName> vault_name_from_value(json::Value v);

// Value writers (keys print in ascending byte order).
json::Value kdf_params_to_value(const KdfParams& k);
json::Value account_public_to_value(const AccountPublic& a);
json::Value link_request_to_value(const LinkRequest& r);
json::Value vault_key_grant_to_value(const VaultKeyGrant& g);
json::Value device_record_to_value(const DeviceRecord& r);
json::Value envelope_to_value(const Envelope& e);
json::Value membership_to_value(const Membership& m);
json::Value member_to_value(const Member& m);
json::Value removed_to_value(const Removed& r);
json::Value role_to_value(Role role);
json::Value vault_meta_to_value(const VaultMeta& m);

// A device record read from a copy of the value; none on any failure.
std::optional<DeviceRecord> parse_device_record(const json::Value& v);

// A listed link request that reads and passes link::check_request at
// `now_ms`; none otherwise.
std::optional<LinkRequest> valid_link_request(const json::Value& v, std::uint64_t now_ms);

// Lists of an agent's state reply, read element by element from copies;
// elements that do not read are skipped, a missing or non-array list is empty.
// "outbox": envelopes; "revisions": objects whose "env" is an envelope.
std::vector<Envelope> outbox_envelopes(const json::Value& reply);
std::vector<Envelope> revision_envelopes(const json::Value& reply);

// A state reply read from its text. With ListMode::Envelopes the "revisions"
// and "outbox" lists are turned into envelopes element by element, so that
// neither list is ever held as values: `rest` is the reply without them,
// `revisions` and `outbox` what revision_envelopes and outbox_envelopes would
// give. With ListMode::Values `rest` is the whole reply, each of the two lists
// at most kStateListElements long. The other members are read as values, at
// most kStateRestBytes of their text and kStateRestValues values in all
// (values take many times their text); a larger answer is refused with
// kStateTooLarge (ReadFailure::StateTooLarge). A text that is not an object
// reads as it is.
enum class ListMode { Envelopes, Values };
// Why an agent's answer did not read: past one of the limits below (the text
// is the limit's), or not well-formed JSON, which callers read leniently. The
// limit is noted where the read passes it.
enum class ReadFailure : std::uint8_t { Malformed, StateTooLarge, ElementTooLarge, ListTooLarge };
struct ReadError {
  ReadFailure kind = ReadFailure::Malformed;
  std::string text;
  ReadError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  ReadError(ReadFailure k, std::string t) : kind(k), text(std::move(t)) {}
};
template <class T>
using ReadResult = std::expected<T, ReadError>;
struct StateReply {
  json::Value rest;
  std::vector<Envelope> revisions;
  std::vector<Envelope> outbox;
};
// The members of a state answer beside its revisions that rooms act on, read
// once and leniently: a member missing or of another shape reads as none.
struct StateLinkAnswer {
  std::string link_id;
  std::optional<std::string> sealed;  // none when not a text
};
struct StateMembers {
  std::optional<std::string> account_id;    // "account"."accountId" when a text
  std::optional<AccountPublic> account;     // "account" when it reads as a whole record
  std::vector<StateLinkAnswer> link_answers;  // "linkAnswers": the objects with a text "linkId", in order
  std::vector<json::Value> links;           // "links": the entries as they came (valid_link_request reads one)
  json::Value rejected;                     // "rejected" as it came; null when missing
  std::size_t outbox = 0;                   // "outbox": how many wait, when it is a list
};
StateMembers read_state_members(const json::Value& rest);
inline constexpr std::size_t kStateRestBytes = std::size_t{16} << 20;
inline constexpr std::size_t kStateRestValues = 200'000;
inline constexpr std::size_t kStateListElements = 200'000;
inline constexpr std::string_view kStateTooLarge =
    "The Telvar agent sent a state answer too large to read: more than 200,000 revisions or changes waiting, or more "
    "than 16 MiB or 200,000 values beside them.";
// One element of either list is at most kStateElementBytes of text (an
// envelope's largest is well below); a longer one is refused with
// kElementTooLarge (ReadFailure::ElementTooLarge). Every element counts
// against kStateListElements, whether it reads as an envelope or not, and
// the read stops at the first one past it.
inline constexpr std::size_t kStateElementBytes = std::size_t{1} << 20;
inline constexpr std::string_view kElementTooLarge =
    "The Telvar agent sent an answer with one entry larger than 1 MiB.";
// Revisions the reader of a state answer may leave out: an element whose "env"
// names (by its vault and revision id, both text) a revision `known` holds is
// not read as an envelope nor kept in "revisions", its id goes to `ids`
// instead, in answer order. Its text is still checked as a whole read checks
// it. `known` may be asked from several threads at once.
struct KnownRevisions {
  std::function<bool(std::string_view vault, std::string_view rev)> known;
  std::vector<std::string> ids;
};
// The revisions are read on up to `max_threads` threads (0: one per processor
// the process may run on); what comes out does not depend on it.
ReadResult<StateReply> read_state_reply(std::string_view text, ListMode mode = ListMode::Envelopes,
                                       std::size_t max_threads = 0, KnownRevisions* skip = nullptr);

// A state answer's text taken as it comes, with each element of its
// "revisions" that `skip` names known cut down to the ids it names (an element
// that does not read, or is longer than kStateElementBytes, is kept whole):
// read_state_reply with the same `skip` reads the cut text as the whole one,
// to the same values or the same error (a syntax error's place aside: it is
// given in the cut text), and the whole text is never held. The bytes go to the end of
// `out`, which only this filter adds to; `known` is asked on up to
// `max_threads` threads (0: one per processor the process may run on).
//
// Taking: each element that reads as a revision is read as soon as it is
// whole, into `taken` in answer order, and cut down to its ids; read with
// taken_revisions(taken) as its skip, the cut text then reads as the whole
// text, and the whole read's revisions are `taken` followed by the read's
// own. So a large answer is read as it comes and never held.
class KnownRevisionFilter {
 public:
  explicit KnownRevisionFilter(const KnownRevisions& skip, std::size_t max_threads = 0)
      : skip_(&skip), max_threads_(max_threads) {}
  explicit KnownRevisionFilter(std::vector<Envelope>& taken, std::size_t max_threads = 0)
      : taken_(&taken), max_threads_(max_threads) {}
  void append(std::string_view bytes, vault_core::SecureString& out);
  // The text is whole: the elements still waiting are cut.
  void finish(vault_core::SecureString& out);

 private:
  void scan(vault_core::SecureString& out);
  void cut(vault_core::SecureString& out);
  // Whether the outer key just read is "revisions", escapes read.
  bool key_is_revisions() const;

  const KnownRevisions* skip_ = nullptr;
  std::vector<Envelope>* taken_ = nullptr;
  std::size_t max_threads_;
  // The outer key as written, escapes included (up to a length no spelling of
  // "revisions" passes), and whether it was longer.
  std::string key_raw_;
  bool key_raw_long_ = false;
  bool started_ = false, off_ = false;
  std::size_t at_ = 0;  // the next byte of `out` to scan
  // Where the scan is: nesting depth, inside a string (after a backslash),
  // whether a key of the outer object comes next, that key's text (unset when
  // it had an escape), inside a "revisions" array, an element being read.
  std::size_t depth_ = 0;
  bool in_string_ = false, escaped_ = false, key_next_ = false, in_key_ = false, key_plain_ = true;
  std::string key_;
  bool in_revisions_ = false;
  std::optional<std::size_t> element_;
  // Elements read and not yet cut, as [start, end) in `out`.
  std::vector<std::pair<std::size_t, std::size_t>> waiting_;
};
// The revisions a taking KnownRevisionFilter cut, as the skip of the read of
// its text; names exactly the ids of `taken`, which must outlive it.
KnownRevisions taken_revisions(const std::vector<Envelope>& taken);
// The revisions of a state answer read as `taken` with a taking filter, then
// with taken_revisions(taken): what the whole read's revisions would be.
void join_taken(StateReply& reply, std::vector<Envelope> taken);

// The elements of the array `key` of an agent's answer, read from its text one
// at a time; the answer's other members are checked and skipped, never built.
// Within the state answer's limits: at most kStateListElements elements, each
// at most kStateElementBytes of text, kStateRestValues values and
// kStateRestBytes of text in all; past them the read stops with kListTooLarge
// (ReadFailure::ListTooLarge) or kElementTooLarge (ReadFailure::ElementTooLarge).
// A text that is not an object, or has no such array, gives no elements; a
// repeated key replaces the earlier list.
inline constexpr std::string_view kListTooLarge =
    "The Telvar agent sent a list too large to read: more than 200,000 entries, or more than 16 MiB or 200,000 "
    "values in all.";
ReadResult<std::vector<json::Value>> read_answer_list(std::string_view text, std::string_view key);

// One element of an answer's list as read_answer_entries reads it.
struct AnswerEntry {
  std::optional<json::Value> value;  // none: this element did not read
  std::string id;                    // an unread element's `id_key` member, when it is a text
  std::string error;                 // why it did not read
};
inline constexpr std::string_view kEntryTooLarge = "it is larger than 1 MiB";
// read_answer_list, except that an element larger than kStateElementBytes or
// nested past the reader's limit does not end the read: it is passed over as
// an unread entry with its id, and the elements after it are read.
ReadResult<std::vector<AnswerEntry>> read_answer_entries(std::string_view text, std::string_view key,
                                                        std::string_view id_key);

// A list of records (the reply's "devices", "memberships", "vaults", "names", ...).
template <class T>
std::vector<T> list_skipping(const json::Value& reply, std::string_view key) {
  const auto it = reply.is_object() ? reply.find(key) : reply.end();
  if (!reply.is_object() || it == reply.end() || !it->is_array()) return {};
  return json::from_elements_skipping<T>(json::Array(it->get_ref<const json::Array&>()));
}

// Report rows, written as values: one revision of an item's history and one
// security finding.
json::Value timeline_event_to_value(const vault_core::report::Event& e);
json::Value finding_to_value(const vault_core::report::Finding& f);

// Session rows, every key always written.
json::Value device_view_to_value(const vault_core::session::DeviceView& d);
json::Value counter_gap_to_value(const vault_core::session::CounterGap& g);
json::Value rejected_to_value(const vault_core::session::Rejected& r);

}  // namespace vault::records
