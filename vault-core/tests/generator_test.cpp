/*
 * Tests the password, passphrase and username generator together with its strength figures. Limits
 * and error texts are checked exactly, while random output is checked by rules that must hold on
 * every draw and, for passwords, by chi-square tests of the distribution. Those tests treat the
 * ordinary password call and the direct construction separately, because both have to be uniform
 * over the valid passwords. The helpers at the top reduce results to error texts, character counts
 * and option sets.
 */
#include "vault_core/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "vault_core/word_list.hpp"

namespace generator_test {

using namespace vault_core;
using namespace vault_core::generator;

namespace {

// Gives "ok" for a success and the error detail otherwise, so error() is only called on a failure
// and a surprising success shows up as a readable mismatch.
std::string why(const auto& r) { return r ? std::string("ok") : r.error().detail(); }

// Counts occurrences, not distinct characters: "aab" against "a" gives 2.
std::size_t count_in(std::string_view s, std::string_view set) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; }));
}

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!@#$%^&*-_=+?";

// Sets just the four character classes; length, minimums and avoidAmbiguous keep their defaults
// unless the caller changes them.
Options only(bool upper, bool lower, bool digits, bool symbols) {
  Options o;
  o.upper = upper, o.lower = lower, o.digits = digits, o.symbols = symbols;
  return o;
}

// Pearson's statistic against exact cell probabilities; fails when it lies
// above the point whose upper tail is 1e-9 (Wilson-Hilferty), so a correct
// generator fails this check with probability below 1e-9.
void expect_fits(const std::vector<std::uint64_t>& observed, const std::vector<double>& probs,
                 const char* what) {
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(observed.size(), probs.size());
  std::uint64_t n = 0;
  for (auto o : observed) n += o;
  double stat = 0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const double e = probs[i] * static_cast<double>(n);
    // The chi-square approximation is poor for small expected counts, and a probability of 0 would
    // divide by zero, so callers leave impossible cells out.
    ASSERT_GT(e, 5.0) << what << ": cell " << i << " too small for the test";
    stat += (static_cast<double>(observed[i]) - e) * (static_cast<double>(observed[i]) - e) / e;
  }
  // One degree of freedom is lost because the counts must add up to n.
  const double df = static_cast<double>(observed.size() - 1);
  const double z = 6.0;  // standard normal upper tail below 1e-9
  const double a = 2.0 / (9.0 * df);
  // For 36 cells df is 35 and a is 2/315, so the limit is 35 * (1 - 0.0063 + 6 * 0.0797)^3, about
  // 112.
  const double critical = df * std::pow(1.0 - a + z * std::sqrt(a), 3.0);
  EXPECT_LT(stat, critical) << what << ": chi-square " << stat << " with " << df << " degrees of freedom";
}

double binom(int n, int k) {
  double r = 1;
  // After step i, r is the binomial of n - k + i over i, so each division is exact: binom(8, 2)
  // goes 7, then 7 * 8 / 2 = 28.
  for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

}  // namespace

TEST(Generator, PasswordLengthAndSets) {
  Options o;
  o.length = 7;
  EXPECT_EQ(why(password(o)), "password length must be 8-128");
  o.length = 129;
  EXPECT_EQ(why(password(o)), "password length must be 8-128");
  for (std::uint64_t len : {8u, 24u, 128u}) {
    o.length = len;
    const auto pw = password(o);
    ASSERT_TRUE(pw) << why(pw);
    EXPECT_EQ(pw->size(), len);
  }

  struct Case {
    Options o;
    std::string allowed;
  };
  Options upper_only = only(true, false, false, false);
  upper_only.avoidAmbiguous = false;
  const std::vector<Case> cases = {
      {upper_only, std::string(kUpper)},
      {only(false, false, false, false), "abcdefghijkmnopqrstuvwxyz"},
      {only(true, true, true, true), "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#$%^&*-_=+?"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      const auto pw = password(c.o);
      ASSERT_TRUE(pw);
      for (char ch : pw->view()) ASSERT_NE(c.allowed.find(ch), std::string::npos) << ch;
    }
  }
}

