/*
 * Reads JSON text, writes it, and converts between text, in-memory Value trees and typed members.
 * TextReader walks its input once with the cursor i_: a caller looks with peek_ws, takes the byte
 * with eat, then calls the method for the rest of the token. A codec's from_text reads a member
 * directly from that cursor, while from_value takes it from a parsed Value. Writer goes the other
 * way, using a stack of open levels to place commas and indentation. Text errors end with a line
 * and column; errors raised from a Value have no position.
 */
#include "vault_core/json.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tools_text.hpp"
#include "vault_core/b64.hpp"

namespace vault_core::json {

// ---------------------------------------------------------------------------
// Texts

std::string format_f64(double d) {
  // NaN is answered first, so its sign is dropped, while infinities and zero keep theirs: negative
  // zero gives "-0.0". Finite results carry a ".0", a fraction or an exponent, so whole numbers
  // still read as floating point, as in "1500.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  const double a = std::fabs(d);
  if (a == 0) return out + "0.0";
  // Shortest round-trip digits, then the layout the writers use.
  char buf[64];
  // For 1500 this writes "1.5e+03", which is then split into the digits "15" and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view es = sci.substr(e_at + 1);
  // std::from_chars takes a minus sign but no plus. Left in place, the plus would make the parse
  // fail and exp10 would stay 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // With digits "15" and exponent 3, kk is 4 and k is 2: the point comes after four digits, so two
  // zeros have to be filled in.
  const int kk = exp10 + 1;       // 10^(kk-1) <= a < 10^kk
  const int k = kk - length;      // a = digits * 10^k
  // Whole numbers below 10^16 are written out in full. 1e16 has kk 17, misses the plain layouts
  // and comes out as "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // k is negative here, so kk is smaller than the digit count and the point falls inside the
    // digits: 123.45 has digits "12345" and kk 3.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values stay plain down to 0.00001. For 0.00012 kk is -3, so three zeros go between the
    // point and "12"; 0.000001 has kk -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    // The point now follows the first digit, so the exponent is one less than kk: 1.5e16 has kk 17
    // and prints as "1.5e16".
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

namespace {

bool printable(utf8proc_int32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Picks out combining marks, which would otherwise merge visually with the character or quote
// before them in a message.
bool grapheme_extend(utf8proc_int32_t c) {
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;  // emoji modifiers extend clusters but are symbols
  return utf8proc_get_property(c)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // not UTF-8: shown as the replacement character
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte guarantees progress and lets decoding resume at the next good
      // character. Two bad bytes in a row, such as FF FE, give two replacement characters.
      ++p;
      --left;
      continue;
    }
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (!grapheme_extend(c) && printable(c)) {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        } else {
          out += fmt::format("\\u{{{:x}}}", c);
        }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

// Supplies the "found" half of the type and value errors. Scalars are shown with their content,
// while arrays and objects are named by kind alone, which keeps messages short however large the
// value is.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_f64(v.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    default:
      return "null";
  }
}

// A wrong kind of value is an invalid type; the right kind outside its range is an invalid value.
// For a u64 member, 1.5 is the first and -1 the second. These builders add no position, so text
// readers pass the result through error().
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The wording follows the number of choices: "expected `a`", "expected `a` or `b`", or "expected
// one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& texts) {
  if (texts.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  std::string list;
  if (texts.size() == 1) {
    list = fmt::format("`{}`", texts[0]);
  } else if (texts.size() == 2) {
    list = fmt::format("`{}` or `{}`", texts[0], texts[1]);
  } else {
    list = "one of ";
    for (std::size_t n = 0; n < texts.size(); ++n) {
      if (n > 0) list += ", ";
      list += fmt::format("`{}`", texts[n]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, list);
}

std::string struct_with(std::string_view name, std::size_t members) {
  return fmt::format("struct {} with {} element{}", name, members, members == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// Reading text

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte. They are narrowed for four lead bytes: E0 and F0 would otherwise
    // allow overlong forms, ED would allow surrogates from U+D800, and F4 would go past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms; stray continuation
    // bytes 80 to BF end in the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its later bytes are read.
    if (n - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Skips whitespace and leaves the cursor on the byte it returns, so repeated calls give the same
// answer until the caller eats it. An empty result means the input has ended.
std::optional<char> TextReader::peek_ws() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  if (i_ < s_.size()) return s_[i_];
  return std::nullopt;
}

namespace {
// Lines count from 1. The column is the number of bytes, not characters, between the last newline
// before `at` and `at` itself, so it is 0 right after a newline. `at` must not exceed the text
// size, or substr would throw.
std::string with_position(std::string_view s, std::size_t at, std::string_view msg) {
  const std::string_view before = s.substr(0, at);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k) {
    if (s[k] == '\n') ++line;
  }
  return fmt::format("{} at line {} column {}", msg, line, at - line_start);
}
}  // namespace

// Points at the last byte consumed, while peek_error points one further, at the byte being looked
// at. With the cursor on the x of "[x", error gives column 1 and peek_error column 2. Both are
// capped at the text size, so errors at the end of input stay in range.
std::string TextReader::error(std::string_view msg) const { return with_position(s_, std::min(i_, s_.size()), msg); }
std::string TextReader::peek_error(std::string_view msg) const {
  return with_position(s_, std::min(i_ + 1, s_.size()), msg);
}

// Expects the opening quote to be consumed already and consumes the closing one. The returned view
// refers to scratch_, which the next call clears, so a caller that needs the text for longer must
// copy it first.
Expected<std::string_view> TextReader::string_body() {
  scratch_.clear();
  std::size_t start = i_;
  const std::size_t n = s_.size();
  while (true) {
    while (i_ < n && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
    if (i_ == n) return fail(error("EOF while parsing a string"));
    const char c = s_[i_];
    if (c == '"') {
      scratch_.append(s_.data() + start, i_ - start);
      ++i_;
      // Validation waits until the whole string is assembled, so this error is positioned just
      // past the closing quote rather than at the bad byte.
      if (!valid_utf8(scratch_.view())) return fail(error("invalid unicode code point"));
      return scratch_.view();
    }
    if (c != '\\') {
      // The byte is consumed before the error is built so that the reported column lands on it.
      ++i_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Plain text is copied in runs: whatever lies between the previous escape and this backslash
    // is appended in one piece.
    scratch_.append(s_.data() + start, i_ - start);
    ++i_;
    if (i_ == n) return fail(error("EOF while parsing a string"));
    const char e = s_[i_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Expected<std::uint32_t> {
          if (n - i_ < 4) {
            i_ = n;
            return fail(error("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_digit(s_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0) ok = false;
            v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          i_ += 4;
          if (!ok) return fail(error("invalid escape"));
          return v;
        };
        auto n1 = hex4();
        if (!n1) return fail(n1.error());
        std::uint32_t cp = *n1;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (i_ == n) return fail(error("EOF while parsing a string"));
            if (s_[i_++] != want) return fail(error("unexpected end of hex escape"));
          }
          auto n2 = hex4();
          if (!n2) return fail(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        tools_text::append_utf8(scratch_, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
    // The next plain run begins after the escape; without this the raw escape text would be copied
    // as well.
    start = i_;
  }
}

// Matches what is left of a literal once the caller has eaten its first letter, such as "ull" for
// null. A mismatching byte is consumed before failing, so the position points at it.
Expected<void> TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
    if (s_[i_++] != want) return fail(error("expected ident"));
  }
  return {};
}

// The caller has already eaten a minus sign and passes it as `negative`, leaving the cursor on the
// first digit. Grammar is checked by hand first because from_chars alone would accept forms JSON
// forbids, such as "01" or "1.".
Expected<TextReader::Number> TextReader::number(bool negative) {
  const std::size_t n = s_.size();
  if (i_ >= n) return fail(error("EOF while parsing a value"));
  const std::size_t start = i_;
  const char first = s_[i_++];
  if (first == '0') {
    // A leading zero must stand alone, so "01" is refused. The offending digit has not been
    // consumed, hence peek_error.
    if (i_ < n && is_digit(s_[i_])) return fail(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (i_ < n && is_digit(s_[i_])) ++i_;
  } else {
    return fail(error("invalid number"));
  }
  // Marks the end of the integer part, which is the range parsed as a 64-bit integer when neither
  // a fraction nor an exponent follows.
  const std::size_t int_end = i_;
  bool is_float = false;
  if (i_ < n && s_[i_] == '.') {
    ++i_;
    if (i_ < n && is_digit(s_[i_])) {
      while (i_ < n && is_digit(s_[i_])) ++i_;
    } else if (i_ < n) {
      return fail(peek_error("invalid number"));
    } else {
      return fail(peek_error("EOF while parsing a value"));
    }
    is_float = true;
  }
  bool exp_negative = false;
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    // The sign is remembered for the range check further down; the conversion itself reads it
    // again from the text.
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) exp_negative = s_[i_++] == '-';
    if (i_ >= n) return fail(error("EOF while parsing a value"));
    if (!is_digit(s_[i_++])) return fail(error("invalid number"));
    while (i_ < n && is_digit(s_[i_])) ++i_;
    is_float = true;
  }
  Number num{Number::U64};
  if (!is_float) {
    // Whole numbers keep full 64-bit precision where they fit. One that does not, such as
    // 18446744073709551616, fails this conversion and falls through to the floating-point path.
    std::uint64_t v = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + int_end, v);
    if (r.ec == std::errc()) {
      if (!negative) {
        num.kind = Number::U64;
        num.u = v;
      } else if (v == 0 || v > (std::uint64_t{1} << 63)) {
        // "-0" becomes a double because integers have no negative zero, and magnitudes above 2^63
        // do not fit a signed 64-bit integer. As a result the I64 kind holds strictly negative
        // numbers, which the unsigned readers rely on.
        num.kind = Number::F64;
        num.f = -static_cast<double>(v);
      } else {
        num.kind = Number::I64;
        // 2^63 is handled apart because it cannot be held as a positive int64_t before negation,
        // although its negative is the smallest int64_t.
        num.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
      }
      return num;
    }
    // Too large for 64 bits: a floating-point number.
  }
  double d = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow gives zero. The decimal exponent of the
    // leading digit tells them apart.
    const std::string_view text = s_.substr(start, i_ - start);
    // Finds the power of ten of the first nonzero digit. In "1e400" that digit is at 10^0, and
    // adding 400 gives a positive sum, so this is overflow. In "0.001e-400" it is at 10^-3, the
    // sum is -403, and the number becomes zero.
    const std::size_t e_at = text.find_first_of("eE");
    const std::string_view mant = text.substr(0, e_at);
    // Without a point, find returns npos, and min turns that into the mantissa's length, as if the
    // point stood at its end.
    const std::size_t dot = std::min(mant.find('.'), mant.size());
    const std::size_t lead = mant.find_first_not_of("0.");
    if (lead != std::string_view::npos) {
      // Saturated: any exponent beyond 10^7 is out of reach of a double either way.
      std::int64_t exp = 0;
      if (e_at != std::string_view::npos) {
        for (char c : text.substr(e_at + 1)) {
          if (is_digit(c)) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 10'000'000);
        }
        if (exp_negative) exp = -exp;
      }
      const auto lead_exp = lead < dot ? static_cast<std::int64_t>(dot - lead) - 1
                                       : -static_cast<std::int64_t>(lead - dot);
      if (lead_exp + exp > 0) return fail(error("number out of range"));
    }
    d = 0;
  } else if (r.ec != std::errc() || std::isinf(d)) {
    return fail(error("number out of range"));
  }
  num.kind = Number::F64;
  num.f = negative ? -d : d;
  return num;
}

std::string TextReader::describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return fmt::format("integer `{}`", n.u);
    case Number::I64: return fmt::format("integer `{}`", n.i);
    default: return fmt::format("floating point `{}`", format_f64(n.f));
  }
}

// Builds the type error for whatever value comes next. Scalars are read to their end so their
// content can be quoted, and a syntax error inside one is returned in place of the type error.
// Arrays and objects are named from their bracket without being consumed.
std::string TextReader::invalid_type_here(std::string_view expected) {
  const auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing a value");
  std::string found;
  switch (*p) {
    case 'n':
      eat();
      if (auto e = ident("ull"); !e) return e.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto e = ident("rue"); !e) return e.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto e = ident("alse"); !e) return e.error();
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      auto num = number(true);
      if (!num) return num.error();
      found = describe(*num);
      break;
    }
    case '"': {
      eat();
      auto str = string_body();
      if (!str) return str.error();
      found = "string " + debug_quote(*str);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(*p)) {
        auto num = number(false);
        if (!num) return num.error();
        found = describe(*num);
        break;
      }
      return peek_error("expected value");
  }
  return error(invalid_type(found, expected));
}

// Takes one level from the nesting budget, which bounds the recursion of parse_value. A failed
// call gives its level back, so leave() must be called after successful calls only.
Expected<void> TextReader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail(peek_error("recursion limit exceeded"));
  }
  return {};
}

