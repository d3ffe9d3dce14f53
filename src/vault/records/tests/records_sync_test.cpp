/*
 * Checks the records exchanged in syncing: envelopes, devices, memberships, vault records, grants
 * and link requests, and the readers for whole state replies. Single records are read from parsed
 * values, in object and in array form, and their errors and written text are compared exactly.
 * State replies can be read from text, on one or more threads, with known revisions left out, or
 * after a filter has cut the text down piece by piece. These faster paths are compared with a
 * plain parse or an unfiltered read of the same text, which is the rule they all have to match.
 * Limits on list length, element size and the remaining members are tried at the edge and just
 * past it.
 */
#include "vault/records/sync.hpp"

#include <gtest/gtest.h>

#include "vault_core/b64.hpp"

namespace records_sync_test {

namespace {
using namespace vault::records;
using json::Value;

Value j(std::string_view text) { return *json::parse(text); }

// The base envelope for many cases below. Later code counts on its vault "v1", on its rev "ab",
// which is not a number, and on the text ending in a closing brace.
const char* kEnvelope =
    R"({"v":1,"vault":"v1","item":"i1","rev":"ab","device":"d1","counter":3,"epoch":2,"wik":"AAE=","ct":"AgM=","sig":"BA=="})";

TEST(RecordsSync, EnvelopeValueErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 4294967296 is 2^32, one more than a u32 holds. Base64 errors come through with the decoder's
  // own words: symbol 33 is the code of "!", found at offset 0. The arrays have one element too
  // few and one too many, 9 and 11 where the struct has 10.
  const std::vector<Case> cases{
      {R"({"v":1,"vault":"v1","item":"i1","rev":"ab","device":"d1","counter":3,"epoch":2,"wik":"","ct":""})",
       "missing field `sig`"},
      {R"({"v":1,"vault":"v","item":"i","rev":"r","device":"d","counter":1.5,"epoch":2,"wik":"","ct":"","sig":""})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"v":1,"vault":"v","item":"i","rev":"r","device":"d","counter":-1,"epoch":2,"wik":"","ct":"","sig":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"v":4294967296,"vault":"v","item":"i","rev":"r","device":"d","counter":1,"epoch":2,"wik":"","ct":"","sig":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1,"vault":"v","item":"i","rev":"r","device":"d","counter":1,"epoch":2,"wik":"A","ct":"","sig":""})",
       "Invalid input length: 1"},
      {R"([1,"v","i","r","d",1,2,"","","!AAA"])", "Invalid symbol 33, offset 0."},
      {R"([1,"v","i","r","d",1,2,"",""])", "invalid length 9, expected struct Envelope with 10 elements"},
      {R"([1,"v","i","r","d",1,2,"","","",0])", "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Envelope"},
  };
  for (const auto& c : cases) {
    auto r = envelope_from_value(j(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordsSync, EnvelopeRoundTripAndKeyOrder) {
  auto v = j(kEnvelope);
  v["seq"] = 9;  // extra keys are ignored
  auto e = envelope_from_value(v);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->counter, 3u);
  EXPECT_EQ(e->wik, (vault_core::Bytes{0, 1}));
  // The value form sorts its keys, so the text differs from the input's order although the
  // envelope is the same.
  const auto text = json::dump(envelope_to_value(*e));
  EXPECT_EQ(text,
            R"({"counter":3,"ct":"AgM=","device":"d1","epoch":2,"item":"i1","rev":"ab","sig":"BA==","v":1,"vault":"v1","wik":"AAE="})");
  EXPECT_EQ(*envelope_from_value(j(text)), *e);
  // An empty wrapped key reads here; the shape check refuses it later.
  auto empty = j(kEnvelope);
  empty["wik"] = "";
  EXPECT_TRUE(envelope_from_value(empty));
}

TEST(RecordsSync, StreamedStateReplyReadsAsAWholeRead) {
  const std::string env = kEnvelope;
  // None of these states its expected result. Each is compared further down with the plain parse
  // of the same text, so a case can be added without working out its answer.
  std::vector<std::string> texts = {
      R"({"seq":9,"revisions":[{"seq":5},{"env":)" + env + R"(},3,{"env":)" + env + R"(,"x":[1]}],"devices":[]})",
      R"({"revisions":{"a":1},"seq":1})",                                // not a list: kept as it is
      R"({"revisions":[{"env":)" + env + R"(}],"revisions":7})",         // the last of a repeated key wins
      R"({"revisions":7,"revisions":[{"env":)" + env + R"(}]})",
      R"({"outbox":[)" + env + R"(,7,)" + env + R"(],"seq":2,"outbox":[)" + env + R"(]})",
      R"({"outbox":{"a":1}})",
      R"( [1,2] )",
      R"({})",
  };
  // Elements read straight from their text read as they read as values: a
  // repeated key, escaped keys, the array form, a value its reader refuses.
  const auto with = [&](std::string_view extra) { return env.substr(0, env.size() - 1) + "," + std::string(extra) + "}"; };
  const std::vector<std::string> odd = {
      R"({"env":)" + env + R"(,"env":)" + with(R"("counter":4)") + "}",
      R"({"env":)" + with(R"("counter":4)") + "}",
      R"({"env":)" + with(R"("counter":-0)") + "}",
      R"({"\u0065nv":)" + with(R"("co\u0075nter":5)") + "}",
      R"({"env":[1,"v","i","r","d",1,2,"","",""]})",
      R"({"env":)" + with(R"("x":{"a":[1,{"b":null}],"s":"\u00e9"})") + R"(,"y":[true])" + "}",
      R"({"env":{"v":1,"vault":"v1"}})",
      R"({"env":)" + with(R"("sig":5)") + "}",
      R"({"env":null})",
  };
  // The odd element follows a good one, so a reader that stops at it or drops its neighbour gives
  // a different list.
  for (const auto& element : odd) texts.push_back(R"({"revisions":[{"env":)" + env + "}," + element + "]}");
  // Enough elements to be read on threads: envelopes of ascending counters
  // among elements that do not read.
  std::string many = R"({"revisions":[)";
  for (int i = 0; i < 3000; ++i) {
    Value e = j(kEnvelope);
    // Ascending counters show up parts that are joined in the wrong order after being read on
    // several threads.
    e["counter"] = i;
    // Numbers 3, 10, 17 and so on are elements without an envelope, 429 of the 3000, so the part a
    // thread reads yields fewer envelopes than elements.
    many += (i ? "," : "") + (i % 7 == 3 ? std::string(R"({"seq":1})") : "{\"env\":" + e.dump() + "}");
  }
  many += "]}";
  texts.push_back(many);
  for (const auto& text : texts) {
    const Value whole = j(text);
    for (const std::size_t threads : {1, 4}) {
      // Both thread counts have to give the same answer, so splitting the work cannot show in the
      // result.
      auto streamed = read_state_reply(text, ListMode::Envelopes, threads);
      ASSERT_TRUE(streamed) << text;
      EXPECT_EQ(streamed->revisions, revision_envelopes(whole)) << text;
      EXPECT_EQ(streamed->outbox, outbox_envelopes(whole)) << text;
      // The expected rest is the whole value without the two lists, but a member of that name that
      // is not an array stays where it is.
      Value rest = whole;
      for (const char* key : {"revisions", "outbox"}) {
        if (rest.is_object() && rest.contains(key) && rest[key].is_array()) rest.erase(key);
      }
      EXPECT_EQ(streamed->rest, rest) << text;
    }
    // In this mode the lists are left inside the rest, so it equals the whole value.
    auto values = read_state_reply(text, ListMode::Values);
    ASSERT_TRUE(values) << text;
    EXPECT_EQ(values->rest, whole) << text;
  }
  // Bad UTF-8 in a string of an element passes the first look at the
  // elements and fails the read, with the whole read's error.
  const std::vector<std::string> bad_texts = {R"({"revisions":[{"env":1},})", R"({"revisions":[]} x)", R"({"a":1,})", "",
                                              "{\"revisions\":[{\"env\":\"\xff\"}],\"seq\":1}",
                                              R"({"revisions":[{"env":)" + with("\"x\":\"\xff\"") + "}]}",
                                              R"({"revisions":[{"env":)" + env + ",\"x\":[\"\xff\"]}]}",
                                              many.substr(0, many.size() - 30)};
  for (const auto& text : bad_texts) {
    for (const std::size_t threads : {1, 4}) {
      auto bad = read_state_reply(text, ListMode::Envelopes, threads);
      ASSERT_FALSE(bad) << text;
      // The error has to be the one the plain parser gives, position included, whichever thread
      // met the bad byte.
      EXPECT_EQ(bad.error().text, json::parse(text).error()) << text;
      EXPECT_EQ(bad.error().kind, ReadFailure::Malformed) << text;
    }
  }
  // Streamed or kept as values, each list has an element limit, and elements
  // that are not envelopes count against it.
  std::string sevens = R"({"revisions":[)";
  // Has to stay above kStateListElements, because the texts at the limit further down are cut out
  // of this one.
  for (int i = 0; i < 300'000; ++i) sevens += i ? ",7" : "7";
  // The opening text is 14 characters long, so substr(14) is the bare run of sevens and commas,
  // and both lists get the same elements.
  sevens += R"(],"outbox":[)" + sevens.substr(14) + "]}";
  for (const std::size_t threads : {1, 4}) {
    auto streamed = read_state_reply(sevens, ListMode::Envelopes, threads);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text, kStateTooLarge);
    EXPECT_EQ(streamed.error().kind, ReadFailure::StateTooLarge);
    // n elements take n digits and n - 1 commas, so 2n - 1 characters hold exactly n of them:
    // "7,7,7" is three elements in five characters.
    const std::string at_limit = R"({"revisions":[)" + sevens.substr(14, 2 * kStateListElements - 1) + R"(],"outbox":[)" +
                                 sevens.substr(14, 2 * kStateListElements - 1) + "]}";
    auto read = read_state_reply(at_limit, ListMode::Envelopes, threads);
    ASSERT_TRUE(read) << read.error().text;
    // Sevens are not envelopes, so they are dropped, and the lists themselves do not stay in the
    // rest.
    EXPECT_EQ(read->rest, Value::object());
  }
  auto values = read_state_reply(sevens, ListMode::Values);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().text, kStateTooLarge);
  EXPECT_EQ(values.error().kind, ReadFailure::StateTooLarge);
  EXPECT_TRUE(read_state_reply(R"({"outbox":[)" + sevens.substr(14, 2 * kStateListElements - 1) + "]}", ListMode::Values));
}

TEST(RecordsSync, KnownRevisionsAreLeftOutAndNamed) {
  // Enough for threads, with ids that differ, elements that do not read, and
  // an outbox that is never left out.
  std::string text = R"({"outbox":[)" + std::string(kEnvelope) + R"(],"revisions":[)";
  for (int i = 0; i < 2500; ++i) {
    Value e = j(kEnvelope);
    e["counter"] = i;
    // The number decides what is known: 1000 + i is divisible by 3 when i leaves 2, so i = 2 gives
    // the known rev 1002.
    e["rev"] = std::to_string(1000 + i);
    // The same numbers in another vault are not known, which shows that the vault is compared as
    // well as the rev.
    if (i % 5 == 0) e["vault"] = "v2";
    // Known ids are left out unread: one that is no envelope is named too.
    if (i % 13 == 6) e["ct"] = 5;
    text += (i ? "," : "") + (i % 11 == 4 ? std::string(R"({"seq":1})") : "{\"env\":" + e.dump() + "}");
  }
  text += R"(],"seq":3})";
  // std::stoi throws for text that is not a number. The outbox envelope has vault "v1" and rev
  // "ab", so asking about it would end the test with an exception.
  const auto known = [](std::string_view vault, std::string_view rev) {
    return vault == "v1" && std::stoi(std::string(rev)) % 3 == 0;
  };
  std::vector<vault_core::Envelope> kept;
  std::vector<std::string> ids;
  std::size_t known_unread = 0;
  const Value whole = j(text);
  // Works out the expected lists from the plain parse, in the order of the reply: known ones give
  // an id, the others give an envelope if they read.
  for (const auto& element : whole["revisions"]) {
    const Value env = element.contains("env") ? element["env"] : Value();
    auto e = envelope_from_value(env);
    // Being known is asked before whether the envelope reads, so a known one that does not read is
    // still named. For i = 32 the rev is 1032, which is known, and its `ct` is the number 5.
    if (env.is_object() && known(env["vault"].get<std::string>(), env["rev"].get<std::string>())) {
      ids.push_back(env["rev"].get<std::string>());
      known_unread += e ? 0 : 1;
    } else if (e) {
      kept.push_back(*e);
    }
  }
  // Make sure the generated text really holds known revisions, and some among them that do not
  // read. Otherwise the comparisons below could pass without trying that path.
  ASSERT_FALSE(ids.empty());
  ASSERT_GT(known_unread, 0u);
  ASSERT_FALSE(ids.empty());
  for (const std::size_t threads : {1, 4}) {
    // Starts with a leftover id. The list is compared in full afterwards, so a read has to replace
    // what was there and not add to it.
    KnownRevisions skip{known, {"stale"}};
    auto read = read_state_reply(text, ListMode::Envelopes, threads, &skip);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->revisions, kept) << threads;
    EXPECT_EQ(skip.ids, ids) << threads;
    EXPECT_EQ(read->outbox, outbox_envelopes(j(text))) << threads;
    EXPECT_EQ(read->rest, j(R"({"seq":3})")) << threads;
  }
  // A known element is still checked as a whole read checks it.
  const std::string bad = R"({"revisions":[{"env":{"vault":"v1","rev":"3","x":")" "\xff" R"("}}]})";
  // The element's vault and rev count as known, yet its bad byte has to fail the read with the
  // plain parser's error.
  for (const std::size_t threads : {1, 4}) {
    KnownRevisions skip{known, {}};
    auto read = read_state_reply(bad, ListMode::Envelopes, threads, &skip);
    ASSERT_FALSE(read) << threads;
    EXPECT_EQ(read.error().text, json::parse(bad).error()) << threads;
  }
}

// Which limit an answer's list passed is read from the error, its text the limit's.
TEST(RecordsSync, AnswerListFailuresNameTheirLimit) {
  auto list_of = [](const std::string& element, std::size_t n) {
    std::string text = R"({"requests":[)";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + element;
    return text + "]}";
  };
  // The two quotes put the element's text past the limit even though the letters alone just reach
  // it.
  const std::string big = "\"" + std::string(kStateElementBytes, 'a') + "\"";
  // The kind is what callers can branch on. The third case carries the words of a limit inside a
  // broken text, so a reader that judged by searching for those words would give the wrong kind.
  const struct {
    std::string text;
    ReadFailure kind;
    std::string_view error;  // empty: a parse error's own text
  } cases[] = {
      {list_of("1", kStateListElements + 1), ReadFailure::ListTooLarge, kListTooLarge},
      {list_of(big, 1), ReadFailure::ElementTooLarge, kElementTooLarge},
      // Not well-formed, with a limit's words inside: no limit.
      {R"({"requests":[")" + std::string(kListTooLarge) + R"(",})", ReadFailure::Malformed, {}},
      {R"({"requests":[1,2)", ReadFailure::Malformed, {}},
  };
  for (const auto& c : cases) {
    auto read = read_answer_list(c.text, "requests");
    ASSERT_FALSE(read) << c.text.substr(0, 40);
    EXPECT_EQ(read.error().kind, c.kind) << c.text.substr(0, 40);
    // For malformed text only the kind is compared, since the wording is the parser's own.
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().text, c.error);
    }
  }
  // One entry past the element limit is passed over, not a limit of the list.
  auto entries = read_answer_entries(list_of(big, 2), "requests", "requestId");
  // The same oversized element makes read_answer_list fail as a whole. Here each entry carries its
  // own error, so both are still returned.
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].error, kEntryTooLarge);
  // Too many entries still fail the whole read, as a limit of the list and not of one entry.
  auto many = read_answer_entries(list_of("1", kStateListElements + 1), "requests", "requestId");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, ReadFailure::ListTooLarge);
}

