#pragma once
// Browser sessions the person approved for an AI chat. This build has no
// browser relay that could ask for one, so none is ever held; the close
// handler and the auto-lock watcher ask all the same.

namespace vault {

// Whether an approval that has not expired remains.
bool has_browser_grants();

}  // namespace vault
