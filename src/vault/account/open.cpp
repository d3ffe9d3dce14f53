/*
 * Builds an unlocked vault from the device file and the account's keys, and merges a server's
 * state reply into it. open_unlocked_vault opens the device key, makes the session, runs the reply
 * through ingest_agent_state, then reads the other places and only after that pushes, reseals and
 * purges. The ingest has a fixed order: devices, vault records, own grants, revisions, member
 * lists, grants from others. Without a reply an empty one takes the same path, so opening fails
 * only when the device key cannot be opened.
 */
#include "vault/account/open.hpp"

#include <malloc.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "vault/account/devices.hpp"
#include "vault/account/verified_file.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/clock.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/account_facts.hpp"
#include "vault/sync/deleted_vaults.hpp"
#include "vault/sync/memberships_ingest.hpp"
#include "vault/sync/place_sync.hpp"
#include "vault/sync/purge.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault/sync/withheld_epochs.hpp"

namespace vault::account {
namespace {

using vault_core::Envelope;
using vault_core::vault_key::VaultKeyGrant;

void log_warnings(std::string_view prefix, const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) state::log_line(std::string(prefix) + w);
}

// The items of `vault` with a revision in this read: on a read since the
// last one, what changed meanwhile; always what waits in the outbox.
std::set<std::string, std::less<>> items_changed_in(const records::StateReply& state, std::string_view vault,
                                                    bool incremental) {
  // On a first read the revisions are the whole content and not changes, so only the outbox
  // counts. With revisions for items a and b and an outbox entry for b, an incremental read gives
  // a and b, a first read only b.
  std::set<std::string, std::less<>> out;
  if (incremental) {
    for (const auto& e : state.revisions) {
      if (e.vault == vault) out.insert(e.item);
    }
  }
  for (const auto& e : state.outbox) {
    if (e.vault == vault) out.insert(e.item);
  }
  return out;
}

}  // namespace

void ingest_agent_state(state::UnlockedVault& v, const Json& reply) {
  // `ask` stays null on this path, so no copies of other places are asked for.
  ingest_agent_state(v, records::StateReply{reply, records::revision_envelopes(reply), records::outbox_envelopes(reply)});
}

void ingest_agent_state(state::UnlockedVault& v, records::StateReply state, sync::AskedCopies* ask) {
  const Json& reply = state.rest;
  const std::string own = v.device().account.accountId;

  auto devices = records::list_skipping<vault_core::DeviceRecord>(reply, "devices");
  // This computer's own record is held here: a served copy that does not verify is not taken.
  for (auto& d : devices) {
    // Only a served copy of this computer's record that differs from the local one is verified.
    // One that verifies stays in the list in place of the local record.
    if (d.deviceId != v.device().deviceId || d == v.device().record) continue;
    if (auto ok = d.verify(v.device().account.signPub, v.device().account.accountId); !ok) {
      sync::note_refusal(v, "the server's copy of this computer's device record does not verify (" + ok.error().text() +
                          "); the one kept here holds");
      d = v.device().record;
    }
  }
  const bool has_self = std::any_of(devices.begin(), devices.end(),
                                    [&](const auto& d) { return d.deviceId == v.device().deviceId; });
  if (!has_self) devices.push_back(v.device().record);
  for (const auto& former : v.device().formerRecords) {
    // The search covers the list as it grows, so a served record wins over a former one with the
    // same id, and of two former ones the first is kept.
    const bool listed = std::any_of(devices.begin(), devices.end(),
                                    [&](const auto& d) { return d.deviceId == former.deviceId; });
    if (!listed) devices.push_back(former);
  }
  v.set_devices(sync::with_known_revocations(v, std::move(devices), sync::account_facts(v), true));

  // `deleted` filters the grants and revisions below, so a deleted vault does not come back
  // through the same reply.
  auto deleted = sync::ingest_vault_records(v, reply);

  std::vector<VaultKeyGrant> own_grants;
  // Takes this account's own grants from the reply and the device file. They are added before the
  // revisions go in; grants by others wait until the member lists are known.
  auto take_own = [&](const VaultKeyGrant& g) {
    if (g.by == own && !deleted.contains(g.vault)) own_grants.push_back(g);
  };
  for (const auto& g : records::list_skipping<VaultKeyGrant>(reply, "grants")) take_own(g);
  for (const auto& g : v.device().grants) take_own(g);
  log_warnings("[vault] a vault key could not be opened: ", v.add_grants(own_grants));

  for (const auto& vault : deleted) {
    // Items are kept before drop_vault, while the session still has the vault's key. seenSeq still
    // holds its value from before this reply, so above 0 means an incremental read.
    if (v.session().vault_key(vault)) sync::keep_items_of_deleted_vault(v, vault, items_changed_in(state, vault, v.seenSeq > 0));
    v.drop_vault(vault);
  }
  // The places are known: their copies are on their way while the revisions are checked.
  if (ask) *ask = sync::ask_place_copies(v);

  // The revisions' own list is kept: a second list of ten thousand would be copied into as it grows.
  std::vector<Envelope> envelopes = std::move(state.revisions);
  envelopes.reserve(envelopes.size() + state.outbox.size());
  for (auto& e : state.outbox) envelopes.push_back(std::move(e));
  state.outbox = {};
  std::erase_if(envelopes, [&](const Envelope& e) { return deleted.contains(e.vault); });
  // Has to come before the ingest, which moves the list away.
  v.remember_taken(v.server_id(), envelopes);
  (void)v.ingest(std::move(envelopes));
  // The settings item is in: what the account decided holds over what was served.
  deleted.merge(sync::apply_account_facts(v));

  sync::ingest_memberships(v, reply);

  std::vector<VaultKeyGrant> shared;
  // Chosen after ingest_memberships, since the kept member lists decide which grants count.
  // `deleted` now also holds the vaults added by apply_account_facts.
  for (auto& g : sync::shared_grants_to_open(v)) {
    if (!deleted.contains(g.vault)) shared.push_back(std::move(g));
  }
  if (!shared.empty()) log_warnings("[vault] a shared vault key is waiting: ", v.add_grants(shared));

  (void)v.ingest({});
  // Refusals are gathered after the last grants are added, so a key that came with this reply is
  // already there when they are noted.
  for (const auto& r : v.recheck()) sync::note_refusal(v, "revision " + r.rev + " was refused: " + r.reason);
  // The flag is false for the empty object used when the server gave no answer.
  sync::keep_account_facts(v, reply.is_object() && !reply.empty());

  if (reply.is_object()) {
    if (auto seq = reply.find("seq"); seq != reply.end() && seq->is_number_unsigned()) {
      // Raised last, since the incremental test above needs the old value, and never lowered: at
      // 40, a reply with 35 leaves 40 and one with 52 gives 52.
      v.seenSeq = std::max(v.seenSeq, seq->get<std::uint64_t>());
    }
  }
}