// Tells whether another element follows and leaves the cursor at its start. At the closing bracket
// it returns false without consuming it, which is left to end_array. The caller starts with
// `first` true, and the call clears it so that later elements must be preceded by a comma.
Expected<bool> TextReader::next_element(bool& first) {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*p != ',') return fail(peek_error("expected `,` or `]`"));
  eat();
  const auto q = peek_ws();
  if (!q) return fail(peek_error("EOF while parsing a value"));
  // The comma has been eaten, so a bracket here means input such as "[1,]".
  if (*q == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Works like next_element for objects. On true the cursor is on the key's opening quote, which the
// caller must eat before calling string_body.
Expected<bool> TextReader::next_key(bool& first) {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p == '}') return false;
  if (first) {
    first = false;
    if (*p == '"') return true;
    return fail(peek_error("key must be a string"));
  }
  if (*p != ',') return fail(peek_error("expected `,` or `}`"));
  eat();
  const auto q = peek_ws();
  if (!q) return fail(peek_error("EOF while parsing a value"));
  if (*q == '"') return true;
  if (*q == '}') return fail(peek_error("trailing comma"));
  return fail(peek_error("key must be a string"));
}

Expected<void> TextReader::colon() {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

// Consumes the bracket that next_element stopped at. After a full loop it is sure to be there; the
// other branches matter to a caller that stops reading before the array ends.
Expected<void> TextReader::end_array() {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    if (peek_ws() == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

Expected<void> TextReader::end_object() {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing an object"));
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

// Builds a Value tree by calling itself for nested values. It reads one value and stops, so text
// after it stays unread until finish() checks it.
Expected<Value> TextReader::parse_value() {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a value"));
  switch (*p) {
    case 'n':
      eat();
      if (auto e = ident("ull"); !e) return fail(e.error());
      return Value(nullptr);
    case 't':
      eat();
      if (auto e = ident("rue"); !e) return fail(e.error());
      return Value(true);
    case 'f':
      eat();
      if (auto e = ident("alse"); !e) return fail(e.error());
      return Value(false);
    case '"': {
      eat();
      auto str = string_body();
      if (!str) return fail(str.error());
      return Value(std::string(*str));
    }
    case '[': {
      // The budget is taken before the bracket is eaten, so a recursion error points at the
      // bracket that went too deep.
      if (auto e = enter(); !e) return fail(e.error());
      eat();
      Value out = Value::array();
      auto& arr = out.get_ref<Array&>();
      bool first = true;
      // Errors inside the loop are kept here instead of being returned, so that leave() runs on
      // failure too. Reader messages end with a position and are never empty, which lets an empty
      // string mean success.
      std::string err;
      while (true) {
        auto more = next_element(first);
        if (!more) {
          err = more.error();
          break;
        }
        if (!*more) break;
        auto v = parse_value();
        if (!v) {
          err = v.error();
          break;
        }
        arr.push_back(std::move(*v));
      }
      leave();
      if (!err.empty()) return fail(std::move(err));
      if (auto e = end_array(); !e) return fail(e.error());
      return out;
    }
    case '{': {
      if (auto e = enter(); !e) return fail(e.error());
      eat();
      Value out = Value::object();
      auto& obj = out.get_ref<Object&>();
      bool first = true;
      std::string err;
      while (true) {
        auto more = next_key(first);
        if (!more) {
          err = more.error();
          break;
        }
        if (!*more) break;
        eat();
        auto k = string_body();
        if (!k) {
          err = k.error();
          break;
        }
        // The key is copied now because its view refers to scratch_, which a string inside the
        // member's value would overwrite.
        std::string key(*k);
        if (auto e = colon(); !e) {
          err = e.error();
          break;
        }
        auto v = parse_value();
        if (!v) {
          err = v.error();
          break;
        }
        // A repeated key is not an error; the later value replaces the earlier one.
        obj.insert_or_assign(std::move(key), std::move(*v));
      }
      leave();
      if (!err.empty()) return fail(std::move(err));
      if (auto e = end_object(); !e) return fail(e.error());
      return out;
    }
    default:
      if (*p == '-' || is_digit(*p)) {
        const bool negative = *p == '-';
        if (negative) eat();
        auto num = number(negative);
        if (!num) return fail(num.error());
        // The number's kind decides how the Value is stored: nonnegative integers as unsigned,
        // negative ones as signed, the rest as double.
        switch (num->kind) {
          case Number::U64: return Value(num->u);
          case Number::I64: return Value(num->i);
          default: return Value(num->f);
        }
      }
      return fail(peek_error("expected value"));
  }
}

// Skips one value with the checks of a full read (strings are not decoded).
Expected<void> TextReader::skip_value() {
  // Open containers are tracked here instead of by recursion: `enclosing` is the innermost one and
  // `stack` holds those around it. In {"a":[1,2]}, '{' is on the stack and '[' is enclosing while
  // 1 is read; closing the array pops '{' back as the current container.
  std::vector<char> stack;
  std::optional<char> enclosing;
  while (true) {
    const auto p = peek_ws();
    if (!p) return fail(peek_error("EOF while parsing a value"));
    std::optional<char> frame;
    switch (*p) {
      case 'n':
        eat();
        if (auto e = ident("ull"); !e) return e;
        break;
      case 't':
        eat();
        if (auto e = ident("rue"); !e) return e;
        break;
      case 'f':
        eat();
        if (auto e = ident("alse"); !e) return e;
        break;
      case '"': {
        eat();
        // Only the syntax of a skipped string is checked.
        const std::size_t n = s_.size();
        while (true) {
          while (i_ < n && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
          if (i_ == n) return fail(error("EOF while parsing a string"));
          if (s_[i_] == '"') {
            ++i_;
            break;
          }
          if (s_[i_] != '\\') {
            ++i_;
            return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
          }
          ++i_;
          if (i_ == n) return fail(error("EOF while parsing a string"));
          const char e = s_[i_++];
          // An escape is checked for its form but not decoded, so surrogate halves need not pair
          // up here. The separate test for a zero byte is needed because strchr would match it
          // against the string's own terminator.
          if (e == 'u') {
            if (n - i_ < 4) {
              i_ = n;
              return fail(error("EOF while parsing a string"));
            }
            bool ok = true;
            for (int k = 0; k < 4; ++k) ok = ok && hex_digit(s_[i_ + static_cast<std::size_t>(k)]) >= 0;
            i_ += 4;
            if (!ok) return fail(error("invalid escape"));
          } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
            return fail(error("invalid escape"));
          }
        }
        break;
      }
      case '[':
      case '{':
        if (auto e = enter(); !e) return e;
        // The container that was innermost becomes an outer one and must be saved before the new
        // bracket takes its place.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = *p;
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          const bool negative = *p == '-';
          if (negative) eat();
          if (auto num = number(negative); !num) return fail(num.error());
          break;
        }
        return fail(peek_error("expected value"));
    }
    bool accept_comma;
    char cur;
    if (frame) {
      // Nothing has been read in the new container yet, so a comma is not accepted before its
      // first item.
      accept_comma = false;
      cur = *frame;
    } else if (enclosing) {
      accept_comma = true;
      cur = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      cur = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    // After a value, consumes a comma or as many closing brackets as follow, so "]]}" is handled
    // in one pass. Closing the outermost container ends the skip. In a container just opened,
    // another byte is taken as the start of its first item.
    while (true) {
      const auto q = peek_ws();
      if (!q) return fail(peek_error(cur == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*q == ']' && cur == '[') || (*q == '}' && cur == '{');
      if (!closes) {
        if (accept_comma) return fail(peek_error(cur == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        break;
      }
      eat();
      leave();
      if (stack.empty()) return {};
      cur = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // In an object the next value has a key, so key and colon are consumed here. Keys go through
    // string_body and are fully decoded and validated, unlike skipped string values.
    if (cur == '{') {
      const auto q = peek_ws();
      if (!q) return fail(peek_error("EOF while parsing a value"));
      if (*q != '"') return fail(peek_error("key must be a string"));
      eat();
      if (auto k = string_body(); !k) return fail(k.error());
      if (auto e = colon(); !e) return e;
    }
    enclosing = cur;
  }
}

// Whitespace may follow the value, but nothing else. Call it once the outermost value has been
// read; otherwise text such as "1 2" would pass as 1.
Expected<void> TextReader::finish() {
  if (peek_ws()) return fail(peek_error("trailing characters"));
  return {};
}

Expected<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto e = r.finish(); !e) return fail(e.error());
  return v;
}

// ---------------------------------------------------------------------------
// Writing text

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // `start` marks the first byte not yet copied, so stretches without escapes are appended in one
  // piece. Bytes from 0x80 up pass unchanged, and the text is not checked for valid UTF-8.
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        // The continue belongs to the for loop: an ordinary byte just extends the pending run.
        if (c >= 0x20) continue;
    }
    out.append(s.data() + start, k - start);
    start = k + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // Two spaces for each open level. The closing methods pop their level before calling this, which
  // lines a closing bracket up with the line that opened it.
  out_.append(2 * stack_.size(), ' ');
}

// Runs ahead of each value and writes the separator it needs. A value right after a key gets none,
// because key() has written the comma, the indentation and the colon. A value outside any
// container gets none either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.any) out_.push_back(',');
  top.any = true;
  if (form_ == Form::Pretty) newline_indent();
}

void Writer::key(std::string_view k) {
  // Needs an open level, since back() on an empty stack is undefined. The comma is decided here
  // and after_key_ then tells before_value not to write another.
  Level& top = stack_.back();
  if (top.any) out_.push_back(',');
  top.any = true;
  if (form_ == Form::Pretty) newline_indent();
  append_quoted(out_, k);
  out_ += form_ == Form::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_json_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({false, false});
}

void Writer::end_json_object() {
  const Level l = stack_.back();
  stack_.pop_back();
  // An empty container stays on one line as "{}", even in the pretty form.
  if (form_ == Form::Pretty && l.any) newline_indent();
  out_.push_back('}');
}

void Writer::begin_json_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true, false});
}

