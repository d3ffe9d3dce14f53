/*
 * Runs both halves of adding a computer to an existing account over a shared server. On the new
 * computer, start_device_link publishes a request and keeps its seed in a single mutex-guarded
 * slot; poll_device_link then looks for the sealed answer, asks for the confirmation words, and
 * enrols the machine before installing the keys. On the approving computer, link_requests_view
 * lists requests, and approve_device_link fetches the chosen one again and hands it to
 * seal_link_answer. That side keeps nothing between calls. Polling releases the mutex for its
 * server read and for the join, so it compares the link id again whenever it retakes the lock.
 */
#include "vault/linking/device_link.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "vault/state/agent.hpp"
#include "vault/state/desktop.hpp"
#include "vault/state/device_key.hpp"
#include "vault/state/device_store.hpp"
#include "vault/account/devices.hpp"
#include "vault/account/open.hpp"
#include "vault/records/device_file.hpp"
#include "vault/records/sync.hpp"
#include "vault/account/setup.hpp"
#include "vault/state/server_refusal.hpp"
#include "vault/state/state.hpp"
#include "vault/account/unlock.hpp"
#include "vault/sync/servers.hpp"
#include "vault_core/account.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/device.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/random.hpp"
#include "vault_core/secret_key.hpp"
#include "vault_core/utf8.hpp"
#include "vault_native/auth.hpp"
#include "vault_native/keychain.hpp"

