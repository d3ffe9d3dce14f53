/*
 * Makes passwords, passphrases and usernames from the random source, and rates strength in bits. A
 * password request is first checked and turned into a pool of character classes; whole random
 * draws are then tried, and if none meets the minimums, an exact counting method builds one with
 * the same distribution. Failures of the random source travel back as error results, while failed
 * big-number work and broken internal invariants abort the process. The strength figures repeat
 * the alphabet sizes as plain numbers, so the two have to change together.
 */
#include "vault_core/generator.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "tools_text.hpp"
#include "vault_core/random.hpp"
#include "vault_core/urls.hpp"
#include "vault_core/word_list.hpp"

namespace vault_core::generator {

namespace tt = tools_text;
using secret_key::WORD_LIST;

namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kUpperClear = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLowerClear = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsClear = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*-_=+?";
constexpr std::string_view kTagAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// For states that no caller could handle, such as a failed allocation or a count that contradicts
// the arithmetic. Bad options and random source failures are returned as errors instead.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// One character set in use and the least number of its characters.
struct CharClass {
  std::string_view chars;
  std::uint64_t min;
};

// The classes share no characters, so a uniform index into the joined string is a uniform
// character, and each character counts towards one minimum only. An alphabet that overlapped
// another would break both the draws and the counting in construct_uniform.
struct Pool {
  std::vector<CharClass> classes;  // upper, lower, digits, symbols (those in use)
  std::string chars;               // all of them joined in that order
};

// With no class chosen, lowercase is used, so the pool is never empty. The caller works out fd and
// fs; upper and lower have a fixed minimum of 1. checked_pool and strength_bits repeat the
// lowercase rule and must agree with it.
Pool build_pool(const Options& o, std::uint64_t fd, std::uint64_t fs) {
  const bool any = o.upper || o.lower || o.digits || o.symbols;
  Pool p;
  if (o.upper) p.classes.push_back({o.avoidAmbiguous ? kUpperClear : kUpper, 1});
  if (o.lower || !any) p.classes.push_back({o.avoidAmbiguous ? kLowerClear : kLower, 1});
  if (o.digits) p.classes.push_back({o.avoidAmbiguous ? kDigitsClear : kDigits, fd});
  if (o.symbols) p.classes.push_back({kSymbols, fs});
  for (const auto& c : p.classes) p.chars.append(c.chars);
  return p;
}

bool meets_rules(const Pool& pool, const SecureString& pw) {
  for (const auto& c : pool.classes) {
    const auto n = static_cast<std::uint64_t>(std::count_if(
        pw.begin(), pw.end(), [&](char ch) { return c.chars.find(ch) != std::string_view::npos; }));
    if (n < c.min) return false;
  }
  return true;
}

// --- Direct construction: every valid password equally likely. ---------
//
// W[i][r] counts the strings of length r over classes i.. that meet their
// minimums (each string of classes i.. is a choice of positions and
// characters for class i and a valid string of the rest). The counts of the
// classes are drawn one after the other in proportion to how many valid
// passwords have them, then the class labels are shuffled and each position
// gets a uniform character of its class.

struct BnFree {
  // BN_clear_free zeroes the number before releasing it, because the drawn values determine how
  // the password is made up.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() {
  Bn b(BN_new());
  if (!b) fatal("out of memory");
  return b;
}

Bn bn_copy(const BIGNUM* a) {
  Bn b(BN_dup(a));
  if (!b) fatal("out of memory");
  return b;
}

// A uniform number in [0, bound) from the entropy source; bound > 0.
Result<Bn> uniform_below(const BIGNUM* bound) {
  // Draws just enough bytes for the bit length of the bound, masks the spare high bits and redraws
  // anything too large. Taking a remainder instead would favour small values. For a bound of 300
  // there are 9 bits, so 2 bytes with the first masked to 1 bit: values 0-511, of which 0-299 are
  // kept. The bound has its top bit set, so at least half of the draws succeed. A bound of zero
  // would loop forever.
  const int bits = BN_num_bits(bound);
  const std::size_t len = static_cast<std::size_t>((bits + 7) / 8);
  SecureBytes buf(len);
  Bn x = bn_new();
  for (;;) {
    if (auto r = random::fill(buf); !r) return error::fail(r.error());
    if (bits % 8) buf[0] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
    if (!BN_bin2bn(buf.data(), static_cast<int>(len), x.get())) fatal("bignum");
    if (BN_cmp(x.get(), bound) < 0) return x;
  }
}

// Three tables are filled first, then the class counts, the order of the classes and the
// characters are drawn. Small example: lowercase and digits, each with minimum 1, at length 2.
// W[1][1] is 10 and W[1][0] is 0, so W[0][2] = 2 * 26 * 10 = 520, which is exactly the number of
// two-character strings with one letter and one digit.
Result<SecureString> construct_uniform(const Pool& pool, std::uint64_t length) {
  const std::size_t n = pool.classes.size();
  const std::size_t len = static_cast<std::size_t>(length);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) fatal("out of memory");

