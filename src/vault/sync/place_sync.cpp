#include "vault/sync/place_sync.hpp"

#include "vault/sync/account_facts.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "vault/state/agent.hpp"
#include "vault/state/device_store.hpp"
#include "vault/sync/account_facts.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/places.hpp"
#include "vault/sync/publish.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/sync_agent.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/parallel.hpp"
#include "vault_core/session.hpp"

namespace vault::sync {
namespace {

using vault_core::Envelope;
using vault_core::vault_key::VaultKeyGrant;

// Pushes the revision texts to one place in batches of 100, a batch of
// unknown outcome once more; the first failure ends it. `accepted`, when
// given, gets how many revisions the place confirmed.
state::AgentResult<void> push_batches(std::string_view place, const std::vector<std::string>& texts,
                                              std::size_t* accepted = nullptr) {
  std::vector<std::string_view> batch;
  for (std::size_t i = 0; i < texts.size(); i += kPushBatch) {
    const std::size_t end = std::min(texts.size(), i + kPushBatch);
    batch.assign(texts.begin() + static_cast<std::ptrdiff_t>(i), texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto pushed = agent_push_texts(place, batch);
    // A push that may have been stored goes once more: the place knows a
    // revision by its id, so one it already holds is not stored twice.
    if (!pushed && outcome_unknown(pushed.error())) pushed = agent_push_texts(place, batch);
    if (!pushed) return pushed;
    if (accepted) *accepted = end;
  }
  return {};
}

// Writes the device file when what places took moved outside a save.
void keep_taken(const state::UnlockedVault& v, bool moved) {
  if (!moved) return;
  if (auto written = state::save_device_file(v.device()); !written) state::log_line("[vault] " + written.error());
}

// The envelopes' JSON texts; a long list is written on one thread per 1024.
std::vector<std::string> to_texts(const std::vector<const Envelope*>& envelopes) {
  std::vector<std::string> texts(envelopes.size());
  const std::size_t threads = vault_core::session::thread_count({.max = 0, .min_batch = 2}, envelopes.size() / 1024);
  vault_core::parallel::run(envelopes.size(), threads,
                            [&](std::size_t i) { vault_core::json::write(texts[i], *envelopes[i]); });
  return texts;
}

}  // namespace

std::vector<VaultKeyGrant> keep_grants_by(const std::vector<VaultKeyGrant>& grants, std::string_view account) {
  std::vector<VaultKeyGrant> out;
  for (const auto& g : grants) {
    if (g.by == account) out.push_back(g);
  }
  return out;
}

std::vector<VaultKeyGrant> drop_known_grants(const std::vector<VaultKeyGrant>& grants, std::string_view account,
                                             const std::set<std::string, std::less<>>& vaults) {
  std::vector<VaultKeyGrant> out;
  for (const auto& g : grants) {
    if (g.by != account && !vaults.contains(g.vault)) out.push_back(g);
  }
  return out;
}

void add_known_devices(state::UnlockedVault& v, std::vector<vault_core::DeviceRecord> devices) {
  bool added = false;
  for (const auto& d : devices) added = added || !v.session().own_device(d.deviceId);
  if (!added) return;
  // The session checks each record against the account's key again.
  for (const auto& [id, record] : v.session().own_devices()) {
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.deviceId == id; })) {
      devices.push_back(record);
    }
  }
  for (const auto& [id, problem] : v.session().device_problems()) {
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.deviceId == id; })) {
      devices.push_back(problem.first);
    }
  }
  v.set_devices(with_known_revocations(v, std::move(devices), account_facts(v), true));
}