state::AskedState ask_home_state(const records::DeviceFile& file) {
  // The fallback and the arguments match those in open_unlocked_vault, so the answer can be handed
  // to it as `home`.
  return state::agent_state(file.homeServer.value_or(std::string(state::kLocalPlace)), {0, true});
}

std::expected<state::UnlockedVault, std::string> open_unlocked_vault(records::DeviceFile file,
                                                                     vault_core::account::Keyset keyset,
                                                                     vault_core::SecureBytes auk, state::AskedState* home) {
  std::string server = file.homeServer.value_or(std::string(state::kLocalPlace));
  // Opened before the keyset is moved anywhere; a failure here ends the opening with nothing
  // built.
  auto signer = state::open_device_key(file, auk.view());
  if (!signer) return std::unexpected(std::move(signer.error()));

  state::PhaseClock clock;
  // Read from the keyset before the next line moves it into the session.
  auto keys = state::UnlockedKeys::of(auk.view(), keyset);
  vault_core::Session session(file.account, std::move(keyset));
  state::UnlockedVault v(std::move(file), server, std::move(session), std::move(*signer), std::move(keys), state::now_ms());
  // Loaded before any revision is ingested, so signatures verified earlier can be skipped. The
  // size is noted for the comparison at the end.
  v.set_verified_signatures(load_verified_signatures(v));
  const std::size_t verified_before = v.session().signatures_verified().size();
  std::string phases = clock.lap("start");

  auto reply = (home ? std::move(*home) : state::agent_state(server, {0, true})).read();
  // Judged now because the ingest below takes the reply apart; the sending waits until the vault
  // is filled.
  const bool resend = reply && state_lacks_device(reply->rest, v.device().account.accountId, v.device().deviceId);
  phases += ", " + clock.lap("answer");
  sync::AskedCopies asked;
  std::optional<sync::OwnServed> home_served;
  if (!reply) {
    state::log_line("[vault] opening without the agent's copy: " + reply.error().text);
    // The empty state still brings in the device file's own record and grants, and still asks for
    // the copies at the other places.
    ingest_agent_state(v, records::StateReply{Json::object(), {}, {}}, &asked);
  } else {
    // Collected before the reply is moved into the ingest. Without a reply home_served stays empty
    // and the later check is skipped.
    home_served = sync::own_revisions(v, reply->revisions);
    for (auto& own : sync::own_revisions(v, reply->outbox)) home_served->push_back(std::move(own));
    ingest_agent_state(v, std::move(*reply), &asked);
  }
  phases += ", " + clock.lap("checks");

  // Goes before push_to_places, as a server without the device record would refuse this computer's
  // revisions.
  if (resend) resend_device_record(v);
  sync::read_place_copies(v, true, &asked);
  // Once every place is read, the session holds what it can send again.
  if (home_served) sync::check_place_took(v, server, *home_served);
  phases += ", " + clock.lap("places");
  sync::push_to_places(v);
  sync::reseal_under_granted_epoch(v);
  sync::purge_old_deleted(v);
  // A set that every revision read used, with nothing added, is kept as it is.
  const auto& counts = v.session().signature_checks();
  // With 120 loaded, 0 checked and 120 skipped nothing is written. With 110 skipped, 10 were not
  // used in this opening, so the set is written anew.
  if (counts.checked > 0 || counts.skipped != verified_before) keep_verified_signatures(v);
  // The reply and its parts are gone: hand the free pages back.
  ::malloc_trim(0);
  phases += ", " + clock.lap("rest");
  if (state::PhaseClock::logged()) {
    state::log_line("[vault] opened: " + phases + "; signatures " + std::to_string(counts.checked) + " checked, " +
                    std::to_string(counts.skipped) + " verified here before");
  }
  return v;
}

std::expected<void, std::string> open_device_key_and_install(records::DeviceFile file,
                                                             vault_core::account::Keyset keyset,
                                                             vault_core::SecureBytes auk, state::AskedState* home) {
  auto v = open_unlocked_vault(std::move(file), std::move(keyset), std::move(auk), home);
  // An error returns before the install, so a vault that failed to open is never installed.
  if (!v) return std::unexpected(std::move(v.error()));
  state::install_unlocked_vault(std::move(*v));
  return {};
}

}  // namespace vault::account
