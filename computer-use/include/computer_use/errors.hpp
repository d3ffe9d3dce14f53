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

}  // namespace computer_use