namespace vault::linking {
namespace {

using vault_core::LinkRequest;
using vault_core::SecureBytes;
namespace link = vault_core::link;

constexpr std::uint64_t kNoRevisions = std::numeric_limits<std::uint64_t>::max();

// The new computer's one pending link; the seed is wiped with the slot.
struct PendingLink {
  // Server the request was published on. Polls and drops go here, even if the current server has
  // changed since the start.
  std::string server;
  LinkRequest request;
  // Opens the sealed answer in poll_device_link. Only the request is published; the seed stays in
  // this process, so losing the slot means starting a new link.
  SecureBytes seed;
};

std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
// One slot for the whole process, handed out by reference: hold pending_mutex for as long as the
// reference is used.
std::optional<PendingLink>& pending_slot() {
  static std::optional<PendingLink> slot;
  return slot;
}

// Puts a link taken out for completion back, unless a newer one took its place.
void put_back(PendingLink link) {
  std::lock_guard lock(pending_mutex());
  if (!pending_slot()) pending_slot() = std::move(link);
}

Json words_json(const LinkRequest& request) {
  Json out = Json::array();
  for (auto& w : link::words(request)) out.push_back(std::move(w));
  return out;
}

// Tells the server the link is finished. The result is ignored because the device file is already
// saved by then, and a lost drop must not turn a completed join into an error.
void send_drop(std::string_view server, std::string_view link_id) {
  (void)state::agent_server_send(server, link_frame("drop", Json{{"linkId", link_id}}));
}

// What the completion has made once the device file is saved.
struct Joined {
  // The file, keyset and unlock key go on to open_device_key_and_install; the answer is returned
  // to the caller only if that succeeds.
  records::DeviceFile file;
  vault_core::account::Keyset keyset;
  SecureBytes auk;
  Json answer;
};

// Steps of the completion that run without the slot's lock, up to the saved
// device file; a failure here puts the link back so a later poll tries again.
std::expected<Joined, std::string> join_with_answer(const PendingLink& pending, const vault_core::AccountPublic& account,
                                                    const vault_core::LinkSecret& secret) {
  auto auk_bytes = vault_core::b64::decode(secret.auk.view());
  if (!auk_bytes) return std::unexpected(auk_bytes.error().text());
  SecureBytes auk{std::span<const std::uint8_t>(*auk_bytes)};
  // The decoded key now sits in auk, so the plain buffer is wiped here, ahead of the checks below
  // that can return early.
  vault_core::wipe(auk_bytes->data(), auk_bytes->size());
  if (auk.size() != 32) return std::unexpected(std::string(kLinkBadKey));
  // Proves that the received key opens the account the server listed before this computer enrols
  // anything or writes to the server or keychain.
  auto keyset = vault_core::account::unlock_with_auk(account, auk.view());
  if (!keyset) return std::unexpected(std::string(kLinkWrongKey));
  auto key = vault_core::SecretKey::parse(secret.secret_key.view());
  if (!key) return std::unexpected(key.error().text());

  const std::string& account_id = account.accountId;
  auto device = account::enrol_this_computer(*keyset, auk.view(), account_id);
  if (!device) return std::unexpected(std::move(device.error()));
  const Json put = {{"type", "vault_device_put"}, {"device", records::device_record_to_value(device->record)}};
  if (auto sent = state::agent_server_send(pending.server, put); !sent) return std::unexpected(std::move(sent.error()));
  if (auto kept = account::keep_secret_key(account_id, key->display().view()); !kept) {
    return std::unexpected(std::move(kept.error()));
  }

  records::DeviceFile file = account::enrolled_device_file(std::move(*device), account, pending.server);
  auto owner = state::enable_owner_unlock(file, auk.view());
  // Saving comes last of the steps that can fail, so a device file exists only once the server
  // send and the Secret Key storage have both succeeded.
  if (auto saved = state::save_device_file(file); !saved) return std::unexpected(std::move(saved.error()));
  // Failing to enable owner unlock does not fail the join: touchId becomes false and touchIdError
  // carries the reason, or null on success.
  Json answer = {{"done", true},
                 {"touchId", owner.has_value()},
                 {"touchIdError", owner ? Json(nullptr) : Json(owner.error())}};
  return Joined{std::move(file), std::move(*keyset), std::move(auk), std::move(answer)};
}

}  // namespace

Json link_frame(std::string_view action, const Json& members) {
  Json frame = {{"type", "vault_link"}, {"action", action}};
  if (members.is_object()) {
    // Members are written after the two fixed fields, so a member called "type" or "action" would
    // replace them. With action "drop" and {"linkId": "a"}, the frame is {"type": "vault_link",
    // "action": "drop", "linkId": "a"}.
    for (auto it = members.begin(); it != members.end(); ++it) frame[it.key()] = it.value();
  }
  return frame;
}

std::string link_error_text(state::AppError text) {
  if (state::server_too_old(text)) {
    return std::string(kLinkNeedsNewer);
  }
  // Any other refusal keeps its own text.
  return std::move(text.text);
}

std::expected<Json, std::string> start_device_link() {
  auto loaded = state::load_device_file();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A computer that already has a device file cannot start a link.
  if (*loaded) return std::unexpected(std::string(account::kAlreadySetUp));
  auto server = sync::current_server_id();
  if (!server) return std::unexpected(std::string(kLinkNeedsServer));
  auto made = link::new_link(state::computer_name(), state::kPlatformName, state::now_ms());
  if (!made) return std::unexpected(made.error().text());
  const Json frame = link_frame("request", Json{{"link", records::link_request_to_value(made->request)}});
  // The slot is filled only after the server accepts the request, so a refusal leaves an earlier
  // pending link as it was.
  if (auto sent = state::agent_server_request(*server, frame); !sent) {
    return std::unexpected(link_error_text(std::move(sent.error())));
  }
  // Built before the request is moved into the slot below, which would leave its fields empty.
  Json answer = {{"linkId", made->request.linkId},
                 {"words", words_json(made->request)},
                 {"qr", link::qr_text(made->request)},
                 {"expiresAt", made->request.at + kLinkLifetimeMs}};
  std::lock_guard lock(pending_mutex());
  // Replaces any earlier pending link; a poll still working on the old one notices the different
  // link id.
  pending_slot() = PendingLink{std::move(*server), std::move(made->request), std::move(made->seed)};
  return answer;
}

std::expected<Json, std::string> poll_device_link(const std::optional<std::string>& confirm) {
  std::string server, link_id;
  std::uint64_t at = 0;
  {
    // Copies what the server read needs, so the mutex is not held while waiting for the agent.
    std::lock_guard lock(pending_mutex());
    auto& slot = pending_slot();
    if (!slot) return std::unexpected(std::string(kNoLinkWaiting));
    server = slot->server;
    link_id = slot->request.linkId;
    at = slot->request.at;
  }
  // The last valid millisecond is at + 600000: a link made at 1000000 still polls at 1600000 and
  // expires at 1600001.
  if (state::now_ms() > at + kLinkLifetimeMs) {
    std::lock_guard lock(pending_mutex());
    auto& slot = pending_slot();
    // The lock was released in between, so a newer link may sit here; only the expired one is
    // cleared.
    if (slot && slot->request.linkId == link_id) slot.reset();
    return std::unexpected(std::string(kLinkExpired));
  }
  auto state = state::agent_state(server, {kNoRevisions, true}).read(state::kStateValues);
  if (!state) return std::unexpected(std::move(state.error()));
  auto members = records::read_state_members(state->rest);
  const auto answer = std::ranges::find(members.link_answers, link_id, &records::StateLinkAnswer::link_id);
  // No answer yet, or one without sealed data, is the normal waiting state and leaves the link
  // pending.
  if (answer == members.link_answers.end() || !answer->sealed) return Json{{"done", false}};
  std::optional<vault_core::AccountPublic> account = std::move(members.account);
  if (!account) return std::unexpected(std::string(kLinkNoAccount));
  // Only shown to the person beside the fingerprint; stays empty when the server state has no such
  // string.
  std::string name;
  if (auto me = state->rest.find("me"); me != state->rest.end() && me->is_object()) {
    if (auto n = me->find("name"); n != me->end() && n->is_string()) name = n->get<std::string>();
  }

  // The link leaves the slot before anything acts on it, so two polls that
  // find the same answer complete it once.
  std::optional<PendingLink> taken;
  std::optional<vault_core::LinkSecret> secret;
  {
    std::lock_guard lock(pending_mutex());
    auto& slot = pending_slot();
    // Another poll may have taken the link, or a new start replaced it, during the server read.
    if (!slot || slot->request.linkId != link_id) return std::unexpected(std::string(kNoLinkWaiting));
    auto bytes = vault_core::b64::decode(*answer->sealed);
    if (!bytes) return std::unexpected(bytes.error().text());
    auto opened = link::open_answer(slot->seed.view(), slot->request, account->accountId, *bytes);
    if (!opened) return std::unexpected(std::string(kLinkAnswerClosed));
    // The server chose the account the answer names: the person first types
    // the words the approving computer shows, made from the request and that
    // computer's account keys, and they must match the account answered here.
    if (!confirm || !link::confirm_matches(slot->request, account->signPub, account->kemPub, *confirm)) {
      // Missing words and wrong words both leave the link in the slot, so the person can type them
      // again until it expires.
      if (confirm) return std::unexpected(std::string(kLinkConfirmWrong));
      return Json{{"done", false},
                  {"answered", true},
                  {"account",
                   {{"accountId", account->accountId},
                    {"name", name},
                    {"fingerprint", vault_core::membership::fingerprint(account->signPub, account->kemPub)}}}};
    }
    secret = std::move(*opened);
    taken = std::move(*slot);
    slot.reset();
  }
  // Runs unlocked on the link taken out above; meanwhile a second poll finds the slot empty and
  // gets kNoLinkWaiting.
  auto joined = join_with_answer(*taken, *account, *secret);
  if (!joined) {
    put_back(std::move(*taken));
    return std::unexpected(std::move(joined.error()));
  }
  send_drop(taken->server, taken->request.linkId);
  // Seed and received secret are released before the install, which needs only what joined holds.
  // From here on a failure no longer puts the link back, since the device file exists.
  taken.reset();
  secret.reset();
  auto installed = account::open_device_key_and_install(std::move(joined->file), std::move(joined->keyset),
                                                        std::move(joined->auk));
  if (!installed) return std::unexpected(std::move(installed.error()));
  return std::move(joined->answer);
}

void cancel_device_link() {
  std::lock_guard lock(pending_mutex());
  auto& slot = pending_slot();
  if (!slot) return;
  // Moved out first because the drop frame still needs the server and link id. The slot is empty
  // whether or not the server can be reached.
  PendingLink link = std::move(*slot);
  slot.reset();
  (void)state::agent_server_request(link.server, link_frame("drop", Json{{"linkId", link.request.linkId}}));
}

void reset_pending_link_for_tests() {
  std::lock_guard lock(pending_mutex());
  // Unlike cancel_device_link, sends no drop to the server.
  pending_slot().reset();
}

void age_pending_link_for_tests(std::uint64_t ms) {
  std::lock_guard lock(pending_mutex());
  // Changes only the local copy. Aging a fresh link by 600001 makes the next poll report it
  // expired; with no pending link nothing happens.
  if (auto& slot = pending_slot()) slot->request.at -= ms;
}

std::vector<LinkRequest> fetch_link_requests(std::string_view server_id) {
  // Taken once, so every entry is judged against the same moment.
  const std::uint64_t now = state::now_ms();
  std::vector<LinkRequest> out;
  auto state = state::agent_state(server_id, {kNoRevisions, false}).read(state::kStateValues);
  // A failed read looks the same as no requests: link_requests_view shows an empty list and
  // approve_device_link answers kRequestExpired.
  if (!state) return out;
  for (const auto& entry : records::read_state_members(state->rest).links) {
    if (auto request = records::valid_link_request(entry, now)) out.push_back(std::move(*request));
  }
  return out;
}

std::expected<Json, std::string> link_requests_view() {
  auto home = account::read_home_server();
  if (!home) return std::unexpected(std::move(home.error()));
  // Copies the two public keys out, so the server fetch below runs outside with_unlocked. A
  // failure here is returned even when there is no home server.
  auto keys = state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::pair<vault_core::Bytes, vault_core::Bytes>, std::string> {
    return std::pair{v.device().account.signPub, v.device().account.kemPub};
  });
  if (!keys) return std::unexpected(std::move(keys.error()));
  Json rows = Json::array();
  if (*home) {
    for (const auto& r : fetch_link_requests(**home)) {
      Json confirm = Json::array();
      for (auto& w : link::confirm_words(r, keys->first, keys->second)) confirm.push_back(std::move(w));
      // "words" comes from the request alone, while "confirm" also mixes in this account's public
      // keys. "check" is the text the caller hands back to approve_device_link.
      rows.push_back(Json{{"linkId", r.linkId},
                          {"label", r.label},
                          {"platform", r.platform},
                          {"at", r.at},
                          {"words", words_json(r)},
                          {"check", link::qr_text(r)},
                          {"confirm", std::move(confirm)}});
    }
  }
  return Json{{"requests", std::move(rows)}};
}

