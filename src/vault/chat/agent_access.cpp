/*
 * Lets an agent's request for a login field be answered by typing the value into the app in front,
 * and turns captured logins into vault items. Requests and captures are fetched anew from the
 * agent in each call, while time-limited approvals per chat live in this process's memory. The
 * vault lock is taken in short steps and is not held while the owner is asked, while an app comes
 * to the front or while the agent is told a result. Where both locks are needed, the chats mutex
 * is taken inside the vault lock, so code holding the chats mutex must not ask for the vault.
 */
#include "vault/chat/agent_access.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "vault/chat/agent_log.hpp"
#include "vault/chat/browser_approvals.hpp"
#include "vault/chat/browser_view.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/items/pages.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/chat/relay_candidates.hpp"
#include "vault/chat/relay_fields.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault_core/utf8.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"
#include "vault_native/auth.hpp"

namespace vault::chat {
namespace {

namespace urls = vault_core::urls;
using vault_core::SecureString;

constexpr std::string_view kForTheBrowser = "This request is for the browser. Use its own buttons.";
constexpr std::string_view kNotACandidate = "That login cannot answer this request.";
constexpr std::string_view kConfirmAgain =
    "This step is sensitive and the login is in a shared vault: confirm it a second time.";
constexpr std::string_view kNoFrontApp = "Could not tell which app is in front.";
constexpr std::string_view kCaptureGone = "That login is gone (it waits 5 minutes).";
// How many log entries the access summary returns at most.
constexpr std::size_t kRecentUses = 50;
// Counted in code points, with the single spaces between words included.
constexpr std::size_t kReasonTitleChars = 80;
// Bringing an app forward does not finish at once; the check of the front app comes after this
// pause.
constexpr auto kActivateWait = std::chrono::milliseconds(350);

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The mutex guards the map. Nothing here is written to disk, so approvals end with the process at
// the latest.
struct AgentChats {
  std::mutex mutex;
  AgentChatMap chats;
};

AgentChats& agent_chats() {
  // Allocated and not destroyed, so a thread still running while the process exits does not meet a
  // destructed mutex or map.
  static AgentChats* chats = new AgentChats();
  return *chats;
}

// Guards browser_view_slot(), which hands out a plain reference: take this lock before touching
// the slot.
std::mutex& browser_view_mutex() {
  static std::mutex m;
  return m;
}
BrowserRequestView& browser_view_slot() {
  static BrowserRequestView view;
  return view;
}

// Until the browser relay registers its view: the request as it came.
const records::FillReq* find_request(const std::vector<records::FillReq>& requests, std::string_view id) {
  // The result points into the caller's vector and is valid only as long as that vector is alive
  // and unchanged.
  for (const auto& r : requests)
    if (r.requestId == id) return &r;
  return nullptr;
}

// One code point from UTF-8 (already repaired); advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). The first byte gives the length; C3 A9, for instance, is 2 bytes long and
  // yields (0x03 << 6) | 0x29 = 0xE9. A sequence that would run past the end is read as a single
  // byte, so the index always moves on and stays within the text.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Tab and line feed are absent because they count as controls, which reason_chat_title drops
// before it asks this.
bool is_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Controls, line and paragraph separators, and the marks that reorder text.
bool is_dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200E && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// ---- AgentChats ----

void prune_agent_chats(std::uint64_t now) {
  auto& ac = agent_chats();
  std::lock_guard lock(ac.mutex);
  for (auto it = ac.chats.begin(); it != ac.chats.end();) {
    auto& list = it->second;
    // An approval has already ended at the very millisecond of `until`, so it holds for times
    // strictly below it.
    std::erase_if(list, [now](const AgentApproval& a) { return a.until <= now; });
    // A chat without approvals is removed as well. erase returns the next iterator, since the
    // erased one may no longer be advanced.
    it = list.empty() ? ac.chats.erase(it) : std::next(it);
  }
}

// Looks at neither the time nor the field. Callers have to prune first, and one approval covers
// every non-sensitive field of that login.
bool approval_listed(const std::vector<AgentApproval>& approvals, std::string_view vault, std::string_view item) {
  return std::any_of(approvals.begin(), approvals.end(),
                     [&](const AgentApproval& a) { return a.vault == vault && a.item == item; });
}

void remember_agent_approval(std::string_view chat_id, AgentApproval approval) {
  auto& ac = agent_chats();
  std::lock_guard lock(ac.mutex);
  auto it = ac.chats.find(chat_id);
  if (it == ac.chats.end()) it = ac.chats.emplace(std::string(chat_id), std::vector<AgentApproval>{}).first;
  // Appended without a search for an equal entry: a repeated approval stands beside the earlier
  // one with its own end.
  it->second.push_back(std::move(approval));
}

// Ends all approvals of the chat at once; an unknown id changes nothing.
void revoke_agent_chat(std::string_view chat_id) {
  auto& ac = agent_chats();
  std::lock_guard lock(ac.mutex);
  if (auto it = ac.chats.find(chat_id); it != ac.chats.end()) ac.chats.erase(it);
}

AgentChatMap agent_chats_snapshot() {
  auto& ac = agent_chats();
  std::lock_guard lock(ac.mutex);
  // Copied under the mutex, so callers can search the result without holding it. Later changes do
  // not show in the copy.
  return ac.chats;
}

void clear_agent_chats_for_tests() {
  auto& ac = agent_chats();
  std::lock_guard lock(ac.mutex);
  ac.chats.clear();
}

// Compares whole names, trimmed and case-folded, against the app's name or its bundle id; a
// partial match is not enough. An empty wish is refused, as it would otherwise match an app that
// reports an empty name or id.
bool front_app_matches(const vault_native::App& front, std::string_view app) {
  const std::string want = vault_native::trim_fold(app);
  if (want.empty()) return false;
  return want == vault_core::text_case::fold(front.name) || want == vault_core::text_case::fold(front.bundle_id);
}

// Makes a chat title fit to stand between double quotes in the owner prompt. Double quotes become
// single ones so the title cannot close the quotation, runs of blanks shrink to one space, and
// blanks at the start are left out. A title of two spaces, Pay "rent", a line feed and now becomes
// Pay 'rent'now, because the line feed is dropped and does not count as a blank.
std::string reason_chat_title(std::string_view title) {
  const std::string repaired = vault_core::utf8::lossy(title);
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < repaired.size() && chars < kReasonTitleChars) {
    const std::size_t start = i;
    const char32_t c = next_code_point(repaired, i);
    if (is_dropped(c)) continue;
    if (is_white_space(c)) {
      // The space is only noted here and written when another character follows, so trailing
      // blanks do not reach the result.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      // The space itself counts towards the limit. If it is the 80th character, the one after it
      // no longer fits.
      if (++chars == kReasonTitleChars) break;
    }
    if (c == '"') {
      out.push_back('\'');
    } else {
      // Copies the original bytes of the character, so the code point need not be encoded again.
      out.append(repaired, start, i - start);
    }
    ++chars;
  }
  return out;
}

// ---- steps under the vault lock ----

std::expected<FillChoice, std::string> check_fill_choice(const records::FillReq& request, std::string_view vault,
                                                         std::string_view item) {
  // Checks the choice against the same candidates the request list shows, since vault and item
  // come from the caller. A login that does not qualify is no error here: `candidate` stays false
  // and the caller refuses it. Title and shared flag are copied out because the record may be used
  // only under the lock. Looking does not count as activity.
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<FillChoice, std::string> {
    FillChoice out;
    for (const auto& row : fill_candidates(v, request)) {
      const auto rv = row.find("vault");
      const auto ri = row.find("id");
      // get_ref below needs both entries to be present and to be strings.
      if (rv == row.end() || ri == row.end() || !rv->is_string() || !ri->is_string()) continue;
      if (rv->get_ref<const std::string&>() == vault && ri->get_ref<const std::string&>() == item) {
        out.candidate = true;
        break;
      }
    }
    if (auto entry = v.session().item(vault, item)) out.title = std::string(entry->resolved.item.title());
    // A vault counts as shared when the session holds a membership record for it.
    out.shared = v.session().membership(vault) != nullptr;
    return out;
  });
}

