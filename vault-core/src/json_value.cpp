/*
 * Turns JSON values, numbers and strings into the text used in messages, and overwrites the
 * strings inside a value. describe is the centre: it picks a phrase by type, sending floats
 * through format_f64 and strings through debug_quote, and its result fits the `found` argument of
 * invalid_type and invalid_value. format_f64 also supplies the digits for finite numbers in the
 * JSON writer, so a change of layout there changes written documents as well as messages. The
 * functions share no state and can be called in any order.
 */
#include "vault_core/json_value.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vault_core/secure.hpp"

namespace vault_core::json {

// Splits the number into its digits and a power of ten, then chooses a layout by where the decimal
// point falls. 125.0 gives digits "125" and exp10 2, so kk is 3 and k is 0, and the text is
// "125.0".
std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // The sign is written here and the rest works on the magnitude. signbit is also set for negative
  // zero, which becomes "-0.0".
  if (std::signbit(d)) out.push_back('-');
  const double a = std::fabs(d);
  if (a == 0) return out + "0.0";
  // Shortest round-trip digits, then the layout the writers use.
  char buf[64];
  // The longest shortest-form double has 17 digits, a point and a three-digit exponent, well
  // within 64 bytes, so the error code needs no test.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view es = sci.substr(e_at + 1);
  // from_chars accepts a minus but not a plus; left in place, the plus would stop the parse and
  // exp10 would stay 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;       // 10^(kk-1) <= a < 10^kk
  const int k = kk - length;      // a = digits * 10^k
  // Whole numbers below 10^16 are padded with zeros: 1200 has digits "12", kk 4 and k 2, giving
  // "1200.0". 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions down to kk -4: 0.00125 has kk -2, so two zeros go before "125". 0.000001 has
    // kk -5 and is written "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    // The point follows the first digit, so the exponent is kk - 1: digits "15" with kk 301 give
    // "1.5e300".
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

namespace {

bool printable(utf8proc_int32_t c) {
  // The plain space belongs to category ZS, refused below, so it has to be let through first.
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

bool grapheme_extend(utf8proc_int32_t c) {
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;  // emoji modifiers extend clusters but are symbols
  return utf8proc_get_property(c)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

// Quotes a text for a message with control and invisible characters made visible. Text that is not
// UTF-8 is accepted too, so this cannot fail on bad input.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Moving on by one byte keeps the loop going and finds the next valid character; a three-byte
    // character cut after two bytes gives two replacement marks.
    if (n <= 0) {  // not UTF-8: shown as the replacement character
      out += "\xEF\xBF\xBD";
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

// Scalars bring their content into the text, while containers and byte arrays are named by kind
// alone.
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

// `found` goes in without quotes, so it must already be a phrase: "integer `5`" with "a string"
// gives "invalid type: integer `5`, expected a string".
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

// The wording follows the number of choices: `a` alone, `a` or `b` for two, and one of `a`, `b`,
// `c` from three up, in the order given.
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

// Walks arrays and objects recursively, as deep as the value is nested. Only string values are
// overwritten; object keys, numbers and the structure itself stay, and strings keep their length.
void wipe_texts(Value& v) noexcept {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    // Capacity rather than size, so that characters left over from an earlier, longer text are
    // covered as well.
    if (s.capacity() > 0) wipe(s.data(), s.capacity());
  } else if (v.is_array()) {
    for (auto& e : v.get_ref<Array&>()) wipe_texts(e);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.get_ref<Object&>()) wipe_texts(e);
  }
}

}  // namespace vault_core::json
