#pragma once
// JSON of the system: the strict text reader (a cursor that codecs drive, and
// a whole-document parser), with its nesting limit and exact error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vault_core/json_value.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::json {

// Reading text

// A cursor over one JSON document. Codecs drive it; every error it gives
// already carries the " at line {} column {}" suffix.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // Skips white space and peeks at the next byte (none at the end).
  std::optional<char> peek_ws();
  void eat() { ++i_; }

  // msg followed by the place of the last byte read / of the next byte.
  std::string error(std::string_view msg) const;
  std::string peek_error(std::string_view msg) const;

  // After a peeked '"' was eaten: the string up to its closing quote (valid
  // UTF-8, escapes resolved). The view lives until the next read.
  Expected<std::string_view> string_body();
  // After the first byte of an ident was eaten: the rest ("ull", "rue", "alse").
  Expected<void> ident(std::string_view rest);

  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // Reads a number; `negative` after a '-' was eaten.
  Expected<Number> number(bool negative);
  static std::string describe(const Number& n);

  // The error for a value of the wrong kind at the next byte: reads the value
  // to describe it ("invalid type: {}, expected {}"), or a syntax error.
  std::string invalid_type_here(std::string_view expected);

  // Nesting: call before eating '[' or '{' and leave() after the container.
  Expected<void> enter();
  void leave() { ++depth_left_; }

  // Iterating containers after their opening byte was eaten. `more` is false at
  // the closing byte (not eaten); the closers check what follows.
  Expected<bool> next_element(bool& first);
  Expected<bool> next_key(bool& first);  // true: a '"' is next (not eaten)
  Expected<void> colon();
  Expected<void> end_array();
  Expected<void> end_object();

  // Walking a container whose opening byte is next (peeked, not eaten), with
  // its nesting counted. `element()` reads each element; `member(key)` reads
  // each member's value after its key and colon (`key` lives until the value is
  // read). The first failure ends the walk and is answered; a whole walk ends
  // after the closing byte.
  template <class Element>
  Expected<void> read_array(Element&& element);
  template <class Member>
  Expected<void> read_object(Member&& member);
  // The same, with `check_key(key)` (an optional message) asked before the
  // colon: a message is answered at the key, as a duplicate field is.
  template <class CheckKey, class Member>
  Expected<void> read_object(CheckKey&& check_key, Member&& member);

  // A whole value into the value model / skipped (still checked); a skip adds
  // the number of values it passed (containers and their members) to `values`.
  Expected<Value> parse_value();
  Expected<void> skip_value(std::size_t* values = nullptr);
  // A skip past a value nested deeper than the nesting limit: it builds
  // nothing, so any nesting is passed; the syntax is still checked.
  Expected<void> skip_deep_value();

  // The offset of the next byte.
  std::size_t offset() const { return i_; }
  // The end of the document: only white space may follow.
  Expected<void> finish();

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  SecureString scratch_;
};

template <class Element>
Expected<void> TextReader::read_array(Element&& element) {
  if (auto e = enter(); !e) return e;
  eat();
  Expected<void> res;
  bool first = true;
  while (true) {
    auto more = next_element(first);
    if (!more) {
      res = fail(more.error());
      break;
    }
    if (!*more) break;
    if (auto e = element(); !e) {
      res = fail(e.error());
      break;
    }
  }
  leave();
  if (!res) return res;
  return end_array();
}

template <class CheckKey, class Member>
Expected<void> TextReader::read_object(CheckKey&& check_key, Member&& member) {
  if (auto e = enter(); !e) return e;
  eat();
  Expected<void> res;
  bool first = true;
  while (true) {
    auto more = next_key(first);
    if (!more) {
      res = fail(more.error());
      break;
    }
    if (!*more) break;
    eat();
    auto k = string_body();
    if (!k) {
      res = fail(k.error());
      break;
    }
    if (std::optional<std::string> wrong = check_key(*k)) {
      res = fail(error(*wrong));
      break;
    }
    if (auto e = colon(); !e) {
      res = e;
      break;
    }
    if (auto e = member(*k); !e) {
      res = fail(e.error());
      break;
    }
  }
  leave();
  if (!res) return res;
  return end_object();
}

template <class Member>
Expected<void> TextReader::read_object(Member&& member) {
  return read_object([](std::string_view) -> std::optional<std::string> { return std::nullopt; },
                     std::forward<Member>(member));
}

// Parses one whole JSON document into a value.
Expected<Value> parse(std::string_view text);

}  // namespace vault_core::json