std::expected<void, state::AppError> approve_device_link(std::string_view link_id, std::string_view check) {
  auto home = account::read_home_server();
  if (!home) return std::unexpected(std::move(home.error()));
  if (!*home) return std::unexpected(std::string(kApproveNeedsServer));
  std::optional<LinkRequest> request;
  for (auto& r : fetch_link_requests(**home)) {
    if (r.linkId == link_id) {
      request = std::move(r);
      break;
    }
  }
  if (!request) return std::unexpected(std::string(kRequestExpired));
  // The request was fetched anew, so a matching id is not enough: its content must still match the
  // check text from the listing the person saw.
  if (!link::qr_matches(*request, check)) return std::unexpected(std::string(kRequestChanged));
  auto owner = account::owner_unlock_enabled();
  if (!owner) return std::unexpected(std::move(owner.error()));
  // Asked only after the request has been found and matched, so no owner prompt appears for one
  // that is gone or changed.
  if (*owner) {
    auto confirmed = vault_native::platform::verify_owner(kAddMacReason);
    if (!confirmed) return std::unexpected(state::native_failure(confirmed.error()));
  }
  return seal_link_answer(*request, **home, link_id);
}

std::expected<void, std::string> decline_device_link(std::string_view link_id) {
  auto home = account::read_home_server();
  if (!home) return std::unexpected(std::move(home.error()));
  if (!*home) return std::unexpected(std::string(kDeclineNeedsServer));
  auto sent = state::agent_server_request(**home, link_frame("drop", Json{{"linkId", link_id}}));
  if (!sent) return std::unexpected(link_error_text(std::move(sent.error())));
  return {};
}

