#pragma once
// How a command answers: once, with its result or its error text.
#include <functional>
#include <string>

namespace app {

// ok: the answer as compact JSON (object keys in ascending byte order, "null"
// for a command that yields nothing); else the error text, shown unchanged.
using Reply = std::function<void(bool ok, std::string text)>;

}  // namespace app
