#pragma once
// Reading command arguments and writing optional texts in JSON values.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vault {

// The text at `key` of an object; empty when missing or not a text.
inline std::string text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member at `key` of an object; null when missing.
inline const nlohmann::json& value_arg(const nlohmann::json& args, const char* key) {
  static const nlohmann::json null;
  if (!args.is_object()) return null;
  auto it = args.find(key);
  return it != args.end() ? *it : null;
}

// The list at `key` of an object; empty when missing or not a list.
inline const nlohmann::json& list_arg(const nlohmann::json& args, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& v = value_arg(args, key);
  return v.is_array() ? v : empty;
}

// The truth value at `key` of an object; `fallback` when missing or not true/false.
inline bool bool_arg(const nlohmann::json& args, const char* key, bool fallback) {
  const nlohmann::json& v = value_arg(args, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

// The text, or null.
inline nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace vault