  // binom[r][k] and pow[i][k] = |class i|^k.
  std::vector<std::vector<Bn>> binom(len + 1);
  for (std::size_t r = 0; r <= len; ++r) {
    for (std::size_t k = 0; k <= r; ++k) {
      Bn v = bn_new();
      // Pascal's triangle. The edges are tested first, so row r - 1 is read only for r of 2 or
      // more, where both entries exist.
      if (k == 0 || k == r) {
        BN_one(v.get());
      } else if (!BN_add(v.get(), binom[r - 1][k - 1].get(), binom[r - 1][k].get())) {
        fatal("bignum");
      }
      binom[r].push_back(std::move(v));
    }
  }
  std::vector<std::vector<Bn>> pow(n);
  for (std::size_t i = 0; i < n; ++i) {
    Bn size = bn_new();
    BN_set_word(size.get(), pool.classes[i].chars.size());
    for (std::size_t k = 0; k <= len; ++k) {
      Bn v = bn_new();
      if (k == 0) {
        BN_one(v.get());
      } else if (!BN_mul(v.get(), pow[i][k - 1].get(), size.get(), ctx.get())) {
        fatal("bignum");
      }
      pow[i].push_back(std::move(v));
    }
  }
  // W[i][r], with W[n][0] = 1 and W[n][r > 0] = 0.
  std::vector<std::vector<Bn>> w(n + 1);
  for (std::size_t r = 0; r <= len; ++r) {
    Bn v = bn_new();
    BN_set_word(v.get(), r == 0 ? 1 : 0);
    w[n].push_back(std::move(v));
  }
  // term(i, r, k) = C(r, k) * |class i|^k * W[i+1][r-k]
  auto term = [&](std::size_t i, std::size_t r, std::size_t k) {
    Bn t = bn_new();
    if (!BN_mul(t.get(), binom[r][k].get(), pow[i][k].get(), ctx.get()) ||
        !BN_mul(t.get(), t.get(), w[i + 1][r - k].get(), ctx.get()))
      fatal("bignum");
    return t;
  };
  // Runs from the last class to the first because term(i, ...) reads row i + 1, which must be
  // complete. Where r is below the class minimum the inner loop does not run and the count stays
  // 0.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t r = 0; r <= len; ++r) {
      Bn sum = bn_new();
      BN_zero(sum.get());
      for (std::size_t k = static_cast<std::size_t>(pool.classes[i].min); k <= r; ++k)
        if (!BN_add(sum.get(), sum.get(), term(i, r, k).get())) fatal("bignum");
      w[i].push_back(std::move(sum));
    }
  }
  // The count is zero only when the minimums add up to more than the length, which checked_pool
  // has already refused. Going on with zero would give uniform_below a bound it can never draw
  // under.
  if (BN_is_zero(w[0][len].get())) fatal("no password meets the rules");

  // Counts per class.
  std::vector<std::size_t> counts(n);
  std::size_t left = len;
  for (std::size_t i = 0; i < n; ++i) {
    // The bound is above zero for later classes too: the count picked for the class before had a
    // non-zero term, and W[i+1][left] is a factor of that term.
    auto x = uniform_below(w[i][left].get());
    if (!x) return error::fail(x.error());
    Bn rest = bn_copy(x->get());
    std::size_t k = static_cast<std::size_t>(pool.classes[i].min);
    // Treats the drawn number as a position along the terms laid end to end. With terms 520 and
    // 676, a draw of 600 passes the first, leaves 80 and selects the second. The draw is below the
    // sum of the terms, so the walk stops before k passes left.
    for (;; ++k) {
      if (k > left) fatal("bignum walk");
      Bn t = term(i, left, k);
      if (BN_cmp(rest.get(), t.get()) < 0) break;
      if (!BN_sub(rest.get(), rest.get(), t.get())) fatal("bignum");
    }
    counts[i] = k;
    // After the last class left is 0, because W[n][r] is 0 for any remainder. The counts therefore
    // add up to len, and labels gets one entry per position.
    left -= k;
  }

  // Class labels in a uniformly random order, then uniform characters.
  std::vector<std::uint8_t> labels;
  for (std::size_t i = 0; i < n; ++i) labels.insert(labels.end(), counts[i], static_cast<std::uint8_t>(i));
  // Fisher-Yates shuffle: each step swaps the last unsettled label with one at or before it,
  // itself included. Leaving itself out would make some orders impossible.
  for (std::size_t i = labels.size(); i > 1; --i) {
    auto j = random::below(static_cast<std::uint32_t>(i));
    if (!j) return error::fail(j.error());
    std::swap(labels[i - 1], labels[*j]);
  }
  SecureString out(len, '\0');
  for (std::size_t p = 0; p < len; ++p) {
    const std::string_view chars = pool.classes[labels[p]].chars;
    auto idx = random::below(static_cast<std::uint32_t>(chars.size()));
    if (!idx) {
      wipe(out.data(), out.size());
      return error::fail(idx.error());
    }
    out[p] = chars[*idx];
  }
  wipe(labels.data(), labels.size());
  return out;
}