std::expected<void, std::string> seal_link_answer(const vault_core::LinkRequest& request, std::string_view server_id,
                                                  std::string_view link_id) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
    const std::string& account = v.device().account.accountId;
    auto stored = vault_native::platform::secret_get(account::kSecretKeyService, account);
    if (!stored) return std::unexpected(stored.error().text());
    // An empty result means the keychain holds no Secret Key for this account, which is different
    // from a failed lookup above.
    if (!*stored) return std::unexpected(std::string(kNoSecretKeyToLink));
    // A view into the bytes held by stored, which must stay alive until the text is copied into
    // secret.
    const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    if (auto bad = vault_core::utf8::error_text(text)) return std::unexpected(std::move(*bad));

    vault_core::LinkSecret secret;
    secret.account_id = account;
    secret.secret_key = vault_core::SecureString(text);
    // Base64 here pairs with the decode in join_with_answer. The plain string is wiped as soon as
    // its SecureString copy exists.
    std::string auk = vault_core::b64::encode(v.keys().auk.view());
    secret.auk = vault_core::SecureString(auk);
    vault_core::wipe(auk.data(), auk.size());
    auto sealed = vault_core::link::seal_answer(request, secret);
    if (!sealed) return std::unexpected(sealed.error().text());
    const Json frame =
        link_frame("answer", Json{{"linkId", link_id}, {"sealed", vault_core::b64::encode(*sealed)}});
    if (auto sent = state::agent_server_request(server_id, frame); !sent) {
      return std::unexpected(link_error_text(std::move(sent.error())));
    }
    return {};
  });
}

}  // namespace vault::linking