std::expected<SecureString, std::string> read_fill_value(std::string_view vault, std::string_view item,
                                                         std::string_view field) {
  // Stamps activity, as the person is using the vault. If the vault was locked while the owner
  // prompt was open, the error comes out here and nothing is read.
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) { return login_field_value(v.session(), vault, item, field); });
}

std::expected<void, std::string> log_approved_fill(const records::FillReq& request, std::string_view vault,
                                                   std::string_view item, std::string_view title) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
    record_agent_use(v, request, vault, item, title, request.field);
    return {};
  });
}

std::expected<std::vector<Json>, std::string> read_agent_log() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<std::vector<Json>, std::string> {
    return sync::load_prefs(v).agentLog;
  });
}

// ---- approving and declining ----

std::expected<void, state::AppError> approve_app_fill(std::string_view request_id, std::string_view vault,
                                                      std::string_view item, bool confirmed_twice, bool allow) {
  // Runs the whole approval: find the request, check the choice, ask the owner unless a standing
  // approval covers it, read the value, bring the app forward, paste, tell the agent, and finally
  // remember and log. The order keeps the value unread until consent is given and unpasted until
  // the front app is confirmed. `found` points into `requests`, which therefore has to live to the
  // end.
  const auto requests = agent_fill_requests();
  const records::FillReq* found = find_request(requests, request_id);
  if (!found) return fail(kRequestGone);
  const records::FillReq& request = *found;
  if (!is_app_fill(request)) return fail(kForTheBrowser);

  auto choice = check_fill_choice(request, vault, item);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (!choice->candidate) return fail(kNotACandidate);
  // The caller is expected to ask again and repeat the call with confirmed_twice set. Sensitivity
  // or sharing alone does not trigger this.
  if (request.sensitive && choice->shared && !confirmed_twice) return fail(kConfirmAgain);

  // Expired approvals have to go first, because approval_listed does not look at the time.
  prune_agent_chats(state::now_ms());
  bool approved_before = false;
  // A sensitive request ignores standing approvals, so the owner is asked every time.
  if (!request.sensitive) {
    const auto chats = agent_chats_snapshot();
    if (auto it = chats.find(request.chatId); it != chats.end()) approved_before = approval_listed(it->second, vault, item);
  }
  if (!approved_before) {
    const std::string reason = "fill " + request.field + " for \"" + reason_chat_title(request.chatTitle) + "\"";
    // Waits for the person, so no lock is held here. Declining or failing returns before the value
    // is read.
    auto verified = vault_native::platform::verify_owner(reason);
    if (!verified) return std::unexpected(state::native_failure(verified.error()));
  }

  auto value = read_fill_value(vault, item, request.field);
  if (!value) return std::unexpected(std::move(value.error()));

  (void)vault_native::platform::activate_app(request.app);
  // The result of the activation is not used; what counts is which app is in front after the
  // pause.
  std::this_thread::sleep_for(kActivateWait);
  const auto front = vault_native::platform::frontmost_app();
  if (!front) return fail(kNoFrontApp);
  // The paste goes to whatever is in front, so this check keeps the value out of another app. A
  // mismatch is reported to the agent as well as to the caller.
  if (!front_app_matches(*front, request.app)) {
    const std::string text = request.app + " is not in front (it is " + front->name + "). Nothing was filled.";
    (void)agent_fill_result(request.requestId, false, nullptr, text);
    return std::unexpected(text);
  }

  if (auto pasted = vault_native::platform::paste_into_frontmost(value->view()); !pasted) {
    const std::string text = pasted.error().text();
    (void)agent_fill_result(request.requestId, false, nullptr, "Telvar Vault could not fill it: " + text);
    return std::unexpected(text);
  }

  // Tells the agent which field of which item went to which app, but not the value.
  const Json result{{"filled", true}, {"field", request.field}, {"app", front->name}, {"item", choice->title}};
  if (auto told = agent_fill_result(request.requestId, true, result, ""); !told) return std::unexpected(told.error());

  // Remembered only after a completed fill, and not for a sensitive one even if `allow` is set.
  // The time runs from now, not from when the request came in.
  if (allow && !request.sensitive)
    remember_agent_approval(request.chatId, AgentApproval{request.chatTitle, std::string(vault), std::string(item),
                                                          state::now_ms() + kAgentApprovalMs});
  return log_approved_fill(request, vault, item, choice->title);
}

