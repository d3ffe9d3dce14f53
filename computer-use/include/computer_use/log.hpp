#pragma once
// Diagnostics: one "[computer-use] " line each, through the system log.
#include <functional>
#include <string>
#include <string_view>

namespace computer_use::log {

void line(std::string_view text);  // text without the prefix

// Tests capture lines here instead of the system log (empty: system log).
void set_sink(std::function<void(const std::string&)> sink);

}  // namespace computer_use::log
