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

// The text, or null.
inline nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace vault