std::uint32_t round_bits(double bits) {
  const double r = std::round(bits);
  // Written as a negated comparison so that NaN gives 0 too, as does the negative infinity that
  // log2(0) yields. Converting a double outside the range of the integer type is undefined, hence
  // the cap below.
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

Result<std::string_view> random_word() {
  auto i = random::below(static_cast<std::uint32_t>(WORD_LIST.size()));
  if (!i) return error::fail(i.error());
  return WORD_LIST[*i];
}

}  // namespace

namespace {

Result<Pool> checked_pool(const Options& o) {
  if (o.length < 8 || o.length > 128) return error::fail(Error::invalid("password length must be 8-128"));
  // A class in use needs at least one character even if its minimum was given as 0; a class not in
  // use ignores its minimum.
  const std::uint64_t fd = o.digits ? std::max<std::uint64_t>(o.minDigits, 1) : 0;
  const std::uint64_t fs = o.symbols ? std::max<std::uint64_t>(o.minSymbols, 1) : 0;
  // Each minimum is checked against the length before any sum, so that huge
  // values cannot wrap around and pass.
  const bool lower_in_use = o.lower || !(o.upper || o.digits || o.symbols);
  if (fd > o.length || fs > o.length ||
      fd + fs + (o.upper ? 1 : 0) + (lower_in_use ? 1 : 0) > o.length)
    return error::fail(Error::invalid("the minimums are longer than the password"));
  return build_pool(o, fd, fs);
}

}  // namespace

Result<SecureString> password(const Options& o) {
  auto checked = checked_pool(o);
  if (!checked) return error::fail(checked.error());
  const Pool& pool = *checked;
  const std::size_t len = static_cast<std::size_t>(o.length);
  SecureString pw(len, '\0');
  // Accepting or discarding a draw as a whole keeps all valid passwords equally likely. Patching a
  // missing digit into a failed draw would not. The number of tries is capped because strict
  // minimums, such as 100 digits in 128 characters, almost never come up by chance.
  for (int attempt = 0; attempt < kMaxPasswordDraws; ++attempt) {
    for (std::size_t i = 0; i < len; ++i) {
      auto idx = random::below(static_cast<std::uint32_t>(pool.chars.size()));
      if (!idx) {
        wipe(pw.data(), pw.size());
        return error::fail(idx.error());
      }
      pw[i] = pool.chars[*idx];
    }
    if (meets_rules(pool, pw)) return pw;
    wipe(pw.data(), pw.size());
  }
  // Settings whose rules a whole draw rarely meets.
  return construct_uniform(pool, o.length);
}

namespace detail {

// Takes the counting route directly, without the random draws that password tries first, under the
// same option checks.
Result<SecureString> construct_password(const Options& o) {
  auto pool = checked_pool(o);
  if (!pool) return error::fail(pool.error());
  return construct_uniform(*pool, o.length);
}

}  // namespace detail