void Writer::end_json_array() {
  const Level l = stack_.back();
  stack_.pop_back();
  if (form_ == Form::Pretty && l.any) newline_indent();
  out_.push_back(']');
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}
void Writer::u64(std::uint64_t n) {
  before_value();
  out_ += fmt::format("{}", n);
}
void Writer::i64(std::int64_t n) {
  before_value();
  out_ += fmt::format("{}", n);
}
void Writer::f64(double d) {
  before_value();
  // JSON has no notation for NaN or infinities, so they are written as null and do not survive a
  // round trip.
  out_ += std::isfinite(d) ? format_f64(d) : "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: f64(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      begin_json_array();
      for (const auto& e : v.get_ref<const Array&>()) value(e);
      end_json_array();
      break;
    case Value::value_t::object:
      begin_json_object();
      for (const auto& [k, e] : v.get_ref<const Object&>()) {
        key(k);
        value(e);
      }
      end_json_object();
      break;
    // Null lands here, and so does a binary value, whose bytes are not written.
    default: null(); break;
  }
}

std::string dump(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}
std::string dump_pretty(const Value& v) {
  std::string out;
  Writer(out, Writer::Form::Pretty).value(v);
  return out;
}

// ---------------------------------------------------------------------------
// Codecs

namespace {

// Reads a string member from text into `out` (any string type).
template <class S>
Expected<void> text_string(TextReader& r, S& out) {
  // Reports end of input, a wrong type and a malformed string as separate errors. `out` is
  // assigned after the string has been read in full, so a failure leaves it unchanged, and the
  // copy frees scratch_ for the next string.
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p != '"') return fail(r.invalid_type_here("a string"));
  r.eat();
  auto s = r.string_body();
  if (!s) return fail(s.error());
  out.assign(s->data(), s->size());
  return {};
}

