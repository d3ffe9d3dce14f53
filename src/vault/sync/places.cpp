/*
 * Works out where a vault is kept and which of the agent's server ids stand for those places.
 * vault_details opens the vault's record, vault_place_ids turns it into addresses or a fallback,
 * and place_server_ids matches these against a server list. vault_server_ids and servers_in_use
 * fetch that list themselves and leave "local" out of their answers. Addresses are compared in the
 * form normalize_server_url gives, so both sides of a comparison must have gone through it. The
 * last functions filter places and servers by the same rule.
 */
#include "vault/sync/places.hpp"

#include <algorithm>

#include "vault/sync/servers.hpp"
#include "vault_core/session.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/vault_key.hpp"

namespace vault::sync {

// "Host/A//" becomes "host/a": the path is lower-cased along with the host. An address of nothing
// but spaces and slashes becomes "", which callers take as no place.
std::string normalize_server_url(std::string_view address) {
  std::string_view s = vault_core::text_case::trim_space(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string server_url_by_id(const state::UnlockedVault& v, const std::vector<ServerInfo>& servers) {
  for (const auto& s : servers) {
    if (s.id == v.server_id()) return normalize_server_url(s.url);
  }
  return {};
}

vault_core::sealed::VaultDetails vault_details(const state::UnlockedVault& v, std::string_view vault) {
  auto it = v.device().metas.find(std::string(vault));
  // A deleted record is treated like a missing one. The default details that come back make
  // vault_place_ids use its fallback.
  if (it == v.device().metas.end() || it->second.deleted) return {};
  // The key is taken at the epoch the record names, which need not be the newest one.
  auto key = v.session().vault_key_at(vault, it->second.epoch);
  if (!key) return {};
  auto opened = vault_core::vault_key::open_meta(it->second, key->view());
  // Opening can fail, or succeed with nothing inside. Both are tested before the double
  // dereference below.
  if (!opened || !*opened) return {};
  return std::move(**opened);
}

std::vector<std::string> vault_place_ids(const state::UnlockedVault& v, std::string_view vault,
                                         std::string_view default_place) {
  // For a vault held through a membership the details are not consulted at all, so places named
  // there have no effect.
  if (v.session().membership(vault)) return {std::string(default_place)};
  std::string fallback = v.server_id() == state::kLocalPlace ? std::string(state::kLocalPlace) : std::string(default_place);
  auto details = vault_details(v, vault);
  std::vector<std::string> places;
  if (details.places) {
    // An entry with no address names no place.
    for (auto& p : *details.places) {
      if (!normalize_server_url(p).empty()) places.push_back(std::move(p));
    }
  }
  // Reached with nothing when the details name no places or only blank ones. The fallback keeps
  // the answer from being empty, though its one entry may itself be "".
  if (!places.empty()) return places;
  return {fallback};
}

std::vector<std::string> place_server_ids(const state::UnlockedVault& v, std::string_view vault,
                                          const std::vector<ServerInfo>& servers) {
  const std::string home = server_url_by_id(v, servers);
  std::vector<std::string> ids;
  for (const auto& place : vault_place_ids(v, vault, home)) {
    if (place == state::kLocalPlace) {
      ids.emplace_back(state::kLocalPlace);
      continue;
    }
    const std::string norm = normalize_server_url(place);
    // When the unlocked vault's server is not in the list, home is "" and so is a fallback taken
    // from it. The two match here and the vault still gets its own server id, so this test has to
    // come before the one for an empty address.
    if (norm == home) {
      ids.push_back(v.server_id());
      continue;
    }
    if (norm.empty()) continue;
    // The first server with the address wins. A place no listed server matches adds no id, so the
    // result can be empty.
    for (const auto& s : servers) {
      if (normalize_server_url(s.url) == norm) {
        ids.push_back(s.id);
        break;
      }
    }
  }
  // Two spellings of one address give the same id twice. unique drops only neighbours, hence the
  // sort first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> without_local(std::vector<std::string> ids) {
  std::erase(ids, std::string(state::kLocalPlace));
  return ids;
}

std::vector<std::string> vault_server_ids(const state::UnlockedVault& v, std::string_view vault) {
  return without_local(place_server_ids(v, vault, agent_servers()));
}

std::set<std::string, std::less<>> known_vault_ids(const state::UnlockedVault& v) {
  std::set<std::string, std::less<>> ids;
  for (auto& id : vault_core::session::session_vault_ids(v.session())) ids.insert(std::move(id));
  // Deleted records are included as well, and resolve to the fallback place.
  for (const auto& [id, meta] : v.device().metas) ids.insert(id);
  return ids;
}

std::vector<std::string> servers_in_use(const state::UnlockedVault& v) {
  // Fetched once, so that all vaults are matched against the same list.
  const auto servers = agent_servers();
  std::set<std::string> used;
  // The unlocked vault's own server counts even if no vault names it.
  if (v.server_id() != state::kLocalPlace) used.insert(v.server_id());
  for (const auto& vault : known_vault_ids(v)) {
    for (auto& id : place_server_ids(v, vault, servers)) {
      if (id != state::kLocalPlace) used.insert(std::move(id));
    }
  }
  return {used.begin(), used.end()};
}

// Only `place` is normalised here; `target` must already be, or equal addresses would count as
// different.
bool url_differs(std::string_view target, std::string_view place) { return normalize_server_url(place) != target; }

std::vector<std::string> places_without(const std::vector<std::string>& places, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& p : places) {
    if (url_differs(target, p)) out.push_back(p);
  }
  return out;
}

// The set must hold normalised addresses. An empty url gives false, which makes server_rows skip a
// server without an address.
bool url_not_in_set(std::string_view url, const std::set<std::string, std::less<>>& places) {
  return !url.empty() && !places.contains(normalize_server_url(url));
}

Json server_rows(const std::vector<ServerInfo>& servers, const std::set<std::string, std::less<>>& places) {
  Json rows = Json::array();
  for (const auto& s : servers) {
    if (!url_not_in_set(s.url, places)) continue;
    rows.push_back(Json{{"place", normalize_server_url(s.url)}, {"id", s.id}, {"label", s.label},
                        {"connected", s.connected}});
  }
  return rows;
}

}  // namespace vault::sync
