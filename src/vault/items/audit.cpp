#include "vault/items/audit.hpp"

#include <algorithm>

#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/records/sync.hpp"

namespace vault {

std::expected<void, std::string> record_audit_entry(UnlockedVault& v, std::string_view vault, std::string_view item,
                                                    std::string_view action, std::string_view field) {
  if (!v.session.membership(vault)) return {};
  if (action != "copy" && action != "fill" && action != "reveal") return {};
  const std::string id(vault);
  std::uint64_t top = v.session.max_counter(v.signer.device_id(), vault).value_or(0);
  if (auto it = v.device.counters.find(id); it != v.device.counters.end()) top = std::max(top, it->second);
  const std::uint64_t counter = top + 1;
  const vault_core::session::Event event{std::string(action), std::string(item), std::string(field)};
  auto saved = v.session.save_audit(vault, {event}, v.signer, counter, now_ms());
  if (!saved) return std::unexpected(saved.error().text());
  const auto& envelope = saved->second;
  // The counter is kept before the push, so a revision that did reach the
  // server never has its counter used again.
  const auto previous = v.device.counters;
  v.device.counters[id] = counter;
  if (auto written = save_device_file(v.device); !written) {
    v.device.counters = previous;
    v.session.forget(vault, envelope.rev);
    return std::unexpected(written.error());
  }
  if (auto pushed = agent_push(v.serverId, {records::envelope_to_value(envelope)}); !pushed) {
    // Only the unsent revision goes; earlier audit records stay.
    v.session.forget(vault, envelope.rev);
    return std::unexpected("Not recorded: " + pushed.error());
  }
  return {};
}

}  // namespace vault
