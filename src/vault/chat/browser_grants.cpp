/*
 * Keeps the approved sessions in one process-wide list behind a mutex and answers whether a chat
 * may act on a site right now. A lookup prunes expired entries, then matches chat, capability,
 * site and recent use; the caller runs the action and reports it back through record_grant_use,
 * which feeds the next lookup's rate check. A second mutex guards the replaceable clock and the
 * reader of the login session. Neither mutex is recursive, so functions that prune or read the
 * time do so before they lock the list.
 */
#include "vault/chat/browser_grants.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vault/chat/chat_agent.hpp"
#include "vault/state/state.hpp"
#include "vault_core/utf8.hpp"

namespace vault::chat {

namespace {

struct Grants {
  std::mutex mu;
  std::vector<BrowserGrant> list;
};

Grants& grants() {
  static Grants g;
  return g;
}

struct Clock {
  std::mutex mu;
  std::function<std::uint64_t()> now;
  SessionDictionarySource session;
};

Clock& clock() {
  static Clock c;
  return c;
}

constexpr std::uint64_t kMinuteMs = 60'000;

// A time later than now gives 0 instead of wrapping around to a huge unsigned number. With now
// 5000 and t 7000 the use therefore counts as just made, so a clock that goes back does not free
// up uses.
std::uint64_t age(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

}  // namespace

std::uint64_t browser_now_ms() {
  // The function is copied under the lock and called after it is released, so a clock that itself
  // calls set_browser_clock cannot deadlock.
  std::function<std::uint64_t()> now;
  {
    std::lock_guard lock(clock().mu);
    now = clock().now;
  }
  return now ? now() : state::now_ms();
}

void set_browser_clock(std::function<std::uint64_t()> now) {
  std::lock_guard lock(clock().mu);
  clock().now = std::move(now);
}

std::optional<std::string_view> grant_capability(std::string_view action) {
  if (action == "fill") return "fill";
  // Two actions share "create", so one approval of that capability covers both a generated login
  // and a saved one.
  if (action == "generate" || action == "save_login") return "create";
  if (action == "save_key") return "keys";
  if (action == "new_card") return "new_cards";
  if (action == "fill_card") return "cards";
  return std::nullopt;
}

void prune_browser_grants() {
  const auto now = browser_now_ms();
  std::lock_guard lock(grants().mu);
  // The end itself is already outside the session: with until 1000, it is still there at 999 and
  // gone at 1000. Sessions without an end stay until they are removed or replaced.
  std::erase_if(grants().list, [&](const BrowserGrant& g) { return g.until && *g.until <= now; });
}

bool has_browser_grants() {
  prune_browser_grants();
  std::lock_guard lock(grants().mu);
  return !grants().list.empty();
}

std::optional<std::string> find_session_grant(std::string_view chat_id, std::string_view capability,
                                              std::string_view site) {
  // Must come before the lock below, since pruning takes the same mutex.
  prune_browser_grants();
  const auto now = browser_now_ms();
  std::lock_guard lock(grants().mu);
  for (const auto& g : grants().list) {
    if (g.chatId != chat_id) continue;
    if (std::ranges::find(g.actions, capability) == g.actions.end()) continue;
    if (std::ranges::find(g.sites, site) == g.sites.end()) continue;
    // Counts the uses of the last minute: one made 59,999 ms ago counts, one made 60,000 ms ago
    // does not. At 60 counted uses the session is passed over without being removed, and it covers
    // requests again as old uses age out.
    auto recent = std::ranges::count_if(g.recentUses, [&](std::uint64_t t) { return age(now, t) < kMinuteMs; });
    if (static_cast<std::size_t>(recent) >= kGrantUsesPerMinute) continue;
    return g.id;
  }
  return std::nullopt;
}

void record_grant_use(std::string_view id, std::string_view text) {
  const auto now = browser_now_ms();
  std::lock_guard lock(grants().mu);
  auto it = std::ranges::find(grants().list, id, &BrowserGrant::id);
  // The session may have been revoked or have expired while the action ran; its use is then
  // dropped.
  if (it == grants().list.end()) return;
  it->uses += 1;
  it->last = vault_core::utf8::first_chars(text, 160);
  // Old times go before the new one is added, which keeps the list from growing over a long
  // session.
  std::erase_if(it->recentUses, [&](std::uint64_t t) { return age(now, t) >= kMinuteMs; });
  it->recentUses.push_back(now);
}

std::vector<std::string> retain_known_grant_actions(const std::vector<std::string>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    if (std::ranges::find(kGrantActions, a) != kGrantActions.end()) out.push_back(a);
  }
  return out;
}

void approve_browser_grant(BrowserGrant grant) {
  std::lock_guard lock(grants().mu);
  // Erasing first keeps one session per chat: a second approval replaces sites, actions and end
  // rather than adding to them, and its use count is the one in the new grant.
  std::erase_if(grants().list, [&](const BrowserGrant& g) { return g.chatId == grant.chatId; });
  grants().list.push_back(std::move(grant));
}

void remove_browser_grant(std::string_view id) {
  std::lock_guard lock(grants().mu);
  std::erase_if(grants().list, [&](const BrowserGrant& g) { return g.id == id; });
}

std::vector<BrowserGrant> browser_grants_snapshot() {
  std::lock_guard lock(grants().mu);
  return grants().list;
}

std::vector<std::string> browser_grant_chats() {
  std::lock_guard lock(grants().mu);
  std::vector<std::string> chats;
  for (const auto& g : grants().list) chats.push_back(g.chatId);
  return chats;
}

Json browser_grant_rows(const std::vector<BrowserGrant>& list) {
  Json rows = Json::array();
  for (const auto& g : list) {
    rows.push_back(Json{{"id", g.id},
                        {"chatId", g.chatId},
                        {"chat", g.chat},
                        {"sites", g.sites},
                        {"actions", g.actions},
                        {"until", g.until ? Json(*g.until) : Json(nullptr)},
                        {"at", g.at},
                        {"uses", g.uses},
                        {"last", g.last}});
  }
  return rows;
}

void set_session_dictionary_source(SessionDictionarySource source) {
  std::lock_guard lock(clock().mu);
  clock().session = std::move(source);
}

std::optional<vault_native::Dictionary> current_session_dictionary() {
  SessionDictionarySource source;
  {
    std::lock_guard lock(clock().mu);
    source = clock().session;
  }
  if (!source) return std::nullopt;
  return source();
}

bool session_screen_locked(const std::optional<vault_native::Dictionary>& dictionary) {
  if (!dictionary) return true;
  // The two keys have opposite senses: true locks here, false locks on the next line.
  if (vault_native::dictionary_bool(*dictionary, kScreenLockedKey) == true) return true;
  if (vault_native::dictionary_bool(*dictionary, kOnConsoleKey) == false) return true;
  return false;
}

Json browser_grants_view() {
  prune_browser_grants();
  std::lock_guard lock(grants().mu);
  Json rows = browser_grant_rows(grants().list);
  // The session reader runs while the list's mutex is held, so a reader must not call back into
  // the functions that lock the list. The lock order is list first, then clock.
  bool locked = session_screen_locked(current_session_dictionary());
  return Json{{"grants", std::move(rows)}, {"screenLocked", locked}};
}

void revoke_browser_grant(std::string_view id) {
  remove_browser_grant(id);
  // Read after the removal, so the revoked chat is no longer among those sent to the agent.
  auto chats = browser_grant_chats();
  (void)agent_quiet(chats, browser_now_ms() + kMinuteMs);
}

void reset_browser_grants_for_tests() {
  {
    std::lock_guard lock(grants().mu);
    grants().list.clear();
  }
  std::lock_guard lock(clock().mu);
  clock().now = nullptr;
  clock().session = nullptr;
}

}  // namespace vault::chat