// A number member from text; `expected` names the member's type.
Expected<TextReader::Number> text_number(TextReader& r, std::string_view expected) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  // number() expects the minus sign to be gone and learns of it from its argument. Anything that
  // does not start like a number becomes a type error naming `expected`.
  if (*p == '-') {
    r.eat();
    return r.number(true);
  }
  if (is_digit(*p)) return r.number(false);
  return fail(r.invalid_type_here(expected));
}

template <class B>
Expected<void> decode_into(std::string_view text, B& out) {
  auto d = b64::decode_strict(text);
  if (!d) return fail(d.error());
  out.assign(d->begin(), d->end());
  // The temporary decoded copy is wiped before it is released, because this helper also serves
  // secret byte members.
  wipe(d->data(), d->size());
  return {};
}

template <class B>
Expected<void> bytes_text(TextReader& r, B& out) {
  // The encoded text is held in a SecureString even when the target is plain Bytes, as one
  // template serves both. Decoding errors come without a position, so r.error() adds the current
  // one.
  SecureString s;
  if (auto e = text_string(r, s); !e) return e;
  if (auto e = decode_into(s.view(), out); !e) return fail(r.error(e.error()));
  return {};
}

}  // namespace

Expected<void> Codec<std::string>::from_value(Value&& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  out = std::move(v.get_ref<std::string&>());
  return {};
}
Expected<void> Codec<std::string>::from_text(TextReader& r, std::string& out) { return text_string(r, out); }

