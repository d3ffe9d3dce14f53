/*
 * Turns the text of a TOTP secret or an otpauth link into settings, and computes the code for a
 * given second from them. The text is trimmed first; with the link prefix its query parameters are
 * read one by one, otherwise the whole text is read as base32 and digits, period and algorithm
 * keep the defaults of the type. Bad input comes back as an error value, while computing a code
 * with settings out of range aborts the process, so settings made elsewhere must be checked before
 * that call.
 */
#include "vault_core/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tools_text.hpp"

namespace vault_core::totp {

namespace tt = tools_text;

namespace {

constexpr std::string_view kNotBase32 = "the TOTP secret is not valid base32";

// RFC 4648 base32 without padding; blanks, "-" and "=" anywhere are dropped
// and letters of either case read alike. None when it is not base32.
std::optional<SecureBytes> decode_base32(std::string_view text) {
  // The kept characters are collected before decoding because the length check below counts them
  // without blanks, "-" and "=".
  SecureString chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = tt::next(text, i);
    if (tt::is_white_space(c) || c == U'-' || c == U'=') continue;
    // The cast to char below needs an ASCII value. Invalid UTF-8 also stops here, since it reads
    // as U+FFFD.
    if (c >= 0x80) return std::nullopt;
    chars.push_back(tt::ascii_upper(static_cast<char>(c)));
  }
  // Whole bytes leave fewer than five spare bits in the last group. Tails of 1, 3 and 6 characters
  // hold 5, 15 and 30 bits, which leaves 5, 7 and 6 over, so no byte string encodes to such a
  // length.
  const std::size_t tail = chars.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  SecureBytes out;
  out.reserve(chars.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : chars) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      buffer = 0;
      return std::nullopt;
    }
    // At most 7 bits wait here before the shift, so 12 are in use after it and the mask drops only
    // bits already written. "MZ" is 12 and 25: 12 * 32 + 25 = 409 with 10 bits, and 409 >> 2 gives
    // the byte 102 with 2 bits kept.
    buffer = ((buffer << 5) | v) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  buffer = 0;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%" and two hex digits a byte; the bytes
// are then read as UTF-8 with invalid sequences replaced by U+FFFD.
SecureString form_decode(std::string_view value) {
  SecureString bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      // A "%" that two hex digits do not follow is kept as a plain character instead of failing
      // the whole value.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  SecureString out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t at = i;
    // A real U+FFFD in the input takes this branch too and comes out as the same three bytes.
    if (tt::next(bytes.view(), i) == 0xFFFD) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.view().substr(at, i - at));
    }
  }
  return out;
}

// An unsigned decimal number with one optional leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // form_decode has already turned a raw "+" into a blank, so in a link this sign can only come
  // from "%2B".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests for overflow before it can happen. With 32 bits and a value of 429496729, the digit 5
    // gives a limit of 429496729 and passes, while 6 gives 429496728 and is refused.
    if (value > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

Result<Totp> parse_link(std::string_view link) {
  Totp t;
  bool have_secret = false;
  const std::size_t q = link.find('?', 15);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : link.substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    const std::string name = tt::lower(param.substr(0, eq));
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
    // Unknown names are skipped. When a name comes twice the later value replaces the earlier one,
    // but a malformed value fails at once even if a good one follows.
    if (name == "secret") {
      const SecureString value = form_decode(raw);
      auto secret = decode_base32(value.view());
      if (!secret) return error::fail(Error::invalid(std::string(kNotBase32)));
      t.secret = std::move(*secret);
      have_secret = true;
    } else if (name == "digits") {
      const auto v = parse_unsigned<std::uint32_t>(form_decode(raw).view());
      if (!v) return error::fail(Error::invalid("TOTP digits"));
      t.digits = *v;
    } else if (name == "period") {
      const auto v = parse_unsigned<std::uint64_t>(form_decode(raw).view());
      if (!v) return error::fail(Error::invalid("TOTP period"));
      t.period = *v;
    } else if (name == "algorithm") {
      const std::string v = [&] {
        std::string s(form_decode(raw).view());
        for (char& c : s) c = tt::ascii_upper(c);
        return s;
      }();
      if (v == "SHA1") {
        t.algorithm = Algorithm::SHA1;
      } else if (v == "SHA256") {
        t.algorithm = Algorithm::SHA256;
      } else if (v == "SHA512") {
        t.algorithm = Algorithm::SHA512;
      } else {
        return error::fail(Error::invalid("unsupported TOTP algorithm"));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!have_secret || t.secret.empty()) return error::fail(Error::invalid("the otpauth link has no secret"));
  if (t.digits < 6 || t.digits > 8 || t.period < 1 || t.period > 300)
    return error::fail(Error::invalid("TOTP parameters out of range"));
  return t;
}

}  // namespace

Result<Totp> Totp::parse(std::string_view text) {
  const std::string_view s = tt::trim(text);
  // Another otpauth type does not match and falls through to base32, where the ":" makes it fail.
  if (s.size() >= 15 && (s.starts_with("otpauth://totp/") || s.starts_with("otpauth://TOTP/")))
    return parse_link(s);
  auto secret = decode_base32(s);
  if (!secret) return error::fail(Error::invalid(std::string(kNotBase32)));
  if (secret->empty()) return error::fail(Error::invalid("empty TOTP secret"));
  Totp t;
  t.secret = std::move(*secret);
  return t;
}

std::pair<std::string, std::uint64_t> Totp::code_at(std::uint64_t unix_seconds) const {
  // Ten to the power of 9 still fits the 32-bit modulus below, ten to the power of 10 does not; a
  // period of 0 would divide by zero.
  if (period == 0 || digits > 9) {
    std::fputs("assertion failed: TOTP setting out of range\n", stderr);
    std::abort();
  }
  const std::uint64_t counter = unix_seconds / period;
  std::array<std::uint8_t, 8> message{};
  // The counter is hashed as eight bytes with the highest first, whatever the byte order of the
  // machine.
  for (int i = 0; i < 8; ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  const EVP_MD* md = algorithm == Algorithm::SHA256   ? EVP_sha256()
                     : algorithm == Algorithm::SHA512 ? EVP_sha512()
                                                      : EVP_sha1();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), message.data(), message.size(),
            mac.data(), &mac_len)) {
    std::fputs("HMAC failed\n", stderr);
    std::abort();
  }
  // The low four bits of the last byte choose where to read. The highest offset is 15 and four
  // bytes are taken, up to index 18, which is inside even the 20 bytes of SHA-1.
  const std::size_t offset = mac[mac_len - 1] & 0x0F;
  // Clearing the top bit leaves a 31-bit number, so signed and unsigned readings of it agree.
  const std::uint32_t number = ((std::uint32_t{mac[offset]} & 0x7F) << 24) |
                               (std::uint32_t{mac[offset + 1]} << 16) |
                               (std::uint32_t{mac[offset + 2]} << 8) | std::uint32_t{mac[offset + 3]};
  wipe(mac.data(), mac.size());
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(number % modulus);
  // The code keeps its leading zeros: 4219 with six digits becomes "004219".
  if (code.size() < digits) code.insert(0, digits - code.size(), '0');
  // The second value is the number of seconds the code still holds, from 1 up to the period. At
  // second 59 with a period of 30 it is 30 - 29 = 1.
  return {std::move(code), period - unix_seconds % period};
}

}  // namespace vault_core::totp
