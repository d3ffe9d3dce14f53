#pragma once
// Who is at the other end of a connection: the agent, the tray app, or nobody.
// On this platform there are no code signatures, so peers are trusted by the
// path of their executable. A peer must also run as our own user, and must
// still be the same live process after its executable was read.
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace computer_use {

enum class PeerRole { agent, tray };

class PeerTrust {
 public:
  // Paths are stored resolved (realpath; unchanged when that fails).
  PeerTrust(const std::optional<std::string>& trusted_agent,
            const std::optional<std::string>& trusted_tray, uid_t self_uid = geteuid());

  std::optional<PeerRole> role(int fd) const;

  const std::optional<std::string>& trusted_agent() const { return agent_; }
  const std::optional<std::string>& trusted_tray() const { return tray_; }

  // The executable path of a process, none when it cannot be read.
  static std::optional<std::string> path_of(pid_t pid);

 private:
  std::optional<std::string> agent_;
  std::optional<std::string> tray_;
  uid_t self_uid_;
};

}  // namespace computer_use