Expected<void> Codec<SecureString>::from_value(Value&& v, SecureString& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  auto& s = v.get_ref<std::string&>();
  out.assign(s.data(), s.size());
  // The source string is overwritten once copied, so the secret does not linger in the Value being
  // consumed.
  wipe(s.data(), s.size());
  return {};
}
Expected<void> Codec<SecureString>::from_text(TextReader& r, SecureString& out) { return text_string(r, out); }

Expected<void> Codec<bool>::from_value(Value&& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
  out = v.get<bool>();
  return {};
}
Expected<void> Codec<bool>::from_text(TextReader& r, bool& out) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p == 't' || *p == 'f') {
    r.eat();
    // p holds a copy of the first letter, so it still tells true from false after the cursor has
    // moved on.
    if (auto e = r.ident(*p == 't' ? "rue" : "alse"); !e) return e;
    out = *p == 't';
    return {};
  }
  return fail(r.invalid_type_here("a boolean"));
}

namespace {
Expected<std::uint64_t> unsigned_from_value(const Value& v, std::string_view word) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
    // A Value built in code can hold a nonnegative number as a signed integer, so that kind is
    // accepted too. A negative one is an invalid value, while a double is an invalid type even
    // when whole, such as 1.0.
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i < 0) return fail(invalid_value(describe(v), word));
      return static_cast<std::uint64_t>(i);
    }
    default: return fail(invalid_type(describe(v), word));
  }
}
Expected<std::uint64_t> unsigned_from_text(TextReader& r, std::string_view word) {
  auto n = text_number(r, word);
  if (!n) return fail(n.error());
  switch (n->kind) {
    case TextReader::Number::U64: return n->u;
    // No sign test is needed, as number() gives this kind for negative integers alone. "-0"
    // arrives as a double and is reported as an invalid type.
    case TextReader::Number::I64: return fail(r.error(invalid_value(TextReader::describe(*n), word)));
    default: return fail(r.error(invalid_type(TextReader::describe(*n), word)));
  }
}
}  // namespace

