#pragma once
// The app's diagnostic lines ("[vault] ..."), written to standard error. Tests
// catch them with a sink of their own.
#include <functional>
#include <string>
#include <string_view>

namespace vault::state {

using LogSink = std::function<void(std::string_view line)>;

void log_line(std::string_view line);
// Replaces the sink (none restores standard error); answers the old one.
LogSink set_log_sink(LogSink sink);

}  // namespace vault::state
