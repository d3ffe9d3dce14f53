/*
 * Appends JSON text to a string, either compact or indented. Value calls pass through
 * before_value, which places the comma and line break from the innermost open level; key does this
 * itself and sets after_key_ so that its value adds nothing more. Callers must pair begin with end
 * and follow a key with one value, since misuse is not detected. Writer::value drives these calls
 * over a whole tree, and dump reserves the exact size from compact_size, which therefore has to
 * follow any change to the compact layout.
 */
#include "vault_core/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vault_core::json {

// Copies stretches without escapes in one append; `start` is the first byte not yet written. For
// a"b the quote at index 1 flushes "a", writes the escape and sets start to 2, and the tail "b"
// goes out after the loop. Bytes from 0x80 up pass unchanged, so UTF-8 is kept as it is.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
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
        // This continues the for loop, so the code after the switch runs just for bytes that need
        // an escape. Control characters without a short form arrive there with esc still null.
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

// Two spaces for each open level. The end calls pop their level first, which lines the closing
// bracket up with the line that opened it.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void Writer::before_value() {
  // key has already written the comma and indent for this member, so the flag is used up and
  // nothing is added.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container has no separator and no indent.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.any) out_.push_back(',');
  top.any = true;
  if (form_ == Form::Pretty) newline_indent();
}

// Needs an open level, because back() on an empty stack is undefined. Repeated keys are written as
// they come.
void Writer::key(std::string_view k) {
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
  // Pushed after before_value, so the comma and indent ahead of the brace were decided by the
  // enclosing level and the new one starts empty.
  stack_.push_back({false, false});
}

void Writer::end_json_object() {
  const Level l = stack_.back();
  stack_.pop_back();
  // An empty object stays "{}" in the pretty form too; a line break comes just after members.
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
  // JSON has no way to write NaN or an infinity, so they become null. The format_f64 forms for
  // finite values, such as "1.0" and "1e16", are valid JSON numbers.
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

// Recurses once for each nesting level and writes members in the object's own iteration order.
// Types without a case, byte arrays among them, come out as null.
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
    default: null(); break;
  }
}

namespace {

// Bytes a text takes as a JSON string, escaped as append_quoted writes it.
std::size_t quoted_size(std::string_view s) {
  std::size_t n = 2;
  for (const char ch : s) {
    switch (static_cast<unsigned char>(ch)) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t': n += 2; break;
      default: n += static_cast<unsigned char>(ch) >= 0x20 ? 1 : 6;
    }
  }
  return n;
}

// Bytes of the compact text of a value.
std::size_t compact_size(const Value& v) {
  // Mirrors Writer::value case by case. {"a":[1,2]} counts 5 for the array, 3 + 1 for the key and
  // colon, and 2 for the braces: 11 bytes.
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case Value::value_t::number_unsigned: return fmt::formatted_size("{}", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::formatted_size("{}", v.get<std::int64_t>());
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) ? format_f64(d).size() : 4;
    }
    case Value::value_t::string: return quoted_size(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      const auto& a = v.get_ref<const Array&>();
      // Brackets plus one comma between neighbours. Empty is handled apart because the unsigned
      // size minus one would wrap.
      std::size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const auto& e : a) n += compact_size(e);
      return n;
    }
    case Value::value_t::object: {
      const auto& o = v.get_ref<const Object&>();
      std::size_t n = 2 + (o.empty() ? 0 : o.size() - 1);
      for (const auto& [k, e] : o) n += quoted_size(k) + 1 + compact_size(e);
      return n;
    }
    default: return 4;
  }
}

}  // namespace

// Sized first, so the text is never regrown: a value with secrets leaves no
// freed copy of a partial text behind.
std::string dump(const Value& v) {
  std::string out;
  out.reserve(compact_size(v));
  Writer(out).value(v);
  return out;
}
// compact_size counts no line breaks or indents, so it gives no exact size to reserve for this
// layout.
std::string dump_pretty(const Value& v) {
  std::string out;
  Writer(out, Writer::Form::Pretty).value(v);
  return out;
}

}  // namespace vault_core::json