state::AgentResult<void> read_place_copy(state::UnlockedVault& v, std::string_view place, std::uint64_t since,
                                         state::AskedState* asked) {
  // What the session holds already is dropped as it is read: ingesting would
  // drop it by its id. Only its id is kept, as one the place holds. With the
  // lock released for the read the session may change meanwhile: every
  // revision is then read, and the ingest drops those it holds.
  records::KnownRevisions skip;
  skip.known = [&s = v.session()](std::string_view vault, std::string_view rev) {
    const auto it = s.vault_data().find(vault);
    return it != s.vault_data().end() && it->second.find(rev);
  };
  const bool released = state::state_lock::would_release(v);
  // What the place had confirmed taking when the read went out: what it takes
  // meanwhile need not be in the answer.
  TakenTops taken_before;
  if (const auto it = v.device().taken.find(std::string(place)); since == 0 && it != v.device().taken.end()) {
    taken_before = it->second;
  }
  auto answer = state::outside_state_lock(v, [&] {
    return (asked ? std::move(*asked) : state::agent_state(place, {since, false})).read({.skip = released ? nullptr : &skip});
  });
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json& state = answer->rest;
  const std::string own = v.session().account_public().accountId;
  if (place != state::kLocalPlace) {
    auto account = state.find("account");
    if (account != state.end() && account->is_object()) {
      auto id = account->find("accountId");
      if (id != account->end() && id->is_string() && id->get_ref<const std::string&>() != own) {
        return std::unexpected<state::AppError>(std::in_place, state::ErrorCode::OtherAccountPlace,
                                                std::string(place) + " holds another vault account; not reading it");
      }
    }
    (void)ingest_vault_records(v, state);
    auto grants = keep_grants_by(records::list_skipping<VaultKeyGrant>(state, "grants"), own);
    if (!grants.empty()) (void)v.add_grants(grants);
    add_known_devices(v, records::list_skipping<vault_core::DeviceRecord>(state, "devices"));
  }
  std::vector<Envelope> envelopes = std::move(answer->revisions);
  for (auto& e : answer->outbox) envelopes.push_back(std::move(e));
  v.remember_taken(place, envelopes);
  OwnServed own_served;
  if (since == 0) {
    own_served = own_revisions(v, envelopes);
    for (const auto& rev : skip.ids) {
      for (const auto& [vault, data] : v.session().vault_data()) {
        if (data.find(rev)) own_served.emplace_back(vault, rev);
      }
    }
  }
  v.remember_taken(place, std::move(skip.ids));
  (void)v.ingest(std::move(envelopes));
  if (since == 0) check_place_took(v, place, own_served, &taken_before);
  if (auto seq = state.find("seq"); seq != state.end() && seq->is_number_unsigned()) {
    v.note_place_seq(place, seq->get<std::uint64_t>());
  }
  return {};
}

namespace {

// The other places of the vaults this account knows, in byte order.
std::set<std::string> other_places(const state::UnlockedVault& v) {
  const auto servers = agent_servers();
  std::set<std::string> places;
  for (const auto& vault : known_vault_ids(v)) {
    for (auto& id : place_server_ids(v, vault, servers)) places.insert(std::move(id));
  }
  places.erase(v.server_id());
  return places;
}

}  // namespace

AskedCopies ask_place_copies(const state::UnlockedVault& v) {
  AskedCopies asked;
  for (const auto& place : other_places(v)) {
    asked.emplace(place, state::agent_state(place));
  }
  return asked;
}

void read_place_copies(state::UnlockedVault& v, bool full, AskedCopies* asked) {
  for (const auto& place : other_places(v)) {
    std::uint64_t since = 0;
    if (!full) {
      auto it = v.place_seqs().find(place);
      if (it != v.place_seqs().end()) since = it->second;
    }
    auto ahead = full && asked ? asked->find(place) : AskedCopies::iterator();
    const bool taken = full && asked && ahead != asked->end();
    if (auto read = read_place_copy(v, place, since, taken ? &ahead->second : nullptr); !read) {
      if (read.error().code == state::ErrorCode::OtherAccountPlace) {
        state::log_line("[vault] " + read.error().text);
      } else {
        state::log_line("[vault] could not read the copy kept at " + place + ": " + read.error().text);
      }
    }
  }
}

OwnServed own_revisions(const state::UnlockedVault& v, const std::vector<Envelope>& envelopes) {
  OwnServed out;
  for (const auto& e : envelopes) {
    if (e.device == v.device().deviceId) out.emplace_back(e.vault, e.rev);
  }
  return out;
}

