#include "vault/chat/agent_log.hpp"

#include <algorithm>
#include <string>

#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault_core/audit_event.hpp"

namespace vault {

void record_agent_use(UnlockedVault& v, const records::FillReq& request, std::string_view vault,
                      std::string_view item, std::string_view title, std::string_view description) {
  auto prefs = load_prefs(v);
  prefs.agentLog.push_back(Json{{"at", now_ms()},
                                {"chatId", request.chatId},
                                {"chat", request.chatTitle},
                                {"site", request.site},
                                {"field", std::string(description)},
                                {"app", request.app},
                                {"vault", std::string(vault)},
                                {"item", std::string(item)},
                                {"title", std::string(title)},
                                {"device", v.device.deviceId}});
  if (prefs.agentLog.size() > kAgentLogLimit)
    prefs.agentLog.erase(prefs.agentLog.begin(),
                         prefs.agentLog.begin() + static_cast<std::ptrdiff_t>(prefs.agentLog.size() - kAgentLogLimit));
  if (auto saved = save_prefs(v, prefs); !saved) log_line("[vault] could not write the agent log: " + saved.error());

  if (!v.session.membership(vault)) return;
  const std::string vault_id(vault);
  std::uint64_t top = v.session.max_counter(v.signer.device_id(), vault).value_or(0);
  if (auto it = v.device.counters.find(vault_id); it != v.device.counters.end()) top = std::max(top, it->second);
  const std::uint64_t counter = top + 1;
  vault_core::audit::Event event{"fill", std::string(item),
                                 std::string(description) + " (chat: " + request.chatTitle + ")"};
  auto audit = v.session.save_audit(vault, {event}, v.signer, counter, now_ms());
  if (!audit) return;
  if (!sync_vault_places(v, {audit->second})) return;
  v.device.counters[vault_id] = counter;
  (void)save_device_file(v.device);
}

}  // namespace vault
