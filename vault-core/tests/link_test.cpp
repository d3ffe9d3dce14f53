#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "test_hex.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/link.hpp"
#include "vault_core/word_list.hpp"
#include "vault_core/xwing.hpp"

using namespace vault_core;

namespace {

constexpr std::uint64_t kNow = 1765000000000;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(Link, NewLinkShapesTheRequest) {
  auto made = link::new_link("Anna's\n Mac\t", repeat("p", 50), kNow);
  ASSERT_TRUE(made);
  const LinkRequest& r = made->request;
  EXPECT_EQ(r.v, 1u);
  EXPECT_EQ(r.linkId.size(), 32u);
  EXPECT_EQ(r.linkId.find_first_not_of("0123456789abcdef"), std::string::npos);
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
  EXPECT_EQ(link::new_link("", "mac\tos", 0)->request.platform, "mac\tos");
}

TEST(Link, CheckRequestInOrder) {
  const LinkRequest good = link::new_link("Mac", "macos", kNow)->request;
  Bytes not_key = good.kemPub;
  for (std::size_t i = 0; i < 3; ++i) not_key[i] = 0xff;
  struct Case {
    const char* name;
    std::function<void(LinkRequest&)> change;
    std::uint64_t now;
    const char* expected;  // nullptr: passes
  };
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

TEST(Link, DigestQrTextAndWords) {
  const LinkRequest r = link::new_link("Mac", "macos", kNow)->request;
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
  EXPECT_EQ(qr.size(), 105u);

  EXPECT_TRUE(link::qr_matches(r, qr));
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
  std::string lower = link::qr_text(up);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(link::qr_matches(up, lower));

  const auto w = link::words(r);
  ASSERT_EQ(w.size(), 6u);
  const auto s = kdf::sha256(Canon::make("telvar-vault/v1/link-words").bytes(digest).data());
  for (std::size_t i = 0; i < 6; ++i) {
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