TEST(RecordsSync, MembersBesideTheRevisionsHaveLimits) {
  // The list and its elements count as values; all members together.
  auto devices = [](std::size_t n) {
    std::string text = R"({"seq":1,"devices":[)";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
  };
  // The number, the list and its n objects make n + 2 values. With n two below the limit they just
  // fit, and with one more object they do not.
  EXPECT_TRUE(read_state_reply(devices(kStateRestValues - 2)));
  auto refused = read_state_reply(devices(kStateRestValues - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kStateTooLarge);
  EXPECT_EQ(refused.error().kind, ReadFailure::StateTooLarge);
  // The braces, key, brackets and quotes around the name take 14 bytes, within the 20 kept free.
  // The second text adds 27 more for `seq`, which goes past the limit although the name itself has
  // not grown.
  const std::string name(kStateRestBytes - 20, 'a');
  EXPECT_TRUE(read_state_reply(R"({"names":[")" + name + R"("]})"));
  EXPECT_FALSE(read_state_reply(R"({"names":[")" + name + R"("],"seq":12345678901234567890})"));
  // A reply that is not an object has no members, but its size is limited all the same.
  EXPECT_FALSE(read_state_reply(R"([")" + name + name + R"("])"));
}

TEST(RecordsSync, ReplyListsSkipBadElements) {
  const auto reply = j(std::string(R"({"outbox":[)") + kEnvelope + R"(,7,)" + kEnvelope +
                       R"(],"revisions":[{"seq":5},{"env":)" + kEnvelope + R"(},3]})");
  // Outbox elements are bare envelopes, while revisions wrap theirs in `env`. What has neither
  // form is skipped, and the elements around it still count.
  EXPECT_EQ(outbox_envelopes(reply).size(), 2u);
  EXPECT_EQ(revision_envelopes(reply).size(), 1u);
  EXPECT_TRUE(outbox_envelopes(j(R"({"outbox":{}})")).empty());
  EXPECT_TRUE(revision_envelopes(j("[]")).empty());
  // The second name has two of its three elements and is skipped, so index 1 holds what was the
  // third element.
  const auto names = list_skipping<VaultName>(j(R"({"names":[["v","n","AA=="],["v","n"],{"vault":"w","name":"m","sig":""}]})"), "names");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].vault, "w");
}

