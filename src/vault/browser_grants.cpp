/*
 * Answers that no browser grant is held, without any state.
 */
#include "vault/browser_grants.hpp"

namespace vault {

bool has_browser_grants() { return false; }

}  // namespace vault
