/*
 * Adds and removes the places that keep a vault's revisions, the local one and servers, and builds
 * the rows that show them. Two forms of a place run through the code: an address, used in place
 * lists and for comparing, and a server id, used for agent calls; "local" serves as both. Adding
 * prepares the server, writes the place list and then copies the revisions. Removing goes the
 * other way round: it reads the place, fills the remaining ones, and only then drops the vault
 * there and writes the shorter list. Both edits are refused unless the account owns the vault and
 * it has no member list.
 */
#include "vault/sync/place_edit.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>

#include "vault/state/agent.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/server_account.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/sync_agent.hpp"
#include "vault/sync/vault_records.hpp"

namespace vault::sync {
namespace {

namespace vk = vault_core::vault_key;

// The mere presence of a member list counts as shared, even if the list names nobody else.
bool owned_unshared(const state::UnlockedVault& v, std::string_view vault) {
  return v.session().role(vault) == vault_core::Role::Owner && !v.session().membership(vault);
}

// The place as compared: "local" exactly, else the normalised address.
std::string place_target(std::string_view place) {
  return place == state::kLocalPlace ? std::string(state::kLocalPlace) : normalize_server_url(place);
}

const ServerInfo* server_at(const std::vector<ServerInfo>& servers, std::string_view target) {
  for (const auto& s : servers) {
    if (normalize_server_url(s.url) == target) return &s;
  }
  return nullptr;
}

// The agent's server that keeps a place: by address, or the home server by id.
const ServerInfo* place_server(const state::UnlockedVault& v, const std::vector<ServerInfo>& servers,
                               std::string_view place, std::string_view home) {
  // The second test finds the home server by its id when the agent lists it under another address.
  // `home` is compared as it stands, so it has to be in normalised form already.
  const std::string norm = normalize_server_url(place);
  for (const auto& s : servers) {
    if (normalize_server_url(s.url) == norm) return &s;
    if (!home.empty() && norm == home && s.id == v.server_id()) return &s;
  }
  return nullptr;
}

Json place_row(const state::UnlockedVault& v, const std::vector<ServerInfo>& servers, const std::string& place,
               std::string_view home) {
  if (place == state::kLocalPlace) {
    return Json{{"place", place}, {"kind", "local"}, {"label", "This Mac"}, {"reachable", true},
                {"connected", true}, {"home", false}};
  }
  // "reachable" says only that the agent lists a server for the place, while "connected" is that
  // server's own state. A place without a server is still shown, labelled with its address.
  const ServerInfo* s = place_server(v, servers, place, home);
  return Json{{"place", place},
              {"kind", "server"},
              {"label", s && !s->label.empty() ? s->label : place},
              {"reachable", s != nullptr},
              {"connected", s ? s->connected : false},
              {"home", !home.empty() && normalize_server_url(place) == home}};
}

// Sends at most kPushBatch envelopes at a time and stops at the first failure, with the earlier
// batches already sent. An empty list sends nothing and succeeds.
std::expected<void, std::string> push_all(std::string_view place, const std::vector<vault_core::Envelope>& envelopes) {
  for (std::size_t i = 0; i < envelopes.size(); i += kPushBatch) {
    const std::size_t end = std::min(envelopes.size(), i + kPushBatch);
    std::vector<Json> batch;
    for (std::size_t j = i; j < end; ++j) batch.push_back(records::envelope_to_value(envelopes[j]));
    if (auto pushed = agent_push(place, batch); !pushed) return pushed;
  }
  return {};
}

}  // namespace

// Makes one grant for each epoch, from the account to itself. The receiving key is this account's
// own kemPub whatever `account` says, so `account` has to be this account's id. One missing key
// fails the whole call, so a caller never gets grants for only some of the epochs.
std::expected<std::vector<vk::VaultKeyGrant>, std::string> grant_every_epoch(const state::UnlockedVault& v,
                                                                            std::string_view vault,
                                                                            const std::vector<std::uint64_t>& epochs,
                                                                            std::string_view account) {
  std::vector<vk::VaultKeyGrant> out;
  for (const auto epoch : epochs) {
    auto key = v.session().vault_key_at(vault, epoch);
    if (!key) return std::unexpected(std::string(kVaultKeyMissing));
    auto g = vk::grant(key->view(), std::string(vault), epoch, std::string(account), v.session().account_public().kemPub,
                       std::string(account), v.session().account_keyset());
    if (!g) return std::unexpected(g.error().text());
    out.push_back(std::move(*g));
  }
  return out;
}

std::expected<std::vector<vk::VaultKeyGrant>, std::string> self_grants(const state::UnlockedVault& v, std::string_view vault) {
  return grant_every_epoch(v, vault, v.session().vault_epochs(vault), v.session().account_public().accountId);
}

std::expected<std::uint64_t, state::AppError> add_vault_place(state::UnlockedVault& v, std::string_view vault,
                                                          std::string_view place) {
  if (!owned_unshared(v, vault)) return std::unexpected(std::string(kOnlyOwnUnsharedAdd));
  const std::string target = place_target(place);
  if (target.empty()) return std::unexpected(std::string(kNoPlaceNamed));
  auto servers = agent_servers();
  const auto current = vault_place_ids(v, vault, server_url_by_id(v, servers));
  // Both sides are brought to the compared form, so another spelling of an address already in the
  // list is refused too.
  for (const auto& p : current) {
    if (place_target(p) == target) return std::unexpected(std::string(kAlreadyKeptThere));
  }

  // The id goes to the agent, while `target`, the address, goes into the place list. For the local
  // place the two are the same word, and the server steps are skipped.
  std::string place_id(state::kLocalPlace);
  PendingGrants pending;
  if (target != state::kLocalPlace) {
    const ServerInfo* server = server_at(servers, target);
    if (!server) return std::unexpected(std::string(kNotConnectedToServer));
    if (!server->connected) {
      return std::unexpected(fmt::format("{} is not reachable right now.", server->label.empty() ? server->url : server->label));
    }
    place_id = server->id;
    // The grants are made before the server is contacted, so a missing vault key ends the call
    // with nothing changed there.
    auto grants = self_grants(v, vault);
    if (!grants) return std::unexpected(std::move(grants.error()));
    auto put = put_account_on_server(v, place_id, *grants);
    if (!put) return std::unexpected(std::move(put.error()));
    // When the account step answers true, no grants are left pending for this server; when it
    // answers false, they travel with the vault record written next.
    pending.emplace_back(place_id, *put ? std::vector<vk::VaultKeyGrant>{} : std::move(*grants));
  }

  auto places = vault_place_ids(v, vault, server_url_by_id(v, servers));
  places.push_back(target);
  if (auto put = put_vault_on_server(v, vault, places, pending); !put) return std::unexpected(std::move(put.error()));

  // Revisions are sent after the place list is written, so a failed push returns its error with
  // the place already listed. They are noted as taken only once every batch went through.
  const auto envelopes = v.session().envelopes(vault);
  if (auto pushed = push_all(place_id, envelopes); !pushed) return std::unexpected(std::move(pushed.error()));
  v.remember_taken(place_id, envelopes);
  return envelopes.size();
}

// Makes sure the vault is on a server that sharing can use. Without a home server, the one named
// by `server_id` is added as a place; with one, `server_id` is not looked at and the vault goes to
// the home server, unless it is kept there already.
std::expected<void, state::AppError> share_server_for_vault(state::UnlockedVault& v, std::string_view vault,
                                                            const std::optional<std::string>& server_id,
                                                            std::string_view purpose) {
  const auto servers = agent_servers();
  auto address_of = [&](std::string_view id) -> std::string {
    for (const auto& s : servers) {
      if (s.id == id) return normalize_server_url(s.url);
    }
    return {};
  };
  if (!v.device().homeServer) {
    if (!server_id) {
      return std::unexpected(fmt::format("{}: keep this vault on a Telvar server first, in Sync & sharing.", purpose));
    }
    const std::string address = address_of(*server_id);
    // The lookup answers an empty string for an unlisted id, and this stops it before it could be
    // taken for a place.
    if (address.empty()) return std::unexpected(std::string("This Mac does not know that server's address yet. Try again in a moment."));
    if (auto added = add_vault_place(v, vault, address); !added) return std::unexpected(std::move(added.error()));
    return {};
  }
  const auto ids = place_server_ids(v, vault, servers);
  if (std::find(ids.begin(), ids.end(), v.server_id()) != ids.end()) return {};
  const std::string address = address_of(v.server_id());
  if (address.empty()) {
    return std::unexpected(
        std::string("This Mac does not know the address of your vault's server yet. Try again in a moment."));
  }
  if (auto added = add_vault_place(v, vault, address); !added) return std::unexpected(std::move(added.error()));
  return {};
}

std::expected<Json, std::string> places_view(std::string_view vault) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    const auto servers = agent_servers();
    const std::string home = server_url_by_id(v, servers);
    const bool shared = v.session().membership(vault) != nullptr;
    const bool owner = v.session().role(vault) == vault_core::Role::Owner;
    const auto places = vault_place_ids(v, vault, home);
    Json rows = Json::array();
    // Holds the compared form and not the text shown in the rows, so server_rows gets each address
    // in one spelling.
    std::set<std::string, std::less<>> kept;
    for (const auto& p : places) {
      rows.push_back(place_row(v, servers, p, home));
      kept.insert(p == state::kLocalPlace ? p : normalize_server_url(p));
    }
    const bool local_available = std::find(places.begin(), places.end(), state::kLocalPlace) == places.end();
    return Json{{"places", std::move(rows)},
                {"servers", server_rows(servers, kept)},
                {"shared", shared},
                {"owner", owner},
                {"localAvailable", local_available}};
  });
}