// Holds the eight required members and none of the three optional ones.
const char* kDevice =
    R"({"deviceId":"d1","accountId":"a1","alg":"p256-sha256","publicKey":"BA==","label":"Mac","platform":"macos","createdAt":5,"cert":"AA=="})";

TEST(RecordsSync, DeviceRecordOptionalMembers) {
  auto v = j(kDevice);
  // Null means the same as absent for these members, and the writer leaves them out instead of
  // writing null.
  v["revokedAt"] = nullptr;
  v["lastCounters"] = nullptr;
  v["revokeSig"] = nullptr;
  auto r = device_record_from_value(v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->revokedAt || r->lastCounters || r->revokeSig);
  EXPECT_FALSE(device_record_to_value(*r).contains("revokedAt"));
  EXPECT_EQ(json::dump(device_record_to_value(*r)),
            R"({"accountId":"a1","alg":"p256-sha256","cert":"AA==","createdAt":5,"deviceId":"d1","label":"Mac","platform":"macos","publicKey":"BA=="})");

  // An empty map of counters is not the same as none: it is kept when read and written as {}.
  v["lastCounters"] = Value::object();
  r = device_record_from_value(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump(device_record_to_value(*r)["lastCounters"]), "{}");

  // Both `label` and `cert` are absent, and the one declared first is named.
  auto missing = j(R"({"deviceId":"d","accountId":"a","alg":"x","publicKey":"","platform":"m","createdAt":1})");
  EXPECT_EQ(device_record_from_value(missing).error(), "missing field `label`");
  // In the array form eight elements are enough, because the three optional members come last.
  // Seven fall short of `cert`, and twelve are one more than the struct has.
  EXPECT_TRUE(device_record_from_value(j(R"(["d","a","x","","l","m",1,""])")));
  EXPECT_EQ(device_record_from_value(j(R"(["d","a","x","","l","m",1,"",null,null,null,1])")).error(),
            "invalid length 12, expected fewer elements in array");
  EXPECT_EQ(device_record_from_value(j(R"(["d","a","x","","l","m",1])")).error(),
            "invalid length 7, expected struct DeviceRecord with 11 elements");
}