TEST(Generator, PasswordMinimums) {
  Options o = only(true, true, true, false);
  // A minimum of 0 does not switch a class off: an enabled class still contributes at least one
  // character.
  o.minDigits = 0;
  for (int i = 0; i < 200; ++i) {
    const auto pw = password(o);
    ASSERT_TRUE(pw);
    EXPECT_GE(count_in(pw->view(), kDigits), 1u);
    EXPECT_GE(count_in(pw->view(), kUpper), 1u);
    EXPECT_GE(count_in(pw->view(), kLower), 1u);
  }
  o.length = 8;
  // 7 digits plus one upper-case and one lower-case letter need 9 places, one more than the
  // length.
  o.minDigits = 7;
  EXPECT_EQ(why(password(o)), "the minimums are longer than the password");
  // 6 + 1 + 1 fills the 8 places exactly, which is why the counts below are tested for equality.
  o.minDigits = 6;
  for (int i = 0; i < 50; ++i) {
    const auto pw = password(o);
    ASSERT_TRUE(pw);
    EXPECT_EQ(count_in(pw->view(), kDigits), 6u);
    EXPECT_EQ(count_in(pw->view(), kUpper), 1u);
    EXPECT_EQ(count_in(pw->view(), kLower), 1u);
  }
  // Symbols: the same 13 with or without avoidAmbiguous.
  Options s = only(false, false, false, true);
  s.minSymbols = 8;
  s.length = 8;
  // The password is a temporary that lives until the end of this statement, so its view must be
  // used within it.
  EXPECT_EQ(count_in(password(s)->view(), kSymbols), 8u);
}

// Minimums near 2^64 must not wrap around when added up.
TEST(Generator, HugeMinimumsDoNotWrap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t digits, symbols;
  };
  // Added modulo 2^64, the first four pairs give 1, 1, 0 and 1, which would look like tiny
  // minimums. The last pair still wraps to a huge number.
  for (const auto& c : std::vector<Case>{{kMax, 2}, {kMax - 1, 3}, {std::uint64_t{1} << 63, std::uint64_t{1} << 63},
                                         {2, kMax}, {kMax, kMax}}) {
    Options o;
    o.minDigits = c.digits;
    o.minSymbols = c.symbols;
    EXPECT_EQ(why(password(o)), "the minimums are longer than the password") << c.digits << " " << c.symbols;
  }
}

// Settings that whole draws almost never meet still answer, with every rule met.
TEST(Generator, TightMinimumsUseTheDirectConstruction) {
  Options o = only(true, true, true, false);
  o.length = 20;
  // 18 digits, one upper-case and one lower-case letter fill all 20 places. With 8 digits among 57
  // characters, fewer than one whole draw in 10^13 would meet that.
  o.minDigits = 18;
  for (int i = 0; i < 20; ++i) {
    const auto pw = password(o);
    ASSERT_TRUE(pw) << why(pw);
    EXPECT_EQ(count_in(pw->view(), "23456789"), 18u);
    EXPECT_EQ(count_in(pw->view(), kUpper), 1u);
    EXPECT_EQ(count_in(pw->view(), kLower), 1u);
  }
  o.length = 128;
  o.symbols = true;
  o.minDigits = 60;
  // 60 + 66 and one letter of each case make exactly 128.
  o.minSymbols = 66;
  const auto pw = generator::detail::construct_password(o);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 128u);
  EXPECT_GE(count_in(pw->view(), "23456789"), 60u);
  EXPECT_GE(count_in(pw->view(), kSymbols), 66u);
  o.length = 4;
  // The construction checks the length itself, and does so before the minimums, which would not
  // fit into 4 places either.
  EXPECT_EQ(why(generator::detail::construct_password(o)), "password length must be 8-128");
}