// Accepts browser requests too, as it does not ask which kind the id belongs to.
std::expected<void, std::string> decline_fill_request(std::string_view request_id) {
  return agent_fill_result(request_id, false, nullptr, kPersonDeclined);
}

// ---- views ----

Json next_grant_row(std::string_view chat_id, const AgentApproval& approval) {
  return Json{{"chatId", std::string(chat_id)},
              {"chat", approval.chat},
              {"vault", approval.vault},
              {"item", approval.item},
              {"until", approval.until}};
}

Json agent_access_summary() {
  prune_agent_chats(state::now_ms());
  Json allowed = Json::array();
  {
    auto& ac = agent_chats();
    std::lock_guard lock(ac.mutex);
    for (const auto& [chat, approvals] : ac.chats)
      for (const auto& a : approvals) allowed.push_back(next_grant_row(chat, a));
  }
  Json recent = Json::array();
  // A locked vault does not fail the summary: the approvals are still shown and `recent` stays
  // empty.
  if (auto log = read_agent_log()) {
    // Walks from the end of the log. With 60 entries it returns the last 50, the final one first.
    for (auto it = log->rbegin(); it != log->rend() && recent.size() < kRecentUses; ++it) recent.push_back(*it);
  }
  const bool can_fill = vault_native::workspace()->may_post_keys();
  return Json{{"allowed", std::move(allowed)}, {"recent", std::move(recent)}, {"canFill", can_fill}};
}

