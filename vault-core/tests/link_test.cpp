/*
 * Follows a device link from end to end: new_link makes a request and the seed behind its public
 * key, check_request judges its form and age, and people compare words or a QR text derived from
 * it. seal_answer then encrypts a LinkSecret to the request's key, and open_answer recovers it
 * with the seed. The request digest ties these steps together, since the QR text, the words and
 * the answer's encryption key are all computed from it. Several tests rebuild those values by
 * hand, so a change in field order or labels shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <functional>
#include <limits>
#include <string>

#include "test_hex.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/link.hpp"
#include "vault_core/account.hpp"
#include "vault_core/word_list.hpp"
#include "vault_core/xwing.hpp"

namespace link_test {

using namespace vault_core;
using vault_core::test::run;

namespace {

// Milliseconds, passed in as the current time, so the expiry cases do not depend on the machine's
// clock.
constexpr std::uint64_t kNow = 1765000000000;

// Counts copies of the whole string, not bytes: 125 copies of a two-byte character give 250 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Link, NewLinkShapesTheRequest) {
  // The newline and tab are dropped, not replaced; the space in the expected label is the one
  // already in the input.
  auto made = link::new_link("Anna's\n Mac\t", repeat("p", 50), kNow);
  ASSERT_TRUE(made);
  const LinkRequest& r = made->request;
  EXPECT_EQ(r.v, 1u);
  EXPECT_EQ(r.linkId.size(), 32u);
  EXPECT_EQ(r.linkId.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The seed alone determines the public key, which is why the new device has to keep it until
  // open_answer.
  EXPECT_EQ(r.kemPub, xwing::public_key(made->seed.view()));
  EXPECT_EQ(r.label, "Anna's Mac");
  EXPECT_EQ(r.platform, repeat("p", 40));
  EXPECT_EQ(r.at, kNow);
  EXPECT_TRUE(link::check_request(r, kNow));
  EXPECT_NE(link::new_link("", "", kNow)->request.linkId, r.linkId);

  EXPECT_EQ(link::new_link(repeat("a", 130), "", 0)->request.label, repeat("a", 120));
  // Characters, not bytes; control characters do not count.
  EXPECT_EQ(link::new_link("\x01" + repeat("\xc3\xa9", 125), repeat("\xc3\xa9", 41), 0)->request.label,
            repeat("\xc3\xa9", 120));
  EXPECT_EQ(link::new_link("", repeat("\xc3\xa9", 41), 0)->request.platform, repeat("\xc3\xa9", 40));
  // Unlike the label, the platform keeps its control characters and is only shortened.
  EXPECT_EQ(link::new_link("", "mac\tos", 0)->request.platform, "mac\tos");
}

TEST(Link, CheckRequestInOrder) {
  const LinkRequest good = link::new_link("Mac", "macos", kNow)->request;
  // The length stays right, so only the content check can refuse it. Three 0xff bytes encode two
  // 12-bit ML-KEM coefficients of 4095, above the largest allowed value of 3328.
  Bytes not_key = good.kemPub;
  for (std::size_t i = 0; i < 3; ++i) not_key[i] = 0xff;
  struct Case {
    const char* name;
    std::function<void(LinkRequest&)> change;
    std::uint64_t now;
    const char* expected;  // nullptr: passes
  };
  // Rows with two faults fix the order of the checks: version and id come before the key, and the
  // key before the age. Both ends of the time window are inclusive, 600000 ms back and 300000 ms
  // ahead. The last two rows guard the unsigned arithmetic: with now = 5, subtracting ten minutes
  // would wrap to a huge number, and with at at its maximum, adding to it would wrap to a small
  // one.
  const Case cases[] = {
      {"v 2, key bad too", [](LinkRequest& r) { r.v = 2; r.kemPub.clear(); }, kNow, "not a version 1 link request"},
      {"31 chars", [](LinkRequest& r) { r.linkId.pop_back(); }, kNow, "not a version 1 link request"},
      {"33 chars", [](LinkRequest& r) { r.linkId += "a"; }, kNow, "not a version 1 link request"},
      {"a g", [](LinkRequest& r) { r.linkId[0] = 'g'; }, kNow, "not a version 1 link request"},
      {"upper case", [](LinkRequest& r) { r.linkId = "ABCDEF0123456789ABCDEF0123456789"; }, kNow, nullptr},
      {"short key, expired too", [](LinkRequest& r) { r.kemPub.pop_back(); r.at = 0; }, kNow, "the link request's key is not an X-Wing public key"},
      {"not a key", [&](LinkRequest& r) { r.kemPub = not_key; }, kNow, "the link request's key is not an X-Wing public key"},
      {"10 minutes old", [](LinkRequest&) {}, kNow + 600000, nullptr},
      {"one ms more", [](LinkRequest&) {}, kNow + 600001, "this link request expired; start again on the new device"},
      {"5 minutes ahead", [](LinkRequest&) {}, kNow - 300000, nullptr},
      {"one ms further", [](LinkRequest&) {}, kNow - 300001, "this link request expired; start again on the new device"},
      {"early clock", [](LinkRequest& r) { r.at = 0; }, 5, nullptr},
      {"end of time", [](LinkRequest& r) { r.at = std::numeric_limits<std::uint64_t>::max(); },
       std::numeric_limits<std::uint64_t>::max() - 10, nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from its own copy, so changes do not pile up.
    LinkRequest r = good;
    c.change(r);
    auto result = link::check_request(r, c.now);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), error::Kind::Invalid) << c.name;
    EXPECT_EQ(result.error().detail(), c.expected) << c.name;
  }
}

TEST(Link, ConfirmWordsBindTheRequestToTheAnsweringAccount) {
  const LinkRequest r = link::new_link("Mac", "macos", kNow)->request;
  // Same label, platform and time as r, so only the freshly generated id and key can make its
  // words differ.
  const LinkRequest other = link::new_link("Mac", "macos", kNow)->request;
  const auto ann = *account::Keyset::generate();
  const auto mal = *account::Keyset::generate();
  const auto words = link::confirm_words(r, ann.sign_pub(), ann.kem_pub());
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(link::confirm_words(r, ann.sign_pub(), ann.kem_pub()), words);
  EXPECT_NE(link::confirm_words(r, mal.sign_pub(), mal.kem_pub()), words);
  EXPECT_NE(link::confirm_words(other, ann.sign_pub(), ann.kem_pub()), words);
  // Mixed separators: a double space, a newline and a comma with a space. confirm_matches has to
  // find the same four words whatever stands between them, and in capitals too.
  const std::string typed = words[0] + "  " + words[1] + "\n" + words[2] + ", " + words[3];
  std::string upper = typed;
  // The cast to unsigned char is required, because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(link::confirm_matches(r, ann.sign_pub(), ann.kem_pub(), upper));
  // The words typed for one account must fail for another, even though the request is the same.
  EXPECT_FALSE(link::confirm_matches(r, mal.sign_pub(), mal.kem_pub(), typed));
  // The first three words are right, but a partial entry does not count as a match.
  EXPECT_FALSE(link::confirm_matches(r, ann.sign_pub(), ann.kem_pub(), words[0] + " " + words[1] + " " + words[2]));
  EXPECT_FALSE(link::confirm_matches(r, ann.sign_pub(), ann.kem_pub(), ""));
}

TEST(Link, DigestQrTextAndWords) {
  const LinkRequest r = link::new_link("Mac", "macos", kNow)->request;
  // Rebuilds the digest field by field: version, id, key, label, platform, time. Both devices must
  // hash the same order and types, or their QR texts and words would disagree.
  const auto digest = kdf::sha256(Canon::make("telvar-vault/v1/link-request")
                                      .u64(1)
                                      .text(r.linkId)
                                      .bytes(r.kemPub)
                                      .text("Mac")
                                      .text("macos")
                                      .u64(kNow)
                                      .data());
  EXPECT_EQ(link::request_digest(r), digest);
  const std::string qr = link::qr_text(r);
  EXPECT_EQ(qr, "KMLINK1:" + r.linkId + ":" + to_hex(digest));
  // 8 for the prefix with its colon, 32 for the id, 1 for the second colon and 64 for the digest
  // in hex.
  EXPECT_EQ(qr.size(), 105u);

  EXPECT_TRUE(link::qr_matches(r, qr));
  // Whitespace around the scan is ignored, and so is case below. Beyond that the text must match
  // in full: one character missing at either end, or one extra, is refused.
  EXPECT_TRUE(link::qr_matches(r, " \n" + qr + "\r\n "));
  std::string upper = qr;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(link::qr_matches(r, upper));
  EXPECT_FALSE(link::qr_matches(r, qr.substr(1)));
  EXPECT_FALSE(link::qr_matches(r, qr.substr(0, qr.size() - 1)));
  EXPECT_FALSE(link::qr_matches(r, qr + "0"));
  // An upper-case link id still matches a scan written in lower case.
  LinkRequest up = r;
  for (char& c : up.linkId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Here the request's own id is in capitals, so folding only the scanned text would not be
  // enough; both sides must be folded.
  std::string lower = link::qr_text(up);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(link::qr_matches(up, lower));

  const auto w = link::words(r);
  ASSERT_EQ(w.size(), 6u);
  // The words come from a second hash under its own label, not straight from the digest shown in
  // the QR text.
  const auto s = kdf::sha256(Canon::make("telvar-vault/v1/link-words").bytes(digest).data());
  for (std::size_t i = 0; i < 6; ++i) {
    // Reads four bytes as a big-endian number and reduces it to a list index: 00 00 1e 61 is 7777,
    // and 7777 % 7776 gives index 1. Six words use the first 24 of the 32 hash bytes.
    const std::uint32_t n = std::uint32_t{s[4 * i]} << 24 | std::uint32_t{s[4 * i + 1]} << 16 |
                            std::uint32_t{s[4 * i + 2]} << 8 | s[4 * i + 3];
    EXPECT_EQ(w[i], secret_key::WORD_LIST[n % 7776]);
  }
  // Every field feeds the digest, and with it the QR text and the words.
  const std::function<void(LinkRequest&)> changes[] = {
      [](LinkRequest& x) { x.label += "!"; }, [](LinkRequest& x) { x.platform = "ios"; },
      [](LinkRequest& x) { x.at += 1; },      [](LinkRequest& x) { x.kemPub[0] ^= 1; },
      [](LinkRequest& x) { x.linkId[0] = x.linkId[0] == 'a' ? 'b' : 'a'; }, [](LinkRequest& x) { x.v = 2; },
  };
  for (const auto& change : changes) {
    LinkRequest x = r;
    change(x);
    EXPECT_NE(link::request_digest(x), digest);
    EXPECT_FALSE(link::qr_matches(x, qr));
    EXPECT_NE(link::words(x), w);
  }
}

namespace {

// Only the account id varies between the secrets built here, so a mismatch in a test can come from
// nothing else.
LinkSecret secret_for(std::string account) {
  LinkSecret s;
  s.account_id = std::move(account);
  s.auk = SecureString("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  s.secret_key = SecureString("KM1-ABCD-EFGH-JKLM-NPQR-STVW-XYZ2-3456");
  return s;
}

}  // namespace

TEST(Link, AnswerRoundTripAndLayout) {
  const auto made = *link::new_link("Mac", "macos", kNow);
  const LinkSecret secret = secret_for("acct-1");
  auto answer = link::seal_answer(made.request, secret);
  ASSERT_TRUE(answer);
  std::string json;
  sealed::write_link_secret(json, secret);
  // 1120 bytes of X-Wing ciphertext, a 24-byte nonce, the JSON at its own length, and a 16-byte
  // tag.
  EXPECT_EQ(answer->size(), 1120u + 24 + json.size() + 16);  // the JSON is not padded
  auto opened = link::open_answer(made.seed.view(), made.request, "acct-1", *answer);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);

  // The layout, opened by hand.
  const Bytes ct(answer->begin(), answer->begin() + 1120);
  const auto shared = *xwing::decapsulate(made.seed.view(), ct);
  // The ciphertext serves as the salt and the shared secret as the key material. The info holds
  // the request digest and the account, so altering any request field gives another key and the
  // answer no longer opens.
  const auto key = kdf::hkdf_sha256(
      ct, shared.view(),
      Canon::make("telvar-vault/v1/link-key").bytes(link::request_digest(made.request)).text("acct-1").data(), 32);
  // What follows the ciphertext starts with the nonce, which aead::open reads itself. The id and
  // account are authenticated here a second time, as associated data.
  auto plain = aead::open(key.view(), ByteView(*answer).subspan(1120),
                          Canon::make("telvar-vault/v1/link-answer").text(made.request.linkId).text("acct-1").data());
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_text(plain->view()), json);
  EXPECT_TRUE(json.starts_with(R"({"accountId":"acct-1","auk":")"));

  LinkRequest bad = made.request;
  // seal_answer checks the key itself and reports an error, even when check_request was not called
  // first.
  bad.kemPub.pop_back();
  auto refused = link::seal_answer(bad, secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::invalid("bad X-Wing public key"));
}

TEST(Link, OpenAnswerFailures) {
  const auto made = *link::new_link("Mac", "macos", kNow);
  const auto other = *link::new_link("Mac", "macos", kNow);
  const Bytes answer = *link::seal_answer(made.request, secret_for("acct-1"));

  // A secret naming another account than the one it was sealed for.
  LinkRequest r = made.request;
  // Built by hand because seal_answer takes the account from the secret, so it cannot produce an
  // answer whose inner and outer accounts differ.
  const auto shared = xwing::encapsulate(r.kemPub);
  const auto key = kdf::hkdf_sha256(shared->ciphertext, shared->shared_secret.view(),
                                    link::answer_key_info(link::request_digest(r), "acct-1"), 32);
  std::string json;
  // The key and associated data say acct-1 while the JSON says acct-2, so decryption succeeds and
  // only the comparison afterwards can refuse it.
  sealed::write_link_secret(json, secret_for("acct-2"));
  Bytes foreign = shared->ciphertext;
  const Bytes sealed = aead::seal_with_nonce(key.view(), run(0, 24), as_bytes(json), link::answer_ad(r.linkId, "acct-1"));
  foreign.insert(foreign.end(), sealed.begin(), sealed.end());
  Bytes not_json = shared->ciphertext;
  // Well-formed JSON that lacks the other two values of a link secret. It decrypts, but cannot be
  // read as one.
  const Bytes sealed_text = aead::seal_with_nonce(key.view(), run(0, 24), as_bytes("{\"accountId\":\"acct-1\"}"), link::answer_ad(r.linkId, "acct-1"));
  not_json.insert(not_json.end(), sealed_text.begin(), sealed_text.end());

  struct Case {
    const char* name;
    Bytes seed;
    std::function<void(LinkRequest&)> change;
    std::string account;
    Bytes answer;
    error::Kind kind;
    std::string expected;
  };
  // Works on a copy, so the good answer stays intact for the other cases.
  auto flip = [&](std::size_t at) {
    Bytes a = answer;
    a[at] ^= 1;
    return a;
  };
  const Bytes seed(made.seed.begin(), made.seed.end());
  const auto same = [](LinkRequest&) {};
  // 1159 is one byte less than ciphertext, nonce and tag need with an empty plaintext. A wrong
  // seed or altered ciphertext gives no error in X-Wing itself, only another shared secret, so the
  // failure appears when the tag is checked. Byte 1125 is the sixth of the nonce. Every failure up
  // to a readable secret gives the same Decrypt error without detail; only an answer that opened
  // properly for the wrong account says more.
  const Case cases[] = {
      {"1159 bytes", seed, same, "acct-1", Bytes(answer.begin(), answer.begin() + 1159), error::Kind::Decrypt, ""},
      {"wrong seed", Bytes(other.seed.begin(), other.seed.end()), same, "acct-1", answer, error::Kind::Decrypt, ""},
      {"label changed", seed, [](LinkRequest& x) { x.label += "!"; }, "acct-1", answer, error::Kind::Decrypt, ""},
      {"at changed", seed, [](LinkRequest& x) { x.at += 1; }, "acct-1", answer, error::Kind::Decrypt, ""},
      {"expected another account", seed, same, "acct-2", answer, error::Kind::Decrypt, ""},
      {"ciphertext byte", seed, same, "acct-1", flip(5), error::Kind::Decrypt, ""},
      {"nonce byte", seed, same, "acct-1", flip(1125), error::Kind::Decrypt, ""},
      {"tag byte", seed, same, "acct-1", flip(answer.size() - 1), error::Kind::Decrypt, ""},
      {"plaintext not a secret", seed, same, "acct-1", not_json, error::Kind::Decrypt, ""},
      {"sealed JSON names another", seed, same, "acct-1", foreign, error::Kind::Invalid, "the answer is for another account"},
  };
  for (const Case& c : cases) {
    LinkRequest req = made.request;
    c.change(req);
    auto result = link::open_answer(c.seed, req, c.account, c.answer);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().detail(), c.expected) << c.name;
  }
}

}  // namespace link_test