void check_place_took(state::UnlockedVault& v, std::string_view place, const OwnServed& served,
                      const TakenTops* taken_at_read) {
  const std::string own = v.device().deviceId;
  TakenTops tops;
  if (taken_at_read) {
    tops = *taken_at_read;
  } else if (const auto taken = v.device().taken.find(std::string(place)); taken != v.device().taken.end()) {
    tops = taken->second;
  }
  // What the place served of this computer's revisions and the session took.
  // A list serves the newest last: it is read from its end, up to where every
  // vault holds what the place took (a vault short of it reads the whole list).
  std::map<std::string, std::uint64_t, std::less<>> holds;
  std::size_t short_vaults = static_cast<std::size_t>(
      std::count_if(tops.begin(), tops.end(), [](const auto& t) { return t.second > 0; }));
  for (auto it = served.rbegin(); it != served.rend() && short_vaults > 0; ++it) {
    const auto& [vault, rev] = *it;
    const auto data = v.session().vault_data().find(vault);
    const auto* o = data == v.session().vault_data().end() ? nullptr : data->second.find(rev);
    if (!o || o->envelope.device != own) continue;
    auto& top = holds[vault];
    const auto took = tops.find(vault);
    const bool was_short = took != tops.end() && top < took->second;
    top = std::max(top, o->envelope.counter);
    if (was_short && top >= took->second) --short_vaults;
  }
  // Per vault short at the place: what it holds, what it took, and the push
  // of what the session still holds of them (its index in the plan).
  struct Short {
    std::string vault;
    std::uint64_t held;
    std::uint64_t top;
    std::optional<std::size_t> push;
  };
  std::vector<Short> shorts;
  PushPlan plan;
  plan.mode = PushMode::CatchUp;
  std::optional<std::vector<ServerInfo>> servers;
  for (const auto& [vault, top] : tops) {
    const auto at = holds.find(vault);
    const std::uint64_t held = at == holds.end() ? 0 : at->second;
    // A vault this account no longer reads, or no longer keeps there, is not asked about.
    if (held >= top || !v.session().vault_data().contains(vault)) continue;
    if (!servers) servers = agent_servers();
    const auto places = place_server_ids(v, vault, *servers);
    if (std::find(places.begin(), places.end(), place) == places.end()) continue;
    // What the session still holds of them goes to the place again, sent
    // with the lock released.
    PushPlan::VaultPush again{{std::string(place)}, {}};
    for (const Envelope* e : v.session().envelope_refs(vault)) {
      if (e->device == own && e->counter > held && e->counter <= top) {
        again.envelopes.push_back(&plan.copies.emplace_back(*e));
      }
    }
    shorts.push_back({vault, held, top, std::nullopt});
    if (again.envelopes.empty()) continue;
    shorts.back().push = plan.vaults.size();
    plan.vaults.push_back(std::move(again));
  }
  if (shorts.empty()) {
    v.set_place_gaps(place, {});
    return;
  }
  const PushRun run = plan.vaults.empty() ? PushRun{} : state::outside_state_lock(v, [&] { return run_vault_pushes(plan); });
  (void)apply_vault_pushes(v, run);
  std::vector<vault_core::session::CounterGap> gaps;
  for (const auto& [vault, held, top, push] : shorts) {
    std::string line = fmt::format("{} holds this computer's revisions of vault {} only up to counter {}, though it took "
                                   "up to {}",
                                   place, vault, held, top);
    std::set<std::uint64_t> sent;
    const auto failed = std::find_if(run.failed.begin(), run.failed.end(),
                                     [&, &push = push](const auto& f) { return push && f.first == *push; });
    if (!push) {
      line += "; this computer no longer holds them";
    } else if (failed != run.failed.end()) {
      line += "; could not send them again: " + failed->second;
    } else {
      for (const Envelope* e : plan.vaults[*push].envelopes) sent.insert(e->counter);
      line += "; sent again what this computer holds of them";
    }
    std::vector<std::uint64_t> missing;
    for (std::uint64_t c = held + 1; missing.size() < vault_core::session::kMaxGapCounters; ++c) {
      if (!sent.contains(c)) missing.push_back(c);
      if (c == top) break;
    }
    note_refusal(v, std::move(line));
    if (!missing.empty()) {
      gaps.push_back(vault_core::session::CounterGap{own, vault, std::move(missing)});
    }
  }
  v.set_place_gaps(place, std::move(gaps));
}

void push_to_places(state::UnlockedVault& v) {
  const auto servers = agent_servers();
  // Planned under the lock with copies of what each place lacks, pushed with
  // it released, and what the places took kept under it again.
  PushPlan plan;
  plan.mode = PushMode::CatchUp;
  plan.budget = kPushBudget;
  for (const auto& vault : known_vault_ids(v)) {
    const auto places = place_server_ids(v, vault, servers);
    if (places.size() == 1 && places[0] == v.server_id()) continue;
    // Where every revision held is known, nothing goes: the list in order is made only when one is missing.
    const auto held = v.session().vault_data().find(vault);
    const auto knows_all = [&](const std::string& place) {
      const auto known = v.place_revisions().find(place);
      if (held == v.session().vault_data().end()) return true;
      if (known == v.place_revisions().end()) return held->second.revisions.empty();
      return std::all_of(held->second.revisions.begin(), held->second.revisions.end(),
                         [&](const auto& r) { return known->second.contains(r.first); });
    };
    if (std::all_of(places.begin(), places.end(), knows_all)) continue;
    const auto envelopes = v.session().envelope_refs(vault);
    // One copy of an envelope however many places lack it.
    std::vector<const Envelope*> copied(envelopes.size(), nullptr);
    for (const auto& place : places) {
      const auto known = v.place_revisions().find(place);
      PushPlan::VaultPush missing{{place}, {}};
      for (std::size_t i = 0; i < envelopes.size() && missing.envelopes.size() < kPushBudget; ++i) {
        if (known != v.place_revisions().end() && known->second.contains(envelopes[i]->rev)) continue;
        if (!copied[i]) copied[i] = &plan.copies.emplace_back(*envelopes[i]);
        missing.envelopes.push_back(copied[i]);
      }
      if (!missing.envelopes.empty()) plan.vaults.push_back(std::move(missing));
    }
  }
  if (plan.vaults.empty()) return;
  const PushRun run = state::outside_state_lock(v, [&] { return run_vault_pushes(plan); });
  PushOutcome outcome;
  (void)apply_vault_pushes(v, run, &outcome);
  for (const auto& [at, error] : run.failed) {
    state::log_line("[vault] could not copy to " + plan.vaults[at].places[0] + ": " + error);
  }
  keep_taken(v, outcome.taken_moved);
}