TEST(RecordsSync, ParseDeviceRecordIsLenient) {
  EXPECT_TRUE(parse_device_record(j(kDevice)));
  auto bad = j(kDevice);
  bad.erase("cert");
  const auto before = bad;
  // Gives no reason for the refusal, just an empty result, so one bad record can be passed over in
  // a list.
  EXPECT_FALSE(parse_device_record(bad));
  EXPECT_EQ(bad, before);  // read from a copy
  EXPECT_FALSE(parse_device_record(j("5")));
  EXPECT_EQ(list_skipping<DeviceRecord>(Value{{"devices", Value::array({j(kDevice), bad, j(kDevice)})}}, "devices").size(), 2u);
}

TEST(RecordsSync, KdfParams) {
  EXPECT_EQ(kdf_params_from_value(j(R"({"alg":"a","mKib":4294967296,"t":0,"p":1,"salt":""})")).error(),
            "invalid value: integer `4294967296`, expected u32");
  // Zero for `t` is accepted here: the reader checks that a number fits its type, not whether the
  // parameters can be used.
  auto k = kdf_params_from_value(j(R"(["argon2id-v13",8,0,1,"AAAAAAAAAAA="])"));
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->salt.size(), 8u);  // the length is checked when a key is derived
  EXPECT_EQ(json::dump(kdf_params_to_value(*k)), R"({"alg":"argon2id-v13","mKib":8,"p":1,"salt":"AAAAAAAAAAA=","t":0})");
  EXPECT_EQ(kdf_params_from_value(j(R"(["a",1,2,3])")).error(), "invalid length 4, expected struct KdfParams with 5 elements");
}

