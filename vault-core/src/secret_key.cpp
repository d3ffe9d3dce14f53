/*
 * Produces and parses the forms in which a user keeps a key: a Secret Key starting with KM1, a
 * recovery code starting with RC1 and a phrase of twelve words. Each form ends in a check derived
 * from the rest, and parsing normalises the typed text before recomputing it. The parsers for code
 * and phrase have three outcomes: the canonical text, an error when the input was evidently meant
 * as that form, or an empty optional when it was not. Word lookups share one list, split from
 * embedded text on first use.
 */
#include "vault_core/secret_key.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "vault_core/canon.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"
#include "vault_core/text_case.hpp"

namespace vault_core::secret_key {

namespace detail {
extern const char kWordListText[];
extern const std::size_t kWordListTextSize;
}  // namespace detail

// ---- word list ----

namespace {

// The views point into the embedded text, which lives as long as the program. The order of
// `recovery` matters, since words are drawn and check words chosen by index.
struct Views {
  std::vector<std::string_view> all;
  std::vector<std::string_view> recovery;
  std::unordered_set<std::string_view> recovery_set;
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const Views& views() {
  static const Views v = [] {
    Views out;
    std::string_view text = word_list_text();
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // A last line without a newline gives npos; the whole rest is then consumed, which also ends
      // the loop.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
      while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
      if (line.empty()) continue;
      out.all.push_back(line);
      // Words with a hyphen stay in the full list but are kept out of recovery phrases.
      if (line.find('-') == std::string_view::npos) out.recovery.push_back(line);
    }
    out.recovery_set.insert(out.recovery.begin(), out.recovery.end());
    return out;
  }();
  return v;
}

}  // namespace

std::string_view word_list_text() { return {detail::kWordListText, detail::kWordListTextSize}; }

std::span<const std::string_view> WordList::words() const {
  return which_ == Which::All ? views().all : views().recovery;
}

bool WordSet::contains(std::string_view word) const { return views().recovery_set.contains(word); }
std::size_t WordSet::size() const { return views().recovery_set.size(); }

// ---- text helpers ----

namespace {

// 32 characters, so each stands for 5 bits. I, L, O and U are left out; key_value reads the first
// three as the digits they resemble.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 26 characters of key and 2 of check.
constexpr std::size_t kKeyChars = 28;
// 28 characters of code and 2 of check.
constexpr std::size_t kCodeChars = 30;
// Used as the bound for drawing a word and as the modulus for the check word, so it must not
// exceed the length of the recovery list. Changing it changes the check word that existing phrases
// need.
constexpr std::uint32_t kRecoveryWordCount = 7772;

// One decoded character: its code point (U+FFFD for a byte that is not
// UTF-8) and how many bytes it took.
struct Char {
  std::int32_t cp;
  std::size_t len;
};

Char next_char(std::string_view s, std::size_t at) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  // A bad byte counts as one character, so loops over the text still move forward. `at` must lie
  // inside the string.
  if (n <= 0) return {0xFFFD, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Unicode White_Space.
bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); at += next_char(s, at).len) ++n;
  return n;
}

// Value of a typed key character, or -1 when it is not one.
int key_value(std::int32_t cp) {
  if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
  if (cp == 'I' || cp == 'L') return 1;
  if (cp == 'O') return 0;
  // Stops at 32 because the array also holds a terminating zero, which a typed NUL would otherwise
  // match.
  for (int v = 0; v < 32; ++v) {
    if (kAlphabet[v] == cp) return v;
  }
  return -1;
}

// Values of every character of `s`, or nothing when one is not a key character.
std::optional<std::vector<int, WipingAllocator<int>>> key_values(std::string_view s) {
  std::vector<int, WipingAllocator<int>> out;
  // A character takes at least one byte, so this is enough and the values are not moved while they
  // are collected.
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const Char c = next_char(s, at);
    const int v = key_value(c.cp);
    if (v < 0) return std::nullopt;
    out.push_back(v);
    at += c.len;
  }
  return out;
}