std::expected<void, std::string> fill_vault_places(state::UnlockedVault& v, std::string_view vault,
                                                   const std::vector<std::string>& places) {
  const auto envelopes = v.session().envelope_refs(vault);
  bool moved = false;
  for (const auto& place : places) {
    const auto known = v.place_revisions().find(place);
    std::vector<const Envelope*> missing;
    for (const auto* e : envelopes) {
      if (known == v.place_revisions().end() || !known->second.contains(e->rev)) missing.push_back(e);
    }
    if (missing.empty()) continue;
    if (auto pushed = push_batches(place, to_texts(missing)); !pushed) {
      keep_taken(v, moved);
      return pushed;
    }
    v.remember_taken(place, missing);
    for (const auto* e : missing) moved = v.note_taken(place, *e) || moved;
  }
  keep_taken(v, moved);
  return {};
}

std::expected<PushPlan, std::string> plan_vault_pushes(const state::UnlockedVault& v, const std::vector<Envelope>& envelopes) {
  const auto servers = agent_servers();
  std::map<std::string, std::vector<const Envelope*>> by_vault;
  for (const auto& e : envelopes) by_vault[e.vault].push_back(&e);
  // Every vault needs a place before anything goes out.
  PushPlan plan;
  plan.vaults.reserve(by_vault.size());
  for (auto& [vault, list] : by_vault) {
    auto places = place_server_ids(v, vault, servers);
    if (places.empty()) return std::unexpected(std::string(kNoPlaceReachable));
    plan.vaults.push_back({std::move(places), std::move(list)});
  }
  return plan;
}

PushRun run_vault_pushes(const PushPlan& plan) {
  PushRun run;
  const bool catch_up = plan.mode == PushMode::CatchUp;
  std::size_t budget = plan.budget;
  for (std::size_t at = 0; at < plan.vaults.size() && budget > 0; ++at) {
    const auto& [places, all] = plan.vaults[at];
    const std::span<const Envelope* const> list(all.data(), std::min(all.size(), budget));
    const auto texts = to_texts({list.begin(), list.end()});
    std::string last_error;
    bool vault_taken = false;
    bool maybe_taken = false;
    for (const auto& place : places) {
      std::size_t accepted = 0;
      auto pushed = push_batches(place, texts, &accepted);
      // Batches a place confirmed are held there even when a later one fails.
      if (pushed || !catch_up) {
        for (std::size_t k = 0; k < accepted; ++k) run.confirmed[place].push_back(list[k]->rev);
      }
      if (!pushed) {
        maybe_taken = maybe_taken || outcome_unknown(pushed.error());
        last_error = std::move(pushed.error());
        continue;
      }
      vault_taken = true;
      if (catch_up) budget -= list.size();
    }
    if (vault_taken) continue;
    if (catch_up) {
      run.failed.emplace_back(at, std::move(last_error));
      continue;
    }
    run.error = std::move(last_error);
    run.unknown = maybe_taken;
    break;
  }
  return run;
}

std::expected<void, std::string> apply_vault_pushes(state::UnlockedVault& v, const PushRun& run, PushOutcome* outcome) {
  for (const auto& [place, revs] : run.confirmed) {
    v.remember_taken(place, revs);
    for (const auto& rev : revs) {
      if (outcome) outcome->taken.insert(rev);
      for (const auto& [vault, data] : v.session().vault_data()) {
        if (const auto* o = data.find(rev)) {
          if (v.note_taken(place, o->envelope) && outcome) outcome->taken_moved = true;
          break;
        }
      }
    }
  }
  if (!run.error) return {};
  if (outcome) outcome->unknown = run.unknown;
  return std::unexpected(*run.error);
}

std::expected<void, std::string> sync_vault_places(state::UnlockedVault& v, const std::vector<Envelope>& envelopes,
                                                   PushOutcome* outcome) {
  auto plan = plan_vault_pushes(v, envelopes);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return apply_vault_pushes(v, run_vault_pushes(*plan), outcome);
}

}  // namespace vault::sync
