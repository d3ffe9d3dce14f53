#pragma once
// The C library's text for the current errno, for the back ends' messages.
#include <cerrno>
#include <cstring>
#include <string>

namespace vault_native::backends {

inline std::string errno_text() { return std::strerror(errno); }

}  // namespace vault_native::backends
