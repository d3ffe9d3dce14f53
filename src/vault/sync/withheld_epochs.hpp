#pragma once
// A shared vault this account owns converges on keys its members hold: a live
// item whose newest revision is sealed under an epoch some member was never
// granted is sealed again under the vault's current key.
#include "vault/state/state.hpp"

namespace vault::sync {

// Seals such items again in every shared vault this account owns, when the
// grants the server showed prove every member holds the current epoch;
// failures are logged and the next unlock or refresh tries again.
void reseal_under_granted_epoch(state::UnlockedVault& v);

}  // namespace vault::sync
