/*
 * Ends the process with a line on stderr, for spawn_detached.
 */
#include "vault/state/spawn.hpp"

#include <cstdio>
#include <cstdlib>

namespace vault::state {

void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace vault::state
