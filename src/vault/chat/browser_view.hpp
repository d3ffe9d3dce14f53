#pragma once
// The approval banner's view of one pending browser request.
#include <expected>
#include <functional>
#include <string>

#include "vault/chat/browser_ops.hpp"
#include "vault/records/json.hpp"
#include "vault/records/relay.hpp"
#include "vault/state/state.hpp"

namespace vault::chat {

// Who asks, for what, on which page, the entries that fit and where new ones
// would go. `page` is the request's page lookup (request_page_info). Called
// under the vault-state lock; never fails.
Json pending_request_view(const state::UnlockedVault& v, const records::FillReq& req,
                          const std::expected<PageInfo, std::string>& page);

// The request list's row maker for a browser request: looks the page up now
// (it may ask the browser), builds the view later under the lock.
std::function<Json(const state::UnlockedVault&)> browser_request_row(const records::FillReq& req);

}  // namespace vault::chat
