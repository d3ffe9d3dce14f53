#pragma once
// How a server too old for a feature refuses it: the agent passes on the
// server's own words, which are the only sign of it.
#include <string_view>

namespace vault {

// The server keeps only the account's set-up (no further vaults).
inline bool refusal_only_setup(std::string_view text) { return text.find("only account setup") != std::string_view::npos; }

// The server never answered the request (it does not know it).
inline bool refusal_no_answer(std::string_view text) {
  return text.find("did not answer in time") != std::string_view::npos;
}

// Either: the server is too old for what was asked.
inline bool server_too_old(std::string_view text) { return refusal_only_setup(text) || refusal_no_answer(text); }

}  // namespace vault
