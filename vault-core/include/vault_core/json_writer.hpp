#pragma once
// JSON of the system: the compact and pretty writers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/json_value.hpp"

namespace vault_core::json {

// Writing text

class Writer {
 public:
  enum class Form { Compact, Pretty };
  explicit Writer(std::string& out, Form form = Form::Compact) : out_(out), form_(form) {}

  void begin_json_object();
  void end_json_object();
  void begin_json_array();
  void end_json_array();
  // The key of the next object member.
  void key(std::string_view k);

  void string(std::string_view s);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);  // non-finite numbers are written null
  void boolean(bool b);
  void null();
  // A value; objects in ascending byte order of their keys.
  void value(const Value& v);

 private:
  void before_value();
  void newline_indent();
  std::string& out_;
  Form form_;
  struct Level {
    bool array;
    bool any;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// A text as a JSON string, escaped as the writers do.
void append_quoted(std::string& out, std::string_view s);

// Compact / pretty text of a value (keys in ascending byte order).
std::string dump(const Value& v);
std::string dump_pretty(const Value& v);

}  // namespace vault_core::json
