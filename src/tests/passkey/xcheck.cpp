// Registers a passkey and signs in with it through the passkey socket, as the
// companion does, and prints credentialId, userHandle, attestationObject,
// authenticatorData and signature (base64url), one per line.
//   passkey_xcheck <rpId> <client data hash, base64url>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "dev_agent.hpp"
#include "owner_double.hpp"
#include "passkey_companion.hpp"
#include "vault_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Only the answer goes to standard output; the agent's lines go to standard error.
  const int answer_fd = ::dup(1);
  ::dup2(2, 1);
  test_support::DevAgent agent;
  if (!agent.ready()) return 3;
  test_support::PasskeyCompanion companion;
  test_support::OwnerScope owner;
  auto v = test_support::make_vault("local");
  test_support::add_vault(v, "a1", "Personal");
  vault::state::install_unlocked_vault(std::move(v));
  if (!companion.listen()) return 4;

  const std::string handle = "dXNlci0xMjM0";  // "user-1234"
  const auto made = companion.ask({{"op", "register"},
                                   {"rpId", argv[1]},
                                   {"userName", "alice"},
                                   {"userHandle", handle},
                                   {"clientDataHash", argv[2]}});
  if (!made.is_object() || !made.contains("credentialId")) {
    std::cerr << "register: " << made.dump() << "\n";
    return 5;
  }
  const auto signed_in = companion.ask({{"op", "assert"},
                                        {"rpId", argv[1]},
                                        {"clientDataHash", argv[2]},
                                        {"credentialId", made["credentialId"]}});
  if (!signed_in.is_object() || !signed_in.contains("signature")) {
    std::cerr << "assert: " << signed_in.dump() << "\n";
    return 6;
  }
  const std::string answer = made["credentialId"].get<std::string>() + '\n' +
                             signed_in["userHandle"].get<std::string>() + '\n' +
                             made["attestationObject"].get<std::string>() + '\n' +
                             signed_in["authenticatorData"].get<std::string>() + '\n' +
                             signed_in["signature"].get<std::string>() + '\n';
  if (::write(answer_fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 7;
  companion.stop();
  vault::state::reset_vault_state_for_tests();
  return 0;
}
