#pragma once
// The JSON value the app's code passes between its rooms.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vault {

using Json = nlohmann::json;

// The text, or null.
inline Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace vault
