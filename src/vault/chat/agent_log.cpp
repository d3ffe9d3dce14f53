/*
 * Writes down one use of an entry by an AI chat or browser session: a row goes into the log kept
 * in the settings, then an audit event is published if the session has a membership for the vault.
 * The two writes are independent: a failed settings save does not hold back the audit event. A
 * failure in either ends as a log line, so callers get no result to check.
 */
#include "vault/chat/agent_log.hpp"

#include <string>

#include "vault/state/log.hpp"
#include "vault/sync/publish.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault_core/audit_event.hpp"

namespace vault::chat {

void record_agent_use(state::UnlockedVault& v, const records::FillReq& request, std::string_view vault,
                      std::string_view item, std::string_view title, std::string_view description) {
  auto prefs = sync::load_prefs(v);
  prefs.agentLog.push_back(Json{{"at", state::now_ms()},
                                {"chatId", request.chatId},
                                {"chat", request.chatTitle},
                                {"site", request.site},
                                {"field", std::string(description)},
                                {"app", request.app},
                                {"vault", std::string(vault)},
                                {"item", std::string(item)},
                                {"title", std::string(title)},
                                {"device", v.device().deviceId}});
  // New rows go on the back, so the surplus is cut from the front: 201 rows lose the first one.
  // The size test also keeps the unsigned subtraction from wrapping.
  if (prefs.agentLog.size() > kAgentLogLimit)
    prefs.agentLog.erase(prefs.agentLog.begin(),
                         prefs.agentLog.begin() + static_cast<std::ptrdiff_t>(prefs.agentLog.size() - kAgentLogLimit));
  if (auto saved = sync::save_prefs(v, prefs); !saved) state::log_line("[vault] could not write the agent log: " + saved.error());

  if (!v.session().membership(vault)) return;
  // With the description "password" and a chat titled Trip, the event text is "password (chat:
  // Trip)".
  sync::AuditRecord record{std::string(vault), {vault_core::audit::Event{
                                              "fill", std::string(item),
                                              std::string(description) + " (chat: " + request.chatTitle + ")"}}};
  if (auto published = sync::publish_audit(v, std::move(record)); !published) {
    state::log_line("[vault] could not record the agent's use: " + published.error());
  }
}

}  // namespace vault::chat
