/*
 * Reads JSON text in one forward pass over a string view, with i_ as the shared cursor and
 * depth_left_ as the nesting budget. Callers look at the next byte with peek_ws, consume it with
 * eat, and then call the reader for that kind of value; string_body and number expect the opening
 * quote or the minus sign to be gone already. Arrays and objects are walked by next_element or
 * next_key until these return false, then closed by end_array or end_object. Failures come back as
 * Expected errors whose text carries line and column. parse_value builds a tree from these steps,
 * while skip_value checks a value and builds nothing.
 */
#include "vault_core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tools_text.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/utf8.hpp"

namespace vault_core::json {

namespace {

// JSON allows just these four bytes as white space; std::isspace would also let vertical tab and
// form feed through.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Moves past white space but leaves the cursor on the byte it returns, so repeated calls give the
// same answer until something consumes it. An empty result means the text has ended.
std::optional<char> TextReader::peek_ws() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  if (i_ < s_.size()) return s_[i_];
  return std::nullopt;
}

namespace {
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

// Points at the byte consumed last, whereas peek_error points at the byte still waiting at the
// cursor. Choose by whether the offending byte has been eaten; both clamp to the text size so that
// an error at the end stays in range.
std::string TextReader::error(std::string_view msg) const { return with_position(s_, std::min(i_, s_.size()), msg); }
std::string TextReader::peek_error(std::string_view msg) const {
  return with_position(s_, std::min(i_ + 1, s_.size()), msg);
}

namespace {

// Whether any of the eight bytes is a quote, a backslash, a control byte or
// not ASCII (exact: no byte is missed, none is reported that is not one).
bool has_special_byte(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Subtracting one sets the high bit of a zero byte, and `& ~v` drops bytes that had it set
  // before. XOR with a repeated character turns matches into zero bytes: 0x22 ^ 0x22 = 0, and 0 -
  // 1 = 0xFF. A borrow can disturb higher bytes only when a lower byte already matched, so the yes
  // or no answer stays exact.
  const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // The last term finds control bytes: 0x1F - 0x20 wraps to 0xFF and keeps its high bit, while
  // 0x20 - 0x20 gives 0 and does not. OR-ing in w itself reports bytes that are not ASCII.
  return ((w | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w)) & highs) != 0;
}

}  // namespace

// Starts just after the opening quote and consumes the closing one. The returned view points into
// the text, or into scratch_ if there was an escape, and a later string with an escape overwrites
// scratch_. Callers must therefore copy the result before they read another string.
Expected<std::string_view> TextReader::string_body() {
  std::size_t start = i_;
  const std::size_t n = s_.size();
  // Set at the first escape: the string is then built in scratch_; until
  // then it is a view of the text.
  bool built = false;
  // Bytes passed OR-ed together: UTF-8 needs checking only when one is not ASCII.
  unsigned char passed = 0;
  while (true) {
    for (;;) {
      // Steps over eight plain ASCII bytes at a time; the size test keeps the load inside the text
      // and memcpy allows any alignment. Such words need no entry in `passed`, because a word with
      // a non-ASCII byte stops this loop and goes through the byte path below.
      while (n - i_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s_.data() + i_, 8);
        if (has_special_byte(w)) break;
        i_ += 8;
      }
      if (i_ == n) break;
      const auto b = static_cast<unsigned char>(s_[i_]);
      // Bytes from 0x80 up do not stop the scan. They are recorded in `passed` and judged once, on
      // the whole string, at the closing quote.
      if (b == '"' || b == '\\' || b < 0x20) break;
      passed |= b;
      ++i_;
    }
    if (i_ == n) return fail(error("EOF while parsing a string"));
    const char c = s_[i_];
    if (c == '"') {
      std::string_view body = s_.substr(start, i_ - start);
      // With escapes behind it, the body is complete only after the last plain run has joined the
      // earlier pieces in scratch_.
      if (built) {
        scratch_.append(body.data(), body.size());
        body = scratch_.view();
      }
      ++i_;
      if ((passed & 0x80) != 0 && !utf8::valid(body)) return fail(error("invalid unicode code point"));
      return body;
    }
    if (c != '\\') {
      // Steps over the control byte first, so that error() reports its own column.
      ++i_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Cleared at the first escape only. Clearing at later ones would lose the pieces gathered so
    // far.
    if (!built) scratch_.clear();
    built = true;
    // Saves the plain run before the backslash. For `ab\ncd` this appends "ab", the switch adds
    // the newline, and `start` then moves to "cd".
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
        // Reads four hex digits into one number, so 00e9 gives 0xE9. All four are consumed before
        // a bad digit is reported, and a text that ends too soon moves the cursor to the end,
        // which settles where the error points.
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
        // A low surrogate has meaning only as the second half of a pair, so it is refused when it
        // comes first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate stands for nothing alone: a backslash, a u and a low surrogate must
          // follow at once.
          for (char want : {'\\', 'u'}) {
            if (i_ == n) return fail(error("EOF while parsing a string"));
            if (s_[i_++] != want) return fail(error("unexpected end of hex escape"));
          }
          auto n2 = hex4();
          if (!n2) return fail(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          // Joins ten bits from either half. For D83D DE00, 0x3D << 10 is 0xF400, OR 0x200 gives
          // 0xF600, and adding 0x10000 gives U+1F600.
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        tools_text::append_utf8(scratch_, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
    start = i_;
  }
}

// `rest` is the literal without its first letter, which the caller has already used to pick the
// branch and eaten. What follows the literal is not looked at here: the x in `nullx` is left for
// the next step to reject.
Expected<void> TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
    if (s_[i_++] != want) return fail(error("expected ident"));
  }
  return {};
}

// Expects the cursor on the first digit; the sign was eaten by the caller and comes in as
// `negative`. Integers that fit come back as U64 or I64, and the rest, including anything with a
// fraction or an exponent, as F64.
Expected<TextReader::Number> TextReader::number(bool negative) {
  const std::size_t n = s_.size();
  if (i_ >= n) return fail(error("EOF while parsing a value"));
  const std::size_t start = i_;
  const char first = s_[i_++];
  if (first == '0') {
    // A zero must be the whole integer part, so 0 and 0.5 pass and 01 does not.
    if (i_ < n && is_digit(s_[i_])) return fail(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (i_ < n && is_digit(s_[i_])) ++i_;
  } else {
    return fail(error("invalid number"));
  }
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
    // The sign is optional, but at least one digit must follow it: 1e+ ends in an error.
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) exp_negative = s_[i_++] == '-';
    if (i_ >= n) return fail(error("EOF while parsing a value"));
    if (!is_digit(s_[i_++])) return fail(error("invalid number"));
    while (i_ < n && is_digit(s_[i_])) ++i_;
    is_float = true;
  }
  Number num{Number::U64};
  if (!is_float) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + int_end, v);
    if (r.ec == std::errc()) {
      if (!negative) {
        num.kind = Number::U64;
        num.u = v;
      } else if (v == 0 || v > (std::uint64_t{1} << 63)) {
        num.kind = Number::F64;
        num.f = -static_cast<double>(v);
      } else {
        num.kind = Number::I64;
        // 2^63 itself has no positive int64 form, so negating it after the cast would overflow;
        // the minimum is used directly instead.
        num.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
      }
      return num;
    }
    // Too large for 64 bits: a floating-point number.
  }
  double d = 0;
  // Parses the digits without their sign, which is applied to the finished double at the end.
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow gives zero. The decimal exponent of the
    // leading digit tells them apart.
    const std::string_view text = s_.substr(start, i_ - start);
    const std::size_t e_at = text.find_first_of("eE");
    const std::string_view mant = text.substr(0, e_at);
    // Without a dot, find gives npos and min turns it into the mantissa length, as if the dot
    // stood after the last digit.
    const std::size_t dot = std::min(mant.find('.'), mant.size());
    const std::size_t lead = mant.find_first_not_of("0.");
    // A mantissa of zeros alone has no leading digit and stays zero whatever its exponent is.
    if (lead != std::string_view::npos) {
      // Saturated: any exponent beyond 10^7 is out of reach of a double either way.
      std::int64_t exp = 0;
      if (e_at != std::string_view::npos) {
        for (char c : text.substr(e_at + 1)) {
          if (is_digit(c)) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 10'000'000);
        }
        if (exp_negative) exp = -exp;
      }
      // Power of ten of the first non-zero digit: 123.4 has lead 0 and dot 3, giving 2; 0.001 has
      // lead 4 and dot 1, giving -3. So 0.001e400 sums to 397 and is an error, while 1e-400 sums
      // to -400 and becomes zero.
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