Result<SecureString> passphrase(const Options& o) {
  if (o.words < 3 || o.words > 20) return error::fail(Error::invalid("a passphrase has 3-20 words"));
  if (tt::count_chars(o.separator) > 3)
    return error::fail(Error::invalid("the separator is at most 3 characters"));
  std::vector<SecureString> words;
  // Words are drawn independently and may repeat, so each one adds the same number of bits to the
  // strength.
  for (std::uint64_t i = 0; i < o.words; ++i) {
    auto w = random_word();
    if (!w) return error::fail(w.error());
    SecureString word(*w);
    if (o.capitalize && !word.empty()) word[0] = tt::ascii_upper(word[0]);
    words.push_back(std::move(word));
  }
  if (o.addNumber) {
    // The digit goes on the end of a random word, giving 10 * words outcomes, the same count
    // strength_bits adds.
    auto pos = random::below(static_cast<std::uint32_t>(o.words));
    if (!pos) return error::fail(pos.error());
    auto digit = random::below(10);
    if (!digit) return error::fail(digit.error());
    words[*pos].push_back(static_cast<char>('0' + *digit));
  }
  SecureString out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.append(o.separator);
    out.append(words[i]);
  }
  return out;
}

Result<std::string> username(const Options& o, std::string_view default_username,
                             std::optional<std::string_view> page) {
  const auto at = default_username.find('@');
  const std::string_view local = default_username.substr(0, at);
  const std::string_view domain = at == std::string_view::npos ? kPlaceholderDomain : default_username.substr(at + 1);
  std::string tag;
  if (page) tag = urls::site_name(*page);
  if (tag.empty()) {
    auto w = random_word();
    if (!w) return error::fail(w.error());
    tag = *w;
  }
  switch (o.userKind) {
    case UserKind::Word: {
      auto w1 = random_word();
      if (!w1) return error::fail(w1.error());
      auto w2 = random_word();
      if (!w2) return error::fail(w2.error());
      auto n = random::below(100);
      if (!n) return error::fail(n.error());
      return std::string(*w1) + std::string(*w2) + std::to_string(*n);
    }
    case UserKind::Plus:
      if (local.empty())
        return error::fail(Error::invalid("set a default username (an email address) in Settings first"));
      return std::string(local) + "+" + tag + "@" + std::string(domain);
    case UserKind::Catchall: {
      // A blank catch-all domain falls back to the one taken from the default username.
      const std::string_view own = tt::trim(o.catchallDomain);
      std::string suffix;
      for (int i = 0; i < 4; ++i) {
        auto idx = random::below(static_cast<std::uint32_t>(kTagAlphabet.size()));
        if (!idx) return error::fail(idx.error());
        suffix.push_back(kTagAlphabet[*idx]);
      }
      return tag + "." + suffix + "@" + std::string(own.empty() ? domain : own);
    }
  }
  return error::fail(Error::invalid("unknown username style"));
}

// Takes pool size to the power of length and leaves the minimums out of the sum. Length 20 with
// all four full classes: log2(75) * 20 = 124.6, shown as 125. Four words give 51.7, shown as 52;
// with a number log2(40) is added, which makes 57.
std::uint32_t strength_bits(const Options& o) {
  switch (o.kind) {
    case GenKind::Password: {
      const bool lower_in_use = o.lower || !(o.upper || o.digits || o.symbols);
      const double p = (o.upper ? (o.avoidAmbiguous ? 24 : 26) : 0) +
                       (lower_in_use ? (o.avoidAmbiguous ? 25 : 26) : 0) +
                       (o.digits ? (o.avoidAmbiguous ? 8 : 10) : 0) + (o.symbols ? 13 : 0);
      return round_bits(std::log2(p) * static_cast<double>(o.length));
    }
    case GenKind::Passphrase: {
      const double words = static_cast<double>(o.words);
      // Assumes a list of 7776 words; random_word uses the list's real size, so a list of another
      // length needs this number changed.
      double bits = std::log2(7776.0) * words;
      if (o.addNumber) bits += std::log2(10.0 * words);
      return round_bits(bits);
    }
    case GenKind::Username:
      return 0;
  }
  return 0;
}

std::uint32_t estimate_bits(std::string_view password) {
  std::vector<char32_t> chars = tt::decode(password);
  if (chars.empty()) return 0;
  bool lower = false, upper = false, digit = false, other = false;
  for (const char32_t c : chars) {
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      other = true;
    }
  }
  const double p = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 20 : 0);
  std::sort(chars.begin(), chars.end());
  const auto distinct = static_cast<std::size_t>(std::unique(chars.begin(), chars.end()) - chars.begin());
  // Repetition earns little: length counts only up to twice the number of different characters.
  // "aaaaaaaa" counts as 2 characters, so log2(26) * 2 gives 9 bits. std::unique does not shrink
  // the vector, so size() is still the full length here and in the wipe below.
  const std::size_t n = std::min(chars.size(), 2 * distinct);
  wipe(chars.data(), chars.size() * sizeof(char32_t));
  return round_bits(std::log2(p) * static_cast<double>(n));
}

}  // namespace vault_core::generator