// Takes effect from the next listing. An empty view brings back the plain browser row.
void set_browser_request_view(BrowserRequestView view) {
  std::lock_guard lock(browser_view_mutex());
  browser_view_slot() = std::move(view);
}

std::vector<Json> fill_request_rows(const std::vector<records::FillReq>& requests,
                                    const std::map<std::string, BrowserRowBuilder, std::less<>>& browser_rows,
                                    const state::UnlockedVault& v, const AgentChatMap& chats) {
  // Keeps the order of the requests. Requests with a builder in `browser_rows` get their row from
  // it, the rest are built here. The caller holds the vault lock and passes approvals that are
  // already pruned.
  std::vector<Json> rows;
  for (const auto& r : requests) {
    if (auto b = browser_rows.find(r.requestId); b != browser_rows.end()) {
      rows.push_back(b->second(v));
      continue;
    }
    Json candidates = fill_candidates(v, r);
    bool allowed = false;
    // For a sensitive request `allowed` stays false, matching approve_app_fill, which asks the
    // owner regardless.
    if (!r.sensitive) {
      if (auto c = chats.find(r.chatId); c != chats.end()) {
        for (const auto& approval : c->second) {
          for (const auto& row : candidates) {
            if (row.contains("id") && row["id"] == approval.item) allowed = true;
          }
          if (allowed) break;
        }
      }
    }
    rows.push_back(Json{{"requestId", r.requestId},
                        {"chatId", r.chatId},
                        {"chatTitle", r.chatTitle},
                        {"person", r.person},
                        {"site", r.site},
                        {"field", r.field},
                        {"app", r.app},
                        {"purpose", r.purpose},
                        {"sensitive", r.sensitive},
                        {"expiresAt", r.expiresAt},
                        {"candidates", std::move(candidates)},
                        {"allowed", allowed}});
  }
  return rows;
}