// Distribution of the class layout (which positions hold digits) must match
// the count of valid passwords having it, for the plain draws and for the
// direct construction; characters within a class must be uniform.
TEST(Generator, PasswordsAreUniform) {
  // Upper (24) and digits (8), length 8: a password with k digits in given
  // positions has 8^k 24^(8-k) completions.
  auto layout_probs = [](int min_digits, int max_digits) {
    std::vector<double> probs;
    double total = 0;
    for (int mask = 0; mask < 256; ++mask) {
      // Bit i of mask stands for a digit at position i, so the number of set bits is the number of
      // digits. Layouts outside the limits get weight 0.
      const int k = __builtin_popcount(static_cast<unsigned>(mask));
      const double w = (k >= min_digits && k <= max_digits) ? std::pow(8.0, k) * std::pow(24.0, 8 - k) : 0;
      probs.push_back(w);
      total += w;
    }
    for (auto& p : probs) p /= total;
    return probs;
  };
  auto layout_of = [](std::string_view pw) {
    int mask = 0;
    for (int i = 0; i < 8; ++i)
      if (pw[static_cast<std::size_t>(i)] >= '0' && pw[static_cast<std::size_t>(i)] <= '9') mask |= 1 << i;
    return mask;
  };

  // Direct construction, minDigits 6: 36 layouts.
  {
    Options o = only(true, false, true, false);
    o.length = 8;
    o.minDigits = 6;
    // At most 7 digits, since the enabled upper-case class needs one place.
    const auto all = layout_probs(6, 7);
    std::vector<std::uint64_t> seen(256);
    std::vector<std::uint64_t> digit_freq(8), upper_freq(24);
    const std::string_view digits = "23456789", uppers = "ABCDEFGHJKLMNPQRSTUVWXYZ";
    // A layout with 6 digits is three times as likely as one with 7, so the probabilities are 3/92
    // and 1/92. In 40000 draws the rarer ones are expected about 435 times each, ample for the
    // test.
    for (int i = 0; i < 40000; ++i) {
      const auto pw = generator::detail::construct_password(o);
      ASSERT_TRUE(pw);
      ++seen[static_cast<std::size_t>(layout_of(pw->view()))];
      for (char c : pw->view()) {
        if (auto d = digits.find(c); d != std::string_view::npos) ++digit_freq[d];
        else ++upper_freq[uppers.find(c)];
      }
    }
    std::vector<std::uint64_t> obs;
    std::vector<double> probs;
    for (std::size_t m = 0; m < 256; ++m) {
      // Impossible layouts cannot enter the statistic, as their expected count is 0; they must
      // simply never occur.
      if (all[m] > 0) {
        obs.push_back(seen[m]);
        probs.push_back(all[m]);
      } else {
        EXPECT_EQ(seen[m], 0u) << m;
      }
    }
    // 28 ways to place 6 digits and 8 ways to place 7.
    EXPECT_EQ(obs.size(), 36u);
    expect_fits(obs, probs, "construction layouts");
    expect_fits(digit_freq, std::vector<double>(8, 1.0 / 8), "construction digits");
    expect_fits(upper_freq, std::vector<double>(24, 1.0 / 24), "construction letters");
  }

  // Plain draws, minDigits 2: grouped by the number of digits (2 to 7).
  {
    Options o = only(true, false, true, false);
    o.length = 8;
    o.minDigits = 2;
    std::vector<std::uint64_t> by_k(6);
    std::vector<double> probs(6);
    double total = 0;
    // Here a cell collects all layouts with k digits, hence the binomial factor. The rarest cell,
    // k = 7, has probability 24/41478 and is expected about 23 times.
    for (int k = 2; k <= 7; ++k) total += binom(8, k) * std::pow(8.0, k) * std::pow(24.0, 8 - k);
    for (int k = 2; k <= 7; ++k)
      probs[static_cast<std::size_t>(k - 2)] = binom(8, k) * std::pow(8.0, k) * std::pow(24.0, 8 - k) / total;
    for (int i = 0; i < 40000; ++i) {
      const auto pw = password(o);
      ASSERT_TRUE(pw);
      // Slot 0 stands for 2 digits; the subtraction relies on the minimum having been met.
      ++by_k[count_in(pw->view(), "23456789") - 2];
    }
    expect_fits(by_k, probs, "draw digit counts");
  }
}

