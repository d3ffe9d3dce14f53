#pragma once
// Reading the card provider's JSON answers, whose strings may hold tokens and
// card numbers, and trimming their texts for display.
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault_core/secure.hpp"

namespace vault::cards::ramp {

// JSON whose strings, keys and reader buffers are all wiped when freed.
using SecureJson = nlohmann::basic_json<std::map, std::vector, vault_core::SecureString>;

// The answer body as JSON, read by the system's strict reader with its
// nesting limit; discarded when it is not JSON or nested too deeply.
SecureJson parse_answer(const vault_core::SecureString& body);

// obj[key] when obj is an object holding key, else null.
inline const SecureJson& member(const SecureJson& obj, const char* key) {
  static const SecureJson null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

inline std::string_view string_or_empty(const SecureJson& v) {
  return v.is_string() ? v.get_ref<const vault_core::SecureString&>().view() : std::string_view{};
}

// Without leading and trailing ASCII white space.
inline std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}


}  // namespace vault::cards::ramp
