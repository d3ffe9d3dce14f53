#pragma once
// How a server refuses: the agent passes on the server's own words, which are
// the only sign of why; their code is given here, where the refusal is read.
#include <string>
#include <string_view>

#include "vault/state/app_error.hpp"

namespace vault::state {

// The code of a server's refusal text.
inline ErrorCode refusal_code(std::string_view text) {
  if (text.find("only account setup") != std::string_view::npos) return ErrorCode::ServerOnlySetup;
  if (text.find("did not answer in time") != std::string_view::npos) return ErrorCode::ServerNoAnswer;
  if (text.find("turned off for you") != std::string_view::npos) return ErrorCode::ServerTurnedOff;
  if (text.find("not reachable") != std::string_view::npos) return ErrorCode::ServerUnreachable;
  return ErrorCode::Plain;
}
inline AppError server_refusal(std::string text) {
  const ErrorCode code = refusal_code(text);
  return AppError(code, std::move(text));
}

// The server keeps only the account's set-up (no further vaults).
inline bool refusal_only_setup(const AppError& e) { return e.code == ErrorCode::ServerOnlySetup; }

// The server never answered the request (it does not know it).
inline bool refusal_no_answer(const AppError& e) { return e.code == ErrorCode::ServerNoAnswer; }

// Either: the server is too old for what was asked.
inline bool server_too_old(const AppError& e) { return refusal_only_setup(e) || refusal_no_answer(e); }

// A text alone has lost its code: these read only the error value itself.
bool refusal_only_setup(const std::string&) = delete;
bool refusal_no_answer(const std::string&) = delete;
bool server_too_old(const std::string&) = delete;

}  // namespace vault::state
