#include "vault/sync/publish.hpp"

#include <algorithm>
#include <map>

#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/place_sync.hpp"

namespace vault::sync {
namespace {

using vault_core::Envelope;

void forget_all(state::UnlockedVault& v, const std::vector<Envelope>& envelopes) {
  for (const auto& e : envelopes) v.forget(e.vault, e.rev);
}

}  // namespace

bool outcome_unknown(const state::AppError& error) {
  return error.code == state::ErrorCode::AgentTimeout || error.code == state::ErrorCode::AgentConnection ||
         error.code == state::ErrorCode::AgentMalformed;
}

std::expected<Published, PublishFailure> publish_revisions(state::UnlockedVault& v, std::vector<Revision> revisions,
                                                           CounterFile file) {
  Published out;
  out.ids.reserve(revisions.size());
  out.envelopes.reserve(revisions.size());
  const auto counters_before = v.device().counters;
  std::optional<vault_core::Error> refusal;
  const auto keep = [&](std::pair<std::string, Envelope> sealed) {
    out.ids.push_back(std::move(sealed.first));
    out.envelopes.push_back(std::move(sealed.second));
  };
  // Item changes in a row are sealed as one batch of the session, which may
  // spread the sealing over threads; each audit record on its own.
  for (std::size_t i = 0; i < revisions.size() && !refusal;) {
    if (auto* record = std::get_if<AuditRecord>(&revisions[i])) {
      const std::uint64_t counter = v.reserve_counter(record->vault);
      auto sealed = v.seal_audit(record->vault, record->events, counter, state::now_ms());
      if (!sealed) {
        refusal = std::move(sealed.error());
        break;
      }
      keep(std::move(*sealed));
      ++i;
      continue;
    }
    std::vector<vault_core::session::ItemChange> changes;
    std::vector<std::uint64_t> counters;
    for (; i < revisions.size() && std::holds_alternative<vault_core::session::ItemChange>(revisions[i]); ++i) {
      auto& change = std::get<vault_core::session::ItemChange>(revisions[i]);
      // The counters follow on from one another: each is kept before the next is taken.
      counters.push_back(v.reserve_counter(change.vault));
      changes.push_back(std::move(change));
    }
    auto batch = v.seal_batch(std::move(changes), counters, state::now_ms());
    for (auto& sealed : batch.saved) keep(std::move(sealed));
    refusal = std::move(batch.refusal);
  }
  if (refusal) {
    // Nothing of a refused batch went out: its counters are free again.
    forget_all(v, out.envelopes);
    v.release_counters(counters_before);
    PublishFailure failure;
    failure.text = refusal->text();
    failure.refused = true;
    return std::unexpected(std::move(failure));
  }
  if (file == CounterFile::Written && v.device().counters != counters_before) {
    // Written before anything goes out: what a place takes is saved whether
    // or not this file can be written, as the session holds those revisions.
    if (auto written = state::save_device_file(v.device()); !written) state::log_line("[vault] " + written.error());
  }
  PushRun run;
  if (auto plan = plan_vault_pushes(v, out.envelopes); !plan) {
    run.error = std::move(plan.error());
  } else {
    // The envelopes pushed are the save's own copies: nothing of the record is read meanwhile.
    run = state::outside_state_lock(v, [&] { return run_vault_pushes(*plan); });
  }
  PushOutcome pushed;
  auto synced = apply_vault_pushes(v, run, &pushed);
  // What the places confirmed taking, so that one holding less later is noticed.
  if (file == CounterFile::Written && pushed.taken_moved) {
    if (auto written = state::save_device_file(v.device()); !written) state::log_line("[vault] " + written.error());
  }
  if (!synced) {
    PublishFailure failure;
    failure.text = std::move(synced.error());
    failure.unknown = pushed.unknown;
    failure.ids = std::move(out.ids);
    std::vector<Envelope> withdrawn;
    for (auto& e : out.envelopes) {
      // One the save's own pushes did not confirm may have gone out with
      // another push, or been read back, while the lock was released.
      const bool kept = pushed.taken.contains(e.rev) || v.held_at_a_place(e.rev);
      failure.kept.push_back(kept);
      failure.vaults.push_back(e.vault);
      if (kept) continue;
      failure.withdrawn.insert(e.vault);
      withdrawn.push_back(std::move(e));
    }
    // Every revision is held at a place after all: the save stands.
    if (withdrawn.empty()) {
      out.ids = std::move(failure.ids);
      return out;
    }
    forget_all(v, withdrawn);
    return std::unexpected(std::move(failure));
  }
  return out;
}

std::expected<void, std::string> publish_audit(state::UnlockedVault& v, AuditRecord record) {
  std::vector<Revision> revisions;
  revisions.emplace_back(std::move(record));
  auto published = publish_revisions(v, std::move(revisions), CounterFile::Written);
  if (!published) return std::unexpected(std::move(published.error().text));
  return {};
}

}  // namespace vault::sync