TEST(RecordsSync, Roles) {
  struct Case {
    std::string text;
    std::optional<Role> role;
    std::string error;
  };
  // A role is its lower-case name, or a map with that one name and null. An empty error text marks
  // nothing: whether a role is given decides which branch a case takes.
  const std::vector<Case> cases{
      {R"("viewer")", Role::Viewer, ""},
      {R"({"owner":null})", Role::Owner, ""},
      {R"("Owner")", std::nullopt, "unknown variant `Owner`, expected one of `viewer`, `editor`, `owner`"},
      {R"({"owner":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"owner":null,"editor":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"2", std::nullopt, "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = role_from_value(j(c.text));
    if (c.role) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.role);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(role_to_value(Role::Editor), Value("editor"));
}

TEST(RecordsSync, MembershipFormsAndWriters) {
  Membership m;
  m.vault = "v1";
  m.version = 3;
  m.epoch = 2;
  m.owner = "a";
  // One member without frozen counters and one with them, so the text below shows both ways of
  // writing a member.
  m.members = {Member{"a", Role::Owner, {1}, {2}, "Ann", {}}, Member{"b", Role::Viewer, {3}, {4}, "", {{"d1", 7}}}};
  m.removed = {Removed{"c", {5}, 1, {}, ""}};
  m.sig = {9};
  const auto v = membership_to_value(m);
  // An empty `frozen` is left out, as for the first member, while an empty `name` and an empty
  // `lastCounters` are still written.
  EXPECT_EQ(json::dump(v),
            R"({"epoch":2,"members":[{"account":"a","kemPub":"Ag==","name":"Ann","role":"owner","signPub":"AQ=="},)"
            R"({"account":"b","frozen":{"d1":7},"kemPub":"BA==","name":"","role":"viewer","signPub":"Aw=="}],)"
            R"("owner":"a","removed":[{"account":"c","lastCounters":{},"lastEpoch":1,"name":"","signPub":"BQ=="}],)"
            R"("requireVerified":false,"sig":"CQ==","v":1,"vault":"v1","version":3})");
  EXPECT_EQ(*membership_from_value(v), m);

  auto bare = v;
  // These two may be absent and then take their defaults. The owner may not, and null is not
  // accepted in place of the `removed` list.
  bare.erase("removed");
  bare.erase("requireVerified");
  auto r = membership_from_value(bare);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed.empty());

  auto no_owner = v;
  no_owner.erase("owner");
  EXPECT_EQ(membership_from_value(no_owner).error(), "missing field `owner`");
  auto bad_member = v;
  // An error inside one member fails the whole membership. It is not skipped, unlike a bad element
  // in a reply's list.
  bad_member["members"][1].erase("kemPub");
  EXPECT_EQ(membership_from_value(bad_member).error(), "missing field `kemPub`");
  auto null_removed = v;
  null_removed["removed"] = nullptr;
  EXPECT_EQ(membership_from_value(null_removed).error(), "invalid type: null, expected a sequence");

  // Four elements are enough, since the name and the frozen counters may be left off the end.
  auto mem = member_from_value(j(R"(["x","editor","AA==","AA=="])"));
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_TRUE(mem->name.empty() && mem->frozen.empty());
  EXPECT_EQ(member_from_value(j(R"(["x","editor","AA=="])")).error(),
            "invalid length 3, expected struct Member with 6 elements");
  EXPECT_EQ(member_from_value(j(R"({"account":"x","role":"viewer","signPub":"","kemPub":"","frozen":null})")).error(),
            "invalid type: null, expected a map");
  EXPECT_TRUE(removed_from_value(j(R"(["x","",4])")));
}

TEST(RecordsSync, VaultRecords) {
  // Has no `deleted` member: it reads as false, and the writer then states it.
  const auto base = j(R"({"vault":"v","rev":1,"name":"N","epoch":0,"sealed":"","by":"a","sig":""})");
  auto m = vault_meta_from_value(base);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->deleted);
  auto null_deleted = base;
  null_deleted["deleted"] = nullptr;
  EXPECT_EQ(vault_meta_from_value(null_deleted).error(), "invalid type: null, expected a boolean");
  auto no_sealed = base;
  // Being deleted does not make the sealed part optional.
  no_sealed.erase("sealed");
  no_sealed["deleted"] = true;
  EXPECT_EQ(vault_meta_from_value(no_sealed).error(), "missing field `sealed`");
  const auto text = json::dump(vault_meta_to_value(*m));
  EXPECT_TRUE(text.starts_with(R"({"by":)") && text.ends_with(R"("vault":"v"})")) << text;
  EXPECT_TRUE(text.find(R"("deleted":false)") != std::string::npos);
  // In the array form `deleted` has a place of its own, fourth, so it cannot be left out there as
  // it can in an object. Seven elements leave no `sig`.
  EXPECT_EQ(vault_meta_from_value(j(R"(["v",1,"N",false,0,"","a"])")).error(),
            "invalid length 7, expected struct VaultMeta with 8 elements");

  EXPECT_TRUE(vault_name_from_value(j(R"(["v","n","AA=="])")));
  EXPECT_EQ(vault_name_from_value(j(R"(["v","n"])")).error(), "invalid length 2, expected struct VaultName with 3 elements");
}

TEST(RecordsSync, ReportRows) {
  vault_core::report::Event e;
  e.rev = "r";
  e.device = "d";
  e.at = 7;
  e.kind = vault_core::report::EventKind::Merged;
  // An event without changes still writes its two empty lists.
  EXPECT_EQ(json::dump(timeline_event_to_value(e)),
            R"({"at":7,"changed":[],"device":"d","kind":"merged","removed":[],"rev":"r"})");
  vault_core::report::Finding f{"v", "i", "why", vault_core::report::FindingLevel::NoTotp};
  EXPECT_EQ(json::dump(finding_to_value(f)), R"({"detail":"why","id":"i","level":"noTotp","vault":"v"})");
  f.level = vault_core::report::FindingLevel::Reused;
  EXPECT_EQ(finding_to_value(f)["level"], "reused");
}

TEST(RecordsSync, SessionRows) {
  vault_core::session::DeviceView d{"d1", "Mac", "macos", 5, std::nullopt, true, std::nullopt};
  // An absent time or problem is written as null in these rows, whereas a device record leaves
  // such members out.
  EXPECT_EQ(json::dump(device_view_to_value(d)),
            R"({"createdAt":5,"deviceId":"d1","label":"Mac","platform":"macos","problem":null,"revokedAt":null,"verified":true})");
  EXPECT_EQ(json::dump(counter_gap_to_value({"d1", "v1", {2, 4}})), R"({"deviceId":"d1","missing":[2,4],"vault":"v1"})");
  EXPECT_EQ(json::dump(rejected_to_value({"r1", "bad"})), R"({"reason":"bad","rev":"r1"})");
}

}  // namespace

