#pragma once
// One row of the item list per item: what it is, where it lives, a title and
// a detail line; never a secret value.
#include "vault/state/agent.hpp"
#include "vault_core/session.hpp"

namespace vault {

Json item_row(const vault_core::session::CurrentItem& entry);

}  // namespace vault