Expected<void> Codec<std::uint64_t>::from_value(Value&& v, std::uint64_t& out) {
  auto n = unsigned_from_value(v, "u64");
  if (!n) return fail(n.error());
  out = *n;
  return {};
}
Expected<void> Codec<std::uint64_t>::from_text(TextReader& r, std::uint64_t& out) {
  auto n = unsigned_from_text(r, "u64");
  if (!n) return fail(n.error());
  out = *n;
  return {};
}
Expected<void> Usize::from_value(Value&& v, std::size_t& out) {
  auto n = unsigned_from_value(v, "usize");
  if (!n) return fail(n.error());
  out = static_cast<std::size_t>(*n);
  return {};
}
Expected<void> Usize::from_text(TextReader& r, std::size_t& out) {
  auto n = unsigned_from_text(r, "usize");
  if (!n) return fail(n.error());
  out = static_cast<std::size_t>(*n);
  return {};
}

Expected<void> Codec<std::uint32_t>::from_value(Value&& v, std::uint32_t& out) {
  auto n = u32_from_value(v);
  if (!n) return fail(n.error());
  out = *n;
  return {};
}
Expected<void> Codec<std::uint32_t>::from_text(TextReader& r, std::uint32_t& out) {
  auto n = text_number(r, "u32");
  if (!n) return fail(n.error());
  switch (n->kind) {
    case TextReader::Number::U64:
      // The range is checked before narrowing, since the cast would silently wrap: 4294967296
      // would become 0.
      if (n->u > std::numeric_limits<std::uint32_t>::max()) {
        return fail(r.error(invalid_value(TextReader::describe(*n), "u32")));
      }
      out = static_cast<std::uint32_t>(n->u);
      return {};
    case TextReader::Number::I64: return fail(r.error(invalid_value(TextReader::describe(*n), "u32")));
    default: return fail(r.error(invalid_type(TextReader::describe(*n), "u32")));
  }
}