// The top 10 bits of SHA-256(label ‖ data).
std::uint32_t check_bits(std::string_view label, ByteView data) {
  const auto d = kdf::sha256({as_bytes(label), data});
  const std::uint32_t h = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                          (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  // Ten bits fill two key characters, so a random wrong text still passes about once in 1024.
  return h >> 22;
}

bool has_prefix(std::string_view s, char a, char b) {
  // Accepts either case for the two letters; `a` and `b` must be given in upper case.
  return s.size() >= 3 && (s[0] == a || s[0] == a + ('a' - 'A')) && (s[1] == b || s[1] == b + ('a' - 'A')) &&
         s[2] == '1';
}

bool is_trimmed(char c) { return c == '"' || c == '(' || c == ')' || c == '.'; }

// The next word of a typed phrase from `at` on, or none at the end.
std::optional<SecureString> phrase_words_next(std::string_view text, std::size_t& at) {
  while (at < text.size()) {
    // One piece: up to the next white space, "," or ";".
    const std::size_t start = at;
    std::size_t end = at;
    while (end < text.size()) {
      const Char c = next_char(text, end);
      if (is_white_space(c.cp) || c.cp == ',' || c.cp == ';') break;
      end += c.len;
    }
    // Steps over the separator by its own length, since Unicode white space can take several
    // bytes.
    at = end < text.size() ? end + next_char(text, end).len : end;
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && is_trimmed(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_trimmed(piece.back())) piece.remove_suffix(1);
    SecureString word;
    text_case::append_lower(word, piece);
    // Also true for an empty word. Numbering is skipped this way: "3." is trimmed to "3" and
    // dropped.
    const bool digits_only = word.view().find_first_not_of("0123456789") == std::string_view::npos;
    if (!word.empty() && !digits_only) return word;
  }
  return std::nullopt;
}

// Single spaces between words give one canonical spelling, which matters because phrase_secret_key
// derives the key from the exact text.
SecureString join_words(std::span<const std::string_view> words) {
  SecureString out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace

SecureString strip_separators(std::string_view text) {
  SecureString out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Char c = next_char(text, at);
    // Bytes that are not UTF-8 are kept, so that key_values later rejects them instead of their
    // vanishing from the input.
    if (!is_white_space(c.cp) && c.cp != '-') out.append(text.substr(at, c.len));
    at += c.len;
  }
  return out;
}

std::vector<SecureString> phrase_words(std::string_view text) {
  std::vector<SecureString> words;
  std::size_t at = 0;
  while (auto w = phrase_words_next(text, at)) words.push_back(std::move(*w));
  return words;
}

std::string_view phrase_check_word(std::span<const std::string_view> words) {
  if (words.size() != 11) {
    // A wrong count is an error in the calling code, not in what the user typed, so it ends the
    // process.
    std::fputs("a check word covers 11 words\n", stderr);
    std::abort();
  }
  SecureBytes input(as_bytes(labels::kPhraseCheck));
  for (std::string_view w : words) {
    input.insert(input.end(), w.begin(), w.end());
    // The space marks where a word ends: without it "ab" "c" and "a" "bc" would hash alike. The
    // last word gets one too, and dropping it would change existing check words.
    input.push_back(' ');
  }
  const auto d = kdf::sha256(input.view());
  const std::uint32_t h = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                          (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  return RECOVERY_WORDS[h % kRecoveryWordCount];
}

// ---- Secret Key ----

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { wipe(bytes_.data(), bytes_.size()); }

SecureString SecretKey::display() const {
  // 26 characters of 5 bits: the 128 key bits, then two zero bits.
  SecureString chars;
  chars.reserve(kKeyChars);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes_) {
    acc = (acc << 8) | b;
    bits += 8;
    // A byte can complete one or two characters. Starting with 0xFF, the top five bits give 31,
    // shown as Z, and three bits wait for the next byte. Used bits stay in acc above the waiting
    // ones, and the mask removes them.
    while (bits >= 5) {
      bits -= 5;
      chars.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // 128 bits make 25 full characters with 3 bits left, so the shift by 2 adds the two zero bits
  // that parse insists on.
  chars.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  acc = 0;
  const std::uint32_t check = check_bits(labels::kSkCheck, bytes_);
  // High half first: a check of 1000 becomes 31 and 8, written Z8, and parse rebuilds it as 31 *
  // 32 + 8.
  chars.push_back(kAlphabet[check >> 5]);
  chars.push_back(kAlphabet[check & 31]);

  SecureString out("KM1");
  for (std::size_t i = 0; i < kKeyChars; i += 4) {
    out.push_back('-');
    out.append(chars.view().substr(i, 4));
  }
  return out;
}

Result<SecretKey> SecretKey::parse(std::string_view text) {
  const SecureString stripped = strip_separators(text);
  std::string_view t = stripped.view();
  if (has_prefix(t, 'K', 'M')) t.remove_prefix(3);
  // Counts characters rather than bytes, so a stray non-ASCII character is reported as unusable
  // instead of as a wrong length.
  if (char_count(t) != kKeyChars) return error::fail(Error::bad_secret_key("it should be 28 characters after KM1"));
  auto values = key_values(t);
  if (!values) return error::fail(Error::bad_secret_key("it contains a character that is not used in Secret Keys"));
  // These are the two padding bits. Ignoring them would let four different characters in this
  // place stand for the same key.
  if (((*values)[25] & 3) != 0) return error::fail(Error::bad_secret_key("it is not a valid key"));

  std::array<std::uint8_t, kSize> key{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 26; ++i) {
    acc = (acc << 5) | static_cast<std::uint32_t>((*values)[i]);
    bits += 5;
    // At most 7 bits wait before a value is added, so one byte per step is enough. The 26 values
    // hold 130 bits: the last one completes byte 16 and leaves the two padding bits behind.
    if (bits >= 8 && out < kSize) {
      bits -= 8;
      key[out++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  acc = 0;
  const std::uint32_t typed = static_cast<std::uint32_t>((*values)[26] * 32 + (*values)[27]);
  const bool ok = typed == check_bits(labels::kSkCheck, key);
  // Built before the check is acted on, so the local array is wiped on success and failure alike.
  SecretKey result(key);
  wipe(key.data(), key.size());
  if (!ok) return error::fail(Error::bad_secret_key("a character is mistyped (the check failed)"));
  return result;
}

// ---- recovery code ----

Result<std::optional<SecureString>> parse_recovery_code(std::string_view text) {
  const SecureString stripped = strip_separators(text);
  std::string_view t = stripped.view();
  // The prefix shows what the user meant: with it each mismatch below is an error, without it the
  // text is just not a recovery code.
  const bool marked = has_prefix(t, 'R', 'C');
  if (marked) t.remove_prefix(3);
  if (char_count(t) != kCodeChars) {
    if (marked) return error::fail(Error::bad_secret_key("a recovery code has 30 characters after RC1"));
    return std::nullopt;
  }
  auto values = key_values(t);
  if (!values) {
    if (marked) return error::fail(Error::bad_secret_key("the recovery code contains a character it never uses"));
    return std::nullopt;
  }
  SecureString canonical;
  for (int v : *values) canonical.push_back(kAlphabet[v]);
  const std::uint32_t typed = static_cast<std::uint32_t>((*values)[28] * 32 + (*values)[29]);
  // This check covers the canonical characters, not decoded bytes as for a Secret Key. Case and
  // look-alikes must be settled first: a typed "o" is hashed as "0".
  if (typed != check_bits(labels::kRcCheck, as_bytes(canonical.view().substr(0, 28)))) {
    if (marked) {
      return error::fail(Error::bad_secret_key("a character of the recovery code is mistyped (the check failed)"));
    }
    return std::nullopt;
  }
  SecureString out("RC1");
  for (std::size_t i = 0; i < kCodeChars; i += 6) {
    out.push_back('-');
    out.append(canonical.view().substr(i, 6));
  }
  return out;
}

// ---- recovery phrase ----

Result<SecureString> recovery_phrase() {
  // Which words were chosen is the secret: their views are wiped too.
  std::vector<std::string_view, WipingAllocator<std::string_view>> words;
  // Room for all twelve, so the list of chosen words is not moved as it grows.
  words.reserve(12);
  for (int i = 0; i < 11; ++i) {
    auto index = random::below(kRecoveryWordCount);
    if (!index) return error::fail(index.error());
    words.push_back(RECOVERY_WORDS[*index]);
  }
  // The check word is computed while the list still holds 11 words, as phrase_check_word demands.
  // It follows from the others and adds no randomness.
  words.push_back(phrase_check_word(words));
  return join_words(words);
}

Result<std::optional<SecureString>> parse_recovery_phrase(std::string_view text) {
  const std::vector<SecureString> words = phrase_words(text);
  const std::size_t n = words.size();
  std::size_t known = 0;
  // Counted from 1 so it can go straight into the message; 0 means that every word is known.
  std::size_t first_unknown = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (RECOVERY_WORD_SET.contains(words[i].view())) {
      ++known;
    } else if (first_unknown == 0) {
      first_unknown = i + 1;
    }
  }
  // At least 8 words, three quarters of them known: 6 of 8, or 9 of 12. Below that the text is
  // treated as something other than a phrase.
  const bool phrase_like = n > 7 && 4 * known >= 3 * n;
  if (n != 12) {
    if (phrase_like) return error::fail(Error::plain(fmt::format("A recovery phrase has {} words. This has {}.", 12, n)));
    return std::nullopt;
  }
  if (first_unknown != 0) {
    if (phrase_like) {
      return error::fail(
          Error::plain(fmt::format("Word {} is not one of the recovery words. Check its spelling.", first_unknown)));
    }
    return std::nullopt;
  }
  std::vector<std::string_view> views;
  for (const auto& w : words) views.push_back(w.view());
  // Twelve known words are taken for a phrase without further doubt, so a mismatch here is an
  // error and not an empty result.
  if (phrase_check_word(std::span(views).first(11)) != views[11]) {
    return error::fail(Error::plain(
        "The words do not fit together: one is mistyped, or two are in the wrong order. Check them against your "
        "Emergency Kit."));
  }
  return join_words(views);
}

// The phrase must be in the form join_words gives, because another case or spacing leads to a
// different key.
SecretKey phrase_secret_key(std::string_view phrase) {
  const SecureBytes okm = kdf::hkdf_sha256(as_bytes(labels::kPhrase), as_bytes(phrase), as_bytes("secret-key"), 32);
  return SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(okm.data(), SecretKey::kSize));
}

}  // namespace vault_core::secret_key
