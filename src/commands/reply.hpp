#pragma once
// How a command answers: once, with its result or its error text and code.
#include <functional>
#include <string>

#include "vault/state/app_error.hpp"

namespace app {

// ok: the answer as compact JSON (object keys in ascending byte order, "null"
// for a command that yields nothing) and no code; else the error text, shown
// unchanged, and the code made where the failure happened.
using Reply = std::function<void(bool ok, std::string text, vault::state::ErrorCode code)>;

}  // namespace app