Expected<void> Codec<double>::from_value(Value&& v, double& out) {
  // Integers are accepted as well. Beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (!v.is_number()) return fail(invalid_type(describe(v), "f64"));
  out = v.get<double>();
  return {};
}
Expected<void> Codec<double>::from_text(TextReader& r, double& out) {
  auto n = text_number(r, "f64");
  if (!n) return fail(n.error());
  switch (n->kind) {
    case TextReader::Number::U64: out = static_cast<double>(n->u); break;
    case TextReader::Number::I64: out = static_cast<double>(n->i); break;
    default: out = n->f; break;
  }
  return {};
}

Expected<void> Codec<Bytes>::from_value(Value&& v, Bytes& out) {
  auto b = bytes_from_ref(v);
  if (!b) return fail(b.error());
  out = std::move(*b);
  return {};
}
Expected<void> Codec<Bytes>::from_text(TextReader& r, Bytes& out) { return bytes_text(r, out); }
void Codec<Bytes>::write(Writer& w, const Bytes& v) { w.string(b64::encode(v)); }
Value Codec<Bytes>::to_value(const Bytes& v) { return Value(b64::encode(v)); }

Expected<void> Codec<SecureBytes>::from_value(Value&& v, SecureBytes& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  auto& s = v.get_ref<std::string&>();
  // The result is kept rather than returned at once so that the encoded secret is wiped whether
  // decoding succeeded or failed.
  auto res = decode_into(s, out);
  wipe(s.data(), s.size());
  return res;
}
Expected<void> Codec<SecureBytes>::from_text(TextReader& r, SecureBytes& out) { return bytes_text(r, out); }
void Codec<SecureBytes>::write(Writer& w, const SecureBytes& v) {
  SecureString s(b64::encode(v.view()));
  w.string(s.view());
}
Value Codec<SecureBytes>::to_value(const SecureBytes& v) { return Value(b64::encode(v.view())); }

