#pragma once
// Refusals of the helper: the message goes back to the agent unchanged.
#include <stdexcept>
#include <string>

namespace computer_use {

class ActionError : public std::runtime_error {
 public:
  explicit ActionError(std::string message) : std::runtime_error(std::move(message)) {}
  std::string message() const { return what(); }
};

// Keyboard input that would reach the vault app: nothing of the refused key
// was sent. A back end's run fills in how much it sent before (characters
// or presses).
class VaultInput : public ActionError {
 public:
  explicit VaultInput(size_t sent = 0)
      : ActionError("input is refused: it would reach Telvar Vault, which computer use never controls."),
        sent(sent) {}
  size_t sent;
};

}  // namespace computer_use