namespace {
using vault::records::AccountPublic;
using vault::records::VaultKeyGrant;

TEST(RecordsSync, AccountPublicAndGrants) {
  // The kdf is an array inside an object, so the two forms can be mixed at different depths. It is
  // written back as an object.
  const auto acct = j(R"({"v":1,"accountId":"a","kdf":["argon2id-v13",8,1,1,"AA=="],"keysetCt":"AQ==","signPub":"Ag==","kemPub":"Aw=="})");
  auto a = account_public_from_value(acct);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(json::dump(account_public_to_value(*a)),
            R"({"accountId":"a","kdf":{"alg":"argon2id-v13","mKib":8,"p":1,"salt":"AA==","t":1},"kemPub":"Aw==","keysetCt":"AQ==","signPub":"Ag==","v":1})");
  auto no_v = acct;
  no_v.erase("v");
  no_v.erase("kdf");
  // Both `v` and `kdf` are gone, and the error names the first in declared order.
  EXPECT_EQ(account_public_from_value(no_v).error(), "missing field `v`");
  EXPECT_EQ(account_public_from_value(j(R"([1,"a",["x",1,1,1,""],"",""])")).error(),
            "invalid length 5, expected struct AccountPublic with 6 elements");

  // The unknown `note` is ignored and does not come back when the grant is written.
  auto g = vault_key_grant_from_value(j(R"({"vault":"v","epoch":1,"account":"a","by":"b","wrapped":"AA==","sig":"AQ==","note":1})"));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(json::dump(vault_key_grant_to_value(*g)),
            R"({"account":"a","by":"b","epoch":1,"sig":"AQ==","vault":"v","wrapped":"AA=="})");
  EXPECT_EQ(vault_key_grant_from_value(j(R"({"vault":"v","epoch":1,"account":"a","wrapped":"","sig":""})")).error(),
            "missing field `by`");
  EXPECT_EQ(vault_key_grant_from_value(j(R"(["v",1,"a","b",""])")).error(),
            "invalid length 5, expected struct VaultKeyGrant with 6 elements");
  EXPECT_EQ(vault_key_grant_from_value(j(R"(["v",1,"a","b","","",7])")).error(),
            "invalid length 7, expected fewer elements in array");
  // The wrapped key is a single base64 character, which cannot encode a byte, so the decoder's
  // error is passed on.
  EXPECT_EQ(vault_key_grant_from_value(j(R"(["v",1,"a","b","A",""])")).error(), "Invalid input length: 1");
}

TEST(RecordsSync, ValidLinkRequestWindow) {
  // Large enough that now - 600,001 stays above zero in unsigned arithmetic.
  const std::uint64_t now = 10'000'000;
  // A key of 1216 bytes is accepted, while the three bytes that "AAAA" stands for are refused
  // below.
  const auto kem = vault_core::b64::encode(vault_core::Bytes(1216, 7));
  auto req = [&](std::uint64_t at, std::string link_id = std::string(32, 'a'), std::uint32_t v = 1) {
    return json::Value{{"v", v}, {"linkId", link_id}, {"kemPub", kem}, {"label", "Mac"}, {"platform", "macos"}, {"at", at}};
  };
  // Both ends of the window are included: from 9,400,000 to 10,300,000 passes, and one step beyond
  // either end is refused. The past side is twice as wide as the future side.
  EXPECT_TRUE(valid_link_request(req(now - 600'000), now));
  EXPECT_FALSE(valid_link_request(req(now - 600'001), now));
  EXPECT_TRUE(valid_link_request(req(now + 300'000), now));
  EXPECT_FALSE(valid_link_request(req(now + 300'001), now));
  // An id is 32 hex digits in either case. One digit fewer, or a "g" among them, is refused.
  EXPECT_TRUE(valid_link_request(req(now, std::string(32, 'F')), now));
  EXPECT_FALSE(valid_link_request(req(now, std::string(31, 'a')), now));
  EXPECT_FALSE(valid_link_request(req(now, std::string(31, 'a') + "g"), now));
  EXPECT_FALSE(valid_link_request(req(now, std::string(32, 'a'), 2), now));
  auto short_key = req(now);
  short_key["kemPub"] = "AAAA";
  EXPECT_FALSE(valid_link_request(short_key, now));
  auto extra = req(now);
  extra["x"] = 1;
  EXPECT_TRUE(valid_link_request(extra, now));
  // The array form has the order v, linkId, kemPub, label, platform, at. Erasing index 5 below
  // removes the time, and the request is refused.
  const auto arr = json::Value::array({1, std::string(32, 'a'), kem, "Mac", "macos", now});
  auto r = valid_link_request(arr, now);
  ASSERT_TRUE(r);
  // Keys are sorted, so the time comes first, and its opening text is exactly 15 characters long.
  EXPECT_EQ(json::dump(link_request_to_value(*r)).substr(0, 15), R"({"at":10000000,)");
  auto five = arr;
  five.erase(5);
  EXPECT_FALSE(valid_link_request(five, now));
}

}  // namespace

}  // namespace records_sync_test

namespace records_sync_test {
namespace {

// The text `filter` gives for `text`, taken `step` bytes at a time.
vault_core::SecureString run_filter(KnownRevisionFilter filter, std::string_view text, std::size_t step) {
  // Output is appended behind this marker, which shows that the filter never rewrites or clears
  // what the buffer already holds.
  vault_core::SecureString out("HEAD");  // what came before the body stays as it is
  // The filter sees one piece at a time and keeps its state between them, so a key or a string may
  // be split at any byte. finish has to come after the last piece, to put out whatever was still
  // held back.
  for (std::size_t at = 0; at < text.size(); at += step) filter.append(text.substr(at, step), out);
  filter.finish(out);
  EXPECT_TRUE(out.view().starts_with("HEAD"));
  out.erase(0, 4);
  return out;
}

// Builds a filter that cuts down the revisions the caller already knows.
vault_core::SecureString filtered(std::string_view text, const KnownRevisions& skip, std::size_t step) {
  return run_filter(KnownRevisionFilter(skip, 4), text, step);
}

// Builds a filter that moves readable revisions into `taken` as they go by, leaving a shorter text
// behind.
vault_core::SecureString taking(std::string_view text, std::vector<Envelope>& taken, std::size_t step) {
  return run_filter(KnownRevisionFilter(taken, 4), text, step);
}

// An error text without its " at line {} column {}".
std::string without_place(std::string error) {
  // Searches from the end, because the position is the last part of the message. An error without
  // one comes back unchanged.
  if (const auto at = error.rfind(" at line "); at != std::string::npos) error.erase(at);
  return error;
}

TEST(RecordsSync, FilteredStateTextReadsAsTheWholeText) {
  // Anything in vault "v1" is known except rev "ab", so "ab" marks the revisions that have to
  // survive the filter.
  const auto known = [](std::string_view vault, std::string_view rev) { return vault == "v1" && rev != "ab"; };
  const auto env = [](std::string_view rev, std::string_view extra = "") {
    Value e = j(kEnvelope);
    e["rev"] = std::string(rev);
    std::string text = e.dump();
    // Inserted before the closing brace, so a key in `extra` that the envelope already has becomes
    // a repeat and comes last.
    if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
    return text;
  };
  const auto element = [&](std::string_view rev, std::string_view extra = "") {
    return R"({"env":)" + env(rev, extra) + "}";
  };
  std::string many = R"({"seq":3,"revisions":[)";
  for (int i = 0; i < 1500; ++i) {
    // Mixes three sorts: i = 4 is no envelope, i = 3 is "ab" and stays, and i = 0 is known. The
    // space after each comma lets the byte-for-byte comparison further down notice a change in
    // spacing.
    many += (i ? ", " : "") + (i % 9 == 4 ? std::string(R"({"seq":1})") : element(i % 7 == 3 ? "ab" : std::to_string(i)));
  }
  many += R"(],"outbox":[)" + env("5") + "]}";
  // The padding alone is as long as an element may be, so with the rest around it the element is
  // too large. It would be known, and its size still has to count.
  const std::string big = element("9", R"("pad":")" + std::string(kStateElementBytes, 'a') + "\"");
  const std::string bad_utf8 = element("9", "\"x\":\"\xff\"");
  std::string sevens = R"({"revisions":[)";
  const std::string named = R"({"env":{"vault":"v1","rev":"7"}})";  // known, and no envelope
  // Runs one past the limit. Cutting an element down to its id must not let a list through that
  // the whole read refuses for its length.
  for (std::size_t i = 0; i <= kStateListElements; ++i) sevens += i ? "," + named : named;
  sevens += "]}";
  const std::vector<std::string> texts = {
      many,
      many.substr(0, many.size() / 2),  // cut short
      many + " x",                      // something after the value
      R"({"revisions":[)" + element("1") + "," + element("ab") + R"(],"revisions":[)" + element("2") + "]}",
      R"({"revi\u0073ions":[)" + element("1") + "]}",  // an escaped key is the same key
      R"({"a":{"revisions":[)" + element("1") + R"(]},"b":[[)" + element("2") + "]]}",  // not the reply's list
      R"({"s":"\"revisions\":[","revisions":[)" + element("1", R"("q":"}]\"{[")") + "]}",
      R"({"revisions":[)" + element("1", R"("env":{"vault":"v1","rev":"ab"})") + "]}",  // the last "env" counts
      R"({"revisions":[)" + element("1") + "," + big + "]}",
      R"({"revisions":[)" + element("1") + "," + bad_utf8 + "]}",
      R"({"revisions":[)" + element("1") + R"(,{"env":)" + "]}",
      R"({"revisions":[)" + element("1") + "]]}",
      // A later list replaces an earlier one, whatever its spelling or value.
      R"({"revisions":[)" + element("1") + R"(],"revi\u0073ions":[)" + element("2") + "]}",
      R"({"revi\u0073ions":[)" + element("1") + R"(],"revisions":[)" + element("2") + "]}",
      R"({"revisions":[)" + element("1") + R"(],"revisions":5})",
      R"({"revisions":[)" + element("1") + R"(],"re\"visions":[)" + element("2") + "]}",
      R"({"revisions":[)" + element("1") + R"(],"\u0072\u0065\u0076\u0069\u0073\u0069\u006f\u006e\u0073":[]})",
      R"({"revisions":[)" + element("1") + R"(],"revisionsrevisionsrevisions":[]})",
      R"({"revisions":)" + element("1") + "}",
      R"({"revisions":[)" + element("1") + "],}",
      sevens,
      "[" + element("1") + "]",
      "\xEF\xBB\xBF" R"({"revisions":[)" + element("1") + "]}",
      "",
      "  ",
  };
  // The unfiltered read of each text sets the expected outcome, failure included. The filter may
  // make the text smaller, but it may not change what is read from it.
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    KnownRevisions whole_skip{known, {}};
    const auto whole = read_state_reply(text, ListMode::Envelopes, 0, &whole_skip);
    // One byte at a time puts a piece border at each possible place. The last size passes the text
    // in a single piece.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size() + 1}) {
      SCOPED_TRACE(step);
      KnownRevisions skip{known, {}};
      const auto cut = filtered(text, skip, step);
      // The same predicate has to be given to the reader, which finds the ids the filter left in
      // the text and names them in order.
      const auto read = read_state_reply(cut.view(), ListMode::Envelopes, 0, &skip);
      ASSERT_EQ(bool(read), bool(whole));
      if (!whole) {
        // The same error; a syntax error's place is in the cut text.
        EXPECT_EQ(without_place(read.error().text), without_place(whole.error().text));
        continue;
      }
      EXPECT_EQ(read->rest, whole->rest);
      EXPECT_EQ(read->revisions, whole->revisions);
      EXPECT_EQ(read->outbox, whole->outbox);
      // The known ids have to be the same and in the same order, whether the filter or the reader
      // left the revisions out.
      EXPECT_EQ(skip.ids, whole_skip.ids);
    }
    // Taking every revision as it comes reads as the whole text read at once.
    const auto all = read_state_reply(text, ListMode::Envelopes, 0);
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size() + 1}) {
      if (step == 1 && text.size() > 65536) continue;  // byte by byte, the short texts show enough
      SCOPED_TRACE(step);
      std::vector<Envelope> taken;
      const auto cut = taking(text, taken, step);
      // Made once the filter has finished, when `taken` is complete. The name hides the predicate
      // of the outer scope on purpose of the read below, which should pass over just what was
      // taken.
      auto known = taken_revisions(taken);
      auto read = read_state_reply(cut.view(), ListMode::Envelopes, 0, &known);
      ASSERT_EQ(bool(read), bool(all));
      if (!all) {
        EXPECT_EQ(without_place(read.error().text), without_place(all.error().text));
        continue;
      }
      // Only now may `taken` be moved from, after the read that was told about it. Joining has to
      // give the order of the reply, with taken revisions and those left in the text in their own
      // places.
      join_taken(*read, std::move(taken));
      EXPECT_EQ(read->rest, all->rest);
      EXPECT_EQ(read->revisions, all->revisions);
      EXPECT_EQ(read->outbox, all->outbox);
    }
  }
  // What is known is held as its ids alone.
  KnownRevisions skip{known, {}};
  // Most elements of this text are known, so keeping just their ids has to save more than half of
  // it.
  const auto cut = filtered(many, skip, 65536);
  EXPECT_LT(cut.size(), many.size() / 2);
  // When nothing is known the filter passes the text through byte for byte, spacing included.
  const auto left = filtered(many, KnownRevisions{[](auto, auto) { return false; }, {}}, 65536);
  EXPECT_EQ(left.view(), many);
  // Taken revisions are held as their ids alone.
  std::vector<Envelope> taken;
  EXPECT_LT(taking(many, taken, 65536).size(), many.size() / 2);
  // The smaller size has to come from envelopes that were handed over, not from ones that were
  // lost.
  EXPECT_FALSE(taken.empty());
}

// The members of a state answer are read once; a member of another shape reads
// as none, and the account's id stands even where the whole record does not read.
TEST(RecordsSync, StateMembers) {
  const std::string acct =
      R"({"v":1,"accountId":"a","kdf":["argon2id-v13",8,1,1,"AA=="],"keysetCt":"AQ==","signPub":"Ag==","kemPub":"Aw=="})";
  auto whole = read_state_members(j(R"({"account":)" + acct + R"(,"linkAnswers":[3,{"linkId":1},{"linkId":"l1","sealed":"AA=="},)"
                                    R"({"linkId":"l2","sealed":7},{"linkId":"l1","sealed":"BB=="}],)"
                                    R"("links":[{"x":1},2],"rejected":[{"rev":"r"}],"outbox":[1,2,3]})"));
  EXPECT_EQ(whole.account_id, "a");
  ASSERT_TRUE(whole.account);
  EXPECT_EQ(whole.account->accountId, "a");
  // Of five answers three remain: the number and the one whose id is not a string are passed over.
  // The repeated "l1" is kept, so choosing between equal ids is left to the caller.
  ASSERT_EQ(whole.link_answers.size(), 3u);
  EXPECT_EQ(whole.link_answers[0].link_id, "l1");
  EXPECT_EQ(whole.link_answers[0].sealed, "AA==");
  EXPECT_EQ(whole.link_answers[1].link_id, "l2");
  // A sealed part of the wrong type does not remove the answer, it just reads as none.
  EXPECT_EQ(whole.link_answers[1].sealed, std::nullopt);
  // Links are kept as they came, even the bare number, because their shape is not checked at this
  // step.
  EXPECT_EQ(whole.links.size(), 2u);
  EXPECT_EQ(json::dump(whole.rejected), R"([{"rev":"r"}])");
  // A plain count of the list's elements. They are numbers here, so nothing is read as an
  // envelope.
  EXPECT_EQ(whole.outbox, 3u);

  struct Case {
    const char* text;
    std::optional<std::string> account_id;
  };
  // The account id is found apart from the record. The last shape has an id and too little for a
  // whole account, while an id that is not a string gives neither.
  const Case shapes[] = {
      {"null", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"account":"a","linkAnswers":{},"links":"x","outbox":{"a":1}})", std::nullopt},
      {R"({"account":{"accountId":5}})", std::nullopt},
      {R"({"account":{"accountId":"only-the-id"}})", "only-the-id"},
  };
  // In each shape the other members fall back to empty, so a caller can go through them without
  // asking first whether they were there.
  for (const Case& c : shapes) {
    SCOPED_TRACE(c.text);
    const auto m = read_state_members(j(c.text));
    EXPECT_EQ(m.account_id, c.account_id);
    EXPECT_FALSE(m.account);
    EXPECT_TRUE(m.link_answers.empty());
    EXPECT_TRUE(m.links.empty());
    EXPECT_EQ(m.outbox, 0u);
  }
}

}  // namespace
}  // namespace records_sync_test