std::expected<Json, std::string> list_fill_requests() {
  const auto requests = agent_fill_requests();
  // Answered before the vault is touched, so an empty list is not an error when the vault is
  // locked.
  if (requests.empty()) return Json{{"requests", Json::array()}};
  prune_agent_chats(state::now_ms());
  BrowserRequestView view;
  {
    std::lock_guard lock(browser_view_mutex());
    // Copied so that the view is called without its mutex; a call that takes long does not hold up
    // set_browser_request_view.
    view = browser_view_slot();
  }
  std::map<std::string, BrowserRowBuilder, std::less<>> browser_rows;
  for (const auto& r : requests) {
    if (is_app_fill(r)) continue;
    // The view runs here, outside the vault lock, and returns a builder. That builder is then
    // called with the unlocked vault to make the row.
    browser_rows[r.requestId] = view ? view(r) : browser_request_row(r);
  }
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    const auto chats = agent_chats_snapshot();
    return Json{{"requests", fill_request_rows(requests, browser_rows, v, chats)}};
  });
}

// ---- captured logins ----

std::expected<std::vector<Json>, std::string> captures_view(const std::vector<records::Capture>& captures,
                                                            std::vector<std::string>& done) {
  // Splits the captures in two: those whose login is already saved go by id into `done` and get no
  // row, the others become rows. Telling the agent is left to the caller, so that it happens after
  // the vault lock is released.
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<std::vector<Json>, std::string> {
    std::vector<Json> rows;
    for (const auto& c : captures) {
      auto found = save_login_candidates(v, c);
      if (found.saved) {
        done.push_back(c.id);
        continue;
      }
      Json vaults = Json::array();
      for (const auto& row : sync::vault_rows(v)) {
        // Vaults that cannot be written to are not offered as a place to save.
        if (!vault_writable(v, row.id)) continue;
        vaults.push_back(Json{{"id", row.id}, {"name", row.name}, {"shared", v.session().membership(row.id) != nullptr}});
      }
      // Without a target the row carries null as its default vault.
      auto target = target_save_vault(v);
      rows.push_back(Json{{"id", c.id},
                          {"url", c.url},
                          {"title", c.title},
                          {"username", c.username},
                          {"newPassword", c.newPassword},
                          {"browser", c.browser},
                          {"at", c.at},
                          {"fromChat", !c.chatId.empty()},
                          {"address", items::url_parts_json(c.url)},
                          {"matches", std::move(found.rows)},
                          {"vaults", std::move(vaults)},
                          {"defaultVault", target ? Json(target->logins) : Json(nullptr)}});
    }
    return rows;
  });
}

std::expected<SavedLogin, std::string> save_capture(const records::Capture& capture, std::string_view vault,
                                                    const std::optional<std::string>& item) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) {
    return save_capture_login(v, capture, SaveTarget{std::string(vault), item});
  });
}

std::expected<Json, std::string> captured_logins_view() {
  const auto captures = agent_captures();
  if (captures.empty()) return Json{{"captures", Json::array()}};
  std::vector<std::string> done;
  auto rows = captures_view(captures, done);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Runs after captures_view has released the vault lock. A failure is ignored: a capture the
  // agent still holds is found saved again at the next call and reported once more.
  for (const auto& id : done) (void)agent_capture_done(id);
  return Json{{"captures", std::move(*rows)}};
}

std::expected<Json, std::string> save_captured_login(std::string_view id, std::string_view vault,
                                                     const std::optional<std::string>& item) {
  // The caller sends only an id; the login itself is fetched again from the agent, which may have
  // let it go by now.
  const auto captures = agent_captures();
  const auto it = std::find_if(captures.begin(), captures.end(), [&](const auto& c) { return c.id == id; });
  if (it == captures.end()) return fail(kCaptureGone);
  // Saving comes before the agent is told, so a failed save leaves the capture in place for
  // another try.
  auto saved = save_capture(*it, vault, item);
  if (!saved) return std::unexpected(std::move(saved.error()));
  (void)agent_capture_done(it->id);
  return Json{{"saved", saved->title}, {"updated", saved->updated}};
}

// Does not touch the vault, so a capture can be dismissed while it is locked.
std::expected<void, std::string> dismiss_captured_login(std::string_view id) { return agent_capture_done(id); }

}  // namespace vault::chat
