#pragma once
// The command loop of telvar-invoke: one JSON object per input line,
// {"cmd": name, "args": {...}}, answered in order, one line each:
// {"ok": value} or {"error": text}.
#include <cstdio>
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"

namespace invoke {

// The answer line (without its line feed) for one input line.
std::string answer_line(std::string_view line);

// Reads lines from `in_fd` until its end and writes each answer to `out`,
// flushed, before the next line is read. Input is held in wiping buffers.
void run(int in_fd, std::FILE* out);

}  // namespace invoke
