#pragma once
// JSON of the system, part one: the value model and the texts every reader
// error is made of.
//
// Value model: `json::Value` is nlohmann::json. Numbers keep unsigned, signed
// and floating-point apart; objects hold each key once, in ascending byte order.
//
// Errors are one line of text (`json::Expected<T>`). Readers working on text
// end every error with " at line {} column {}"; readers working on a value add
// nothing.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vault_core::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

template <class T>
using Expected = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Texts

// Shortest text that reads back to the same double: "5.0", "0.1", "1e21",
// "1.5e-7" (the form the writers use and value descriptions show).
std::string format_f64(double d);
// A text as a quoted debug text: string "a\"b".
std::string debug_quote(std::string_view s);
// What an error says was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string invalid_type(std::string_view found, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(std::string_view found, std::string_view expected);  // "invalid value: {}, expected {}"
std::string invalid_length(std::size_t n, std::string_view expected);         // "invalid length {}, expected {}"
std::string missing_field(std::string_view key);                               // "missing field `{}`"
std::string duplicate_field(std::string_view key);                             // "duplicate field `{}`"
// "unknown variant `{}`, expected {}" with the texts as "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& texts);
// "struct {} with {} element(s)".
std::string struct_with(std::string_view name, std::size_t members);

// Every text inside `v` overwritten with zeros, whole buffers (keys are not
// secrets). For values that carried secrets, before they go.
void wipe_texts(Value& v) noexcept;

}  // namespace vault_core::json