std::expected<Json, state::AppError> add_place(std::string_view vault, std::string_view place) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, state::AppError> {
    auto copied = add_vault_place(v, vault, place);
    if (!copied) return std::unexpected(std::move(copied.error()));
    return Json{{"copied", *copied}};
  });
}

// Takes a vault off one place without losing revisions that only this place had. Until the drop is
// sent, each failure returns with the vault still on the place and the place list unchanged, so
// the removal can be tried again.
std::expected<Json, std::string> remove_place(std::string_view vault, std::string_view place) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    if (!owned_unshared(v, vault)) return std::unexpected(std::string(kOnlyOwnUnsharedMove));
    const auto servers = agent_servers();
    const std::string home = server_url_by_id(v, servers);
    const auto places = vault_place_ids(v, vault, home);
    const std::string target = place_target(place);
    std::vector<std::string> remaining;
    for (const auto& p : places) {
      if (place_target(p) != target) remaining.push_back(p);
    }
    // Equal sizes mean that nothing matched the target. Both this and the check for an empty rest
    // come before any reading or sending.
    if (remaining.size() == places.size()) return std::unexpected(std::string(kNotKeptThere));
    if (remaining.empty()) return std::unexpected(std::string(kKeepSomewhere));
    // The account's other computers find its vaults through the home server:
    // a vault kept on other servers stays there too.
    if (!home.empty() && target == home &&
        std::any_of(remaining.begin(), remaining.end(), [](const std::string& p) { return p != state::kLocalPlace; })) {
      // Reached, for example, with the home server, a second server and the local place in the
      // list. With only the home server and the local place, the home server can be removed.
      const ServerInfo* s = server_at(servers, home);
      const std::string label = s && !s->label.empty() ? s->label : std::string(place);
      return std::unexpected(fmt::format(fmt::runtime(kHomeStays), label));
    }

    // The reads and pushes below keep the lock: the place list decided here is
    // the one written at the end.
    std::optional<state::state_lock::HeldScope> held;
    // Held through an optional so that it can be let go before the final write; an early return
    // releases it as well.
    held.emplace();
    // What the place holds that this computer has not seen yet (another
    // computer's save that reached only this place) is read first.
    std::string target_id;
    std::string target_label = std::string(place);
    if (target == state::kLocalPlace) {
      target_id = state::kLocalPlace;
    } else if (!home.empty() && target == home) {
      target_id = v.server_id();
    }
    // The home server already has its id, so it can go on without being in the agent's list. Any
    // other server gets its id only here, and without one the removal stops below.
    if (const ServerInfo* s = target == state::kLocalPlace ? nullptr : server_at(servers, target)) {
      if (target_id.empty()) target_id = s->id;
      target_label = s->label.empty() ? s->url : s->label;
    }
    if (target_id.empty()) return std::unexpected(fmt::format("{} is not reachable right now.", target_label));
    // The home server lists the account's computers whose revisions the place may hold.
    if (v.server_id() != state::kLocalPlace && target_id != v.server_id()) {
      // Done before the place is read, so that the account's devices are known by then. If the
      // home server does not answer, the removal goes on with the devices already known.
      if (auto home_state = state::agent_state(v.server_id()).read()) {
        add_known_devices(v, records::list_skipping<vault_core::DeviceRecord>(home_state->rest, "devices"));
      }
    }
    // A place that cannot be read may hold revisions nobody else has, so the removal ends here.
    if (!read_place_copy(v, target_id, 0)) {
      return std::unexpected(fmt::format("{} is not reachable right now.", target_label));
    }
    // Comes after the read, so what was just taken from the place can go out to the others. Its
    // outcome is not looked at; the fill below decides whether the removal may go on.
    push_to_places(v);
    // The place goes only once every remaining place holds every revision.
    std::vector<std::string> remaining_ids;
    // Turns each remaining address into the id the agent uses. A single server without an id stops
    // the removal, since it could not be filled.
    for (const auto& p : remaining) {
      const std::string norm = place_target(p);
      if (norm == state::kLocalPlace) {
        remaining_ids.emplace_back(state::kLocalPlace);
      } else if (!home.empty() && norm == home) {
        remaining_ids.push_back(v.server_id());
      } else if (const ServerInfo* s = server_at(servers, norm)) {
        remaining_ids.push_back(s->id);
      } else {
        return std::unexpected(fmt::format("{} is not reachable right now.", p));
      }
    }
    if (auto filled = fill_vault_places(v, vault, remaining_ids); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    // The local place gets no drop message; for it, the change is made through the place list
    // alone.
    if (target != state::kLocalPlace) {
      std::string id;
      if (!home.empty() && target == home) {
        id = v.server_id();
      } else if (const ServerInfo* s = server_at(servers, target)) {
        id = s->id;
      }
      if (!id.empty()) {
        auto sent = state::agent_server_send(id, Json{{"type", "vault_vault_drop"}, {"vault", vault}});
        if (!sent) return std::unexpected(std::move(sent.error()));
        // Only after the drop was sent without an error. The call names the place and not the
        // vault, so it covers whatever was noted for that place.
        v.forget_place(id);
      }
    }
    // Released here because put_vault_on_server is to run outside the held scope.
    held.reset();
    if (auto put = put_vault_on_server(v, vault, remaining, {}); !put) return std::unexpected(std::move(put.error()));
    return Json(nullptr);
  });
}

std::expected<Json, std::string> sync_places_now() {
  return state::with_unlocked(state::Activity::Stamp, [](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    // Reads before pushing, so revisions found in one place can reach the others in the same run.
    // Neither outcome is reported: the answer is null once both have run.
    read_place_copies(v, false);
    push_to_places(v);
    return Json(nullptr);
  });
}

}  // namespace vault::sync