Expected<void> Codec<Value>::from_text(TextReader& r, Value& out) {
  auto v = r.parse_value();
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

namespace {
Expected<void> url_decode(std::string_view s, Bytes& out) {
  auto d = b64::decode_url(s);
  // The decoder's error is turned into plain text here; B64Url::from_text then adds the position,
  // while from_value returns it as it is.
  if (!d) return fail(d.error().text());
  out = std::move(*d);
  return {};
}
}  // namespace

Expected<void> B64Url::from_value(Value&& v, Bytes& out) {
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  return url_decode(v.get_ref<const std::string&>(), out);
}
Expected<void> B64Url::from_text(TextReader& r, Bytes& out) {
  std::string s;
  if (auto e = text_string(r, s); !e) return e;
  if (auto e = url_decode(s, out); !e) return fail(r.error(e.error()));
  return {};
}
void B64Url::write(Writer& w, const Bytes& v) { w.string(b64::encode_url(v)); }
Value B64Url::to_value(const Bytes& v) { return Value(b64::encode_url(v)); }

// ---------------------------------------------------------------------------
// Enumerations

Expected<void> enum_from_value(Value&& v, const VariantStep& variant) {
  // A variant is given either as a plain string or as an object with one key whose value is null,
  // so "A" and {"A":null} mean the same.
  if (v.is_string()) return variant(v.get_ref<const std::string&>());
  if (!v.is_object()) return fail(invalid_type(describe(v), "string or map"));
  const auto& obj = v.get_ref<const Object&>();
  if (obj.size() != 1) return fail(invalid_value("map", "map with a single key"));
  const auto& [key, inner] = *obj.begin();
  // The callback runs before the inner value is checked, so whatever it has stored may already be
  // changed when the unit check fails.
  if (auto e = variant(key); !e) return e;
  if (!inner.is_null()) return fail(invalid_type(describe(inner), "unit"));
  return {};
}

// Accepts the same two forms as enum_from_value. The callback gets a view of the reader's scratch
// buffer, so it must not keep it, and its errors are returned without an added position.
Expected<void> enum_from_text(TextReader& r, const VariantStep& variant) {
  const auto p = r.peek_ws();
  if (!p) return fail(r.peek_error("EOF while parsing a value"));
  if (*p == '"') {
    r.eat();
    auto s = r.string_body();
    if (!s) return fail(s.error());
    return variant(*s);
  }
  if (*p != '{') return fail(r.peek_error("expected value"));
  if (auto e = r.enter(); !e) return e;
  r.eat();
  // The steps after the opening brace sit in a lambda so that their many early returns all lead to
  // the single leave() below.
  auto body = [&]() -> Expected<void> {
    const auto q = r.peek_ws();
    if (!q) return fail(r.peek_error("EOF while parsing a value"));
    if (*q != '"') return fail(r.invalid_type_here("variant identifier"));
    r.eat();
    auto s = r.string_body();
    if (!s) return fail(s.error());
    if (auto e = variant(*s); !e) return e;
    if (auto e = r.colon(); !e) return e;
    const auto u = r.peek_ws();
    if (!u) return fail(r.peek_error("EOF while parsing a value"));
    if (*u != 'n') return fail(r.invalid_type_here("unit"));
    r.eat();
    return r.ident("ull");
  };
  auto res = body();
  r.leave();
  if (!res) return res;
  const auto q = r.peek_ws();
  if (!q) return fail(r.error("EOF while parsing an object"));
  // A second key also ends here: in {"A":null,"B":null} the comma is found where the closing brace
  // must be.
  if (*q != '}') return fail(r.error("expected value"));
  r.eat();
  return {};
}

// ---------------------------------------------------------------------------
// Single member values

Expected<Bytes> bytes_from_ref(const Value& v) {
  // Borrows the Value and copies nothing but the decoded bytes. bytes_from_value,
  // optional_bytes_from_value and Codec<Bytes> share it, so they report the same errors.
  if (!v.is_string()) return fail(invalid_type(describe(v), "a string"));
  auto d = b64::decode_strict(v.get_ref<const std::string&>());
  if (!d) return fail(d.error());
  return std::move(*d);
}
Expected<Bytes> bytes_from_value(Value v) { return bytes_from_ref(v); }
Expected<std::optional<Bytes>> optional_bytes_from_value(Value v) {
  // Null means absent and gives an empty optional, which bytes_to_value turns back into null.
  // Another type that is not a string is still an error.
  if (v.is_null()) return std::optional<Bytes>();
  auto b = bytes_from_ref(v);
  if (!b) return fail(b.error());
  return std::optional<Bytes>(std::move(*b));
}
Value bytes_to_value(ByteView bytes) { return Value(b64::encode(bytes)); }
Value bytes_to_value(const std::optional<Bytes>& bytes) { return bytes ? bytes_to_value(ByteView(*bytes)) : Value(nullptr); }

Expected<std::uint64_t> u64_from_value(const Value& v) { return unsigned_from_value(v, "u64"); }

Expected<std::uint32_t> u32_from_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer: {
      const bool neg = v.type() == Value::value_t::number_integer && v.get<std::int64_t>() < 0;
      // Both integer kinds are accepted up to 4294967295. A negative or larger number is an
      // invalid value, and a double is an invalid type.
      if (neg || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(invalid_value(describe(v), "u32"));
      }
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    default: return fail(invalid_type(describe(v), "u32"));
  }
}

Expected<bool> bool_from_value(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(describe(v), "a boolean"));
  return v.get<bool>();
}

}  // namespace vault_core::json