// Builds the message for a value of the wrong type. Scalars are read in full so that the text can
// quote what was found, and if one is malformed, its syntax error is returned in place of the type
// error. Arrays and objects are named from their bracket without being entered.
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

Expected<void> TextReader::enter() {
  // A budget of 3 allows two nested levels: 3 to 2 and 2 to 1 pass, 1 to 0 fails. The failing call
  // gives its unit back, so leave() is owed only after a success.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail(peek_error("recursion limit exceeded"));
  }
  return {};
}

// Returns true with the cursor on the first byte of the next element. At the closing bracket it
// returns false and leaves the bracket for end_array. `first` must start as true for a new array;
// it lets the first element come without a comma.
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
  // Checked here, right after the comma, so that `[1,]` is reported as a trailing comma and not as
  // a missing value.
  if (*q == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Works as next_element does, but true means that the cursor is on the opening quote of a key. The
// caller still has to eat that quote before string_body.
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

Expected<void> TextReader::end_array() {
  const auto p = peek_ws();
  if (!p) return fail(peek_error("EOF while parsing a list"));
  if (*p == ']') {
    eat();
    return {};
  }
  // Reached when a caller closes the array without reading on until next_element returns false.
  // The comma is eaten to see whether a bracket or a further element follows, as the two get
  // different messages.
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

// Recurses for elements and members, which is why enter() has to bound the depth: without it, a
// long run of opening brackets could exhaust the call stack.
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
      // Taken before the bracket is eaten, so that a depth error points at the bracket that goes
      // too deep.
      if (auto e = enter(); !e) return fail(e.error());
      eat();
      Value out = Value::array();
      auto& arr = out.get_ref<Array&>();
      bool first = true;
      // Errors are collected here instead of returned from inside the loop, so that both outcomes
      // pass through the one leave() that pairs with enter().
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
        // Copied at once, since the key may be a view of scratch_ that a string inside the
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
        // For a repeated key the last value wins: {"a":1,"a":2} yields a = 2.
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
Expected<void> TextReader::skip_value(std::size_t* values) {
  // Brackets of the outer open containers; `enclosing` holds the innermost one apart from them. A
  // flat list such as [1,2] therefore pushes nothing, and nesting costs entries in this vector
  // instead of call frames.
  std::vector<char> stack;
  std::optional<char> enclosing;
  while (true) {
    const auto p = peek_ws();
    if (!p) return fail(peek_error("EOF while parsing a value"));
    // The counter is optional. It counts containers and scalars but not keys, so {"a":[1,2]} adds
    // 4: the object, the array and two numbers.
    if (values) ++*values;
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
            // strchr also matches the terminator of its list, so a zero byte after the backslash
            // needs the separate test to land here.
            return fail(error("invalid escape"));
          }
        }
        break;
      }
      case '[':
      case '{':
        if (auto e = enter(); !e) return e;
        // The container around the new one moves to the stack, and the new bracket takes the role
        // of the innermost one through `frame`.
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
      // Nothing has been read in a container just opened, so a comma is not accepted yet; its
      // closing bracket or a first value may come.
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
    // Runs once for each container that ends here. In [[1]], the first bracket after the 1 closes
    // the inner array and pops the outer one, and the next pass closes that and returns.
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
        // In a container just opened, any other byte is taken as the start of its content and
        // judged by the steps that follow.
        break;
      }
      eat();
      leave();
      if (stack.empty()) return {};
      cur = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Consumes the key and colon here, so that the top of the outer loop finds the cursor at a
    // value in arrays and objects alike.
    if (cur == '{') {
      const auto q = peek_ws();
      if (!q) return fail(peek_error("EOF while parsing a value"));
      if (*q != '"') return fail(peek_error("key must be a string"));
      eat();
      // Keys go through string_body and so get the full escape and UTF-8 checks, unlike skipped
      // string values.
      if (auto k = string_body(); !k) return fail(k.error());
      if (auto e = colon(); !e) return e;
    }
    enclosing = cur;
  }
}

Expected<void> TextReader::skip_deep_value() {
  const int kept = depth_left_;
  // The limit can be lifted because skip_value does not recurse. The saved budget is put back on
  // failure too, where enter() calls may have been left without their leave().
  depth_left_ = std::numeric_limits<int>::max();
  auto skipped = skip_value();
  depth_left_ = kept;
  return skipped;
}

Expected<void> TextReader::finish() {
  if (peek_ws()) return fail(peek_error("trailing characters"));
  return {};
}

// The text must be exactly one value with nothing but white space around it; finish() turns `1 2`
// into an error.
Expected<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto e = r.finish(); !e) return fail(e.error());
  return v;
}

}  // namespace vault_core::json
