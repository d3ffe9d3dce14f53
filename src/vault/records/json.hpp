#pragma once
// The JSON value the app's code passes between its rooms.
#include <nlohmann/json.hpp>

namespace vault {

using Json = nlohmann::json;

}  // namespace vault