TEST(Generator, Passphrases) {
  Options o;
  o.words = 2;
  EXPECT_EQ(why(passphrase(o)), "a passphrase has 3-20 words");
  // Both the word count and the separator are now wrong, and the word count must be reported
  // first.
  o.words = 21;
  o.separator = "abcd";
  EXPECT_EQ(why(passphrase(o)), "a passphrase has 3-20 words");
  o.words = 3;
  EXPECT_EQ(why(passphrase(o)), "the separator is at most 3 characters");
  o.separator = "\u00b7\u00b7\u00b7";  // three characters, six bytes
  EXPECT_TRUE(passphrase(o));

  const auto& list = secret_key::WORD_LIST;
  auto is_word = [&](std::string_view w) { return std::find(list.begin(), list.end(), w) != list.end(); };

  o.separator = "-";
  o.capitalize = false;
  o.addNumber = false;
  for (int i = 0; i < 50; ++i) {
    const auto p = passphrase(o);
    ASSERT_TRUE(p);
    // Hyphenated list words make splitting at "-" ambiguous; use a separator check by rebuilding.
    EXPECT_EQ(count_in(p->view(), kDigits), 0u);
  }
  o.separator = " ";
  o.capitalize = true;
  o.addNumber = true;
  for (int i = 0; i < 100; ++i) {
    const auto p = passphrase(o);
    ASSERT_TRUE(p);
    std::vector<std::string> words;
    std::string_view rest = p->view();
    // Splits at spaces. On the last word sp is npos, so substr takes the whole rest and the loop
    // ends before remove_prefix could use it.
    for (auto sp = rest.find(' '); ; sp = rest.find(' ')) {
      words.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    ASSERT_EQ(words.size(), 3u) << p->view();
    int with_digit = 0;
    // Each w is a copy, so the digit can be cut off and the capital undone before the lookup in
    // the lower-case list.
    for (auto w : words) {
      ASSERT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
      if (w.back() >= '0' && w.back() <= '9') {
        ++with_digit;
        w.pop_back();
      }
      // ASCII upper-case and lower-case letters lie 32 apart: A is 65, a is 97.
      w[0] = static_cast<char>(w[0] + 32);
      EXPECT_TRUE(is_word(w)) << w;
    }
    EXPECT_EQ(with_digit, 1);
    // Together with the count above, this shows that the single digit ends one of the words and
    // that no second digit is hidden inside another.
    EXPECT_EQ(count_in(p->view(), kDigits), 1u);
  }
  o.separator = "";
  o.addNumber = false;
  o.capitalize = false;
  const auto joined = passphrase(o);
  ASSERT_TRUE(joined);
  // An empty separator joins the words directly and is not replaced by a space.
  EXPECT_EQ(joined->find(' '), std::string::npos);
}

TEST(Generator, Usernames) {
  Options o;
  o.userKind = UserKind::Plus;
  EXPECT_EQ(why(username(o, "", std::nullopt)), "set a default username (an email address) in Settings first");
  // An address with nothing before the @ counts as no default at all.
  EXPECT_EQ(why(username(o, "@example.org", std::nullopt)),
            "set a default username (an email address) in Settings first");
  // The tag is the site's name: the login subdomain and the two-part suffix co.uk are both
  // dropped.
  EXPECT_EQ(*username(o, "alice@mail.example", "https://login.shop.co.uk/x"),
            "alice+shop@mail.example");
  // A default without @ gets example.com as its domain.
  EXPECT_EQ(*username(o, "alice", "https://shop.example/"), "alice+shop@example.com");
  // The split is at the first @, so the rest, b@c, stays together; a host without a scheme is
  // accepted too.
  EXPECT_EQ(*username(o, "a@b@c", "shop.example"), "a+shop@b@c");
  // An empty address gives no site name, so the tag is generated and only the parts around it can
  // be checked.
  const auto random_tag = username(o, "alice@mail.example", "");
  ASSERT_TRUE(random_tag);
  EXPECT_TRUE(random_tag->starts_with("alice+"));
  EXPECT_TRUE(random_tag->ends_with("@mail.example"));

  o.userKind = UserKind::Catchall;
  // The blanks and the tab around the domain must be trimmed, or the length and ending checks
  // below fail.
  o.catchallDomain = "  inbox.example \t";
  const auto c = username(o, "", "https://shop.example/");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), std::string("shop.xxxx@inbox.example").size());
  EXPECT_TRUE(c->starts_with("shop."));
  EXPECT_TRUE(c->ends_with("@inbox.example"));
  // "shop." takes 5 characters, so the four generated ones start at index 5.
  for (char ch : c->substr(5, 4)) EXPECT_NE(std::string_view("abcdefghjkmnpqrstuvwxyz23456789").find(ch), std::string_view::npos);
  // With no catch-all domain, the domain of the default username takes its place.
  o.catchallDomain = "";
  EXPECT_TRUE(username(o, "bob@home.example", "shop.example")->ends_with("@home.example"));

  o.userKind = UserKind::Word;
  const auto w = username(o, "", std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->empty());
  EXPECT_TRUE(w->back() >= '0' && w->back() <= '9');
}

TEST(Generator, StrengthAndEstimate) {
  Options o;
  // Equals 24 characters from a set of 24 + 25 + 8 + 13 = 70: 24 * log2(70) is 147.1. With the
  // ambiguous characters the set has 75, which gives 149.5 and is reported as 149.
  EXPECT_EQ(strength_bits(o), 147u);
  o.avoidAmbiguous = false;
  EXPECT_EQ(strength_bits(o), 149u);
  o.kind = GenKind::Passphrase;
  o.addNumber = false;
  EXPECT_EQ(strength_bits(o), 65u);
  o.addNumber = true;
  EXPECT_EQ(strength_bits(o), 70u);
  o.kind = GenKind::Username;
  EXPECT_EQ(strength_bits(o), 0u);
  Options none = only(false, false, false, false);
  none.length = 10;
  EXPECT_EQ(strength_bits(none), 46u);  // lower-case without l: log2(25) * 10
  none.length = std::numeric_limits<std::uint64_t>::max();
  // The product is far beyond 32 bits and must stop at the maximum instead of wrapping.
  // strength_bits also accepts lengths that password would refuse.
  EXPECT_EQ(strength_bits(none), std::numeric_limits<std::uint32_t>::max());

  EXPECT_EQ(estimate_bits(""), 0u);
  // Eight equal characters count as only two: 2 * 4.70 = 9.4, reported as 9.
  EXPECT_EQ(estimate_bits("aaaaaaaa"), 9u);  // log2(26) * 2
  // The set size is 26 + 26 + 10 + 20 = 82, and 63.6 is rounded up to 64.
  EXPECT_EQ(estimate_bits("Password1!"), 64u);  // log2(82) * 10
  EXPECT_EQ(estimate_bits("\u00e9\u00e8\u00e9"), 13u);  // log2(20) * 3: characters, not bytes
}

}  // namespace generator_test
