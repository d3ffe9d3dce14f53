#pragma once
// An error of the app: the text shown unchanged, and a code made where the
// failure happens that callers test instead of the words.
#include <cstdint>
#include <ostream>
#include <string>

#include "vault_native/error.hpp"

namespace vault::state {

enum class ErrorCode : std::uint8_t {
  Plain,              // nothing particular to act on
  AgentUnreachable,   // no connection to the agent
  AgentNotSent,       // the request did not go out whole
  AgentTimeout,       // the agent did not answer in time
  AgentConnection,    // the connection broke before the whole answer came
  AgentMalformed,     // the agent's answer did not read
  ServerOnlySetup,    // the server is too old: it keeps only the account's set-up
  ServerNoAnswer,     // the server is too old: it never answered the request
  ServerTurnedOff,    // vault is turned off for this person on the server
  ServerUnreachable,  // the agent cannot reach the server
  DifferentAccount,   // the server holds another account of this person
  OtherAccountPlace,  // a place holds another vault account
  EmbeddedUnavailable,  // owner unlock inside the window is not possible here
  Cancelled,            // the person cancelled the owner check
};

struct AppError {
  ErrorCode code = ErrorCode::Plain;
  std::string text;

  AppError() = default;
  AppError(ErrorCode c, std::string t) : code(c), text(std::move(t)) {}
  // A text with no code of its own.
  AppError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  AppError(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)

  // Where only the text travels on.
  operator const std::string&() const { return text; }  // NOLINT(google-explicit-constructor)
};

// A platform service's failure: its display text, cancelled by its kind.
inline AppError native_failure(const vault_native::Error& e) {
  return AppError(e.kind() == vault_native::ErrorKind::Cancelled ? ErrorCode::Cancelled : ErrorCode::Plain, e.text());
}

// The text (for logs and test messages).
inline std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.text; }

}  // namespace vault::state
