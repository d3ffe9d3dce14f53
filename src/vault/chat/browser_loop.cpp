/*
 * Polls on a background thread and carries out chat requests that an approved session covers,
 * without the window. Each tick first decides whether the app should end, then refreshes the
 * agent's list of quiet chats, and then runs the pending requests and the automatic saves. Two
 * sets of request ids carry over between ticks: one stops a request from running twice, the other
 * stops the window from being raised twice for it. Window, exit and uptime come in as hooks, so a
 * tick can run without a real app.
 */
#include "vault/chat/browser_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vault/chat/browser_executor.hpp"
#include "vault/chat/browser_grants.hpp"
#include "vault/chat/browser_ops.hpp"
#include "vault/chat/chat_agent.hpp"
#include "vault/state/desktop.hpp"
#include "vault/chat/relay_requests.hpp"
#include "vault/chat/relay_save.hpp"
#include "vault/chat/request_claims.hpp"
#include "vault/state/spawn.hpp"
#include "vault/state/state.hpp"
#include "vault/state/clock.hpp"

namespace vault::chat {

namespace {

constexpr std::uint64_t kQuietEveryMs = 20'000;
constexpr std::uint64_t kQuietForMs = 60'000;
constexpr std::string_view kMainWindow = "vault";

bool vault_unlocked() { return state::lock_vault_state()->unlocked.has_value(); }

// What a run under a session did, on the site the session covered (the
// chat's own "site" may name any other).
std::string use_text(const records::FillReq& req, std::string_view site) {
  // Underscores become spaces for display: "save_login" on example.com reads "save login on
  // example.com".
  std::string action = request_action(req);
  std::ranges::replace(action, '_', ' ');
  return action + " on " + std::string(site);
}

}  // namespace

BrowserFillLoop::BrowserFillLoop(FillLoopHooks hooks) : hooks_(std::move(hooks)) {
  // Only the uptime clock gets a default; the other hooks may stay empty and are tested before
  // each call.
  if (!hooks_.uptime_ms) hooks_.uptime_ms = state::monotonic_ms;
}

bool BrowserFillLoop::tick() {
  prune_browser_grants();
  const auto chats = browser_grant_chats();
  // Acts on the change from some sessions to none, so an app that never had a session is not ended
  // here. Without a window hook the window counts as missing. An unknown visibility keeps the app
  // running, and the vault is locked before the exit hook is called.
  if (had_sessions_ && chats.empty()) {
    const auto window = hooks_.window ? hooks_.window() : WindowVisibility::Missing;
    if (window == WindowVisibility::Missing || window == WindowVisibility::Hidden) {
      state::lock_vault();
      (void)agent_quiet({}, 0);
      if (hooks_.exit_app) hooks_.exit_app();
      return false;
    }
  }
  had_sessions_ = !chats.empty();

  std::vector<std::string> active;
  // Sessions survive a locked vault or screen, but nothing runs under them meanwhile; requests
  // wait until both are unlocked again.
  if (!chats.empty() && vault_unlocked() && !session_screen_locked(current_session_dictionary())) active = chats;
  // After an active tick, one more tick passes here with an empty list, so the agent is told at
  // once that no chat is quiet any more. Later idle ticks stop here.
  if (active.empty() && !was_active_) return true;

  // The interval is measured in uptime, which clock changes do not disturb, while the deadline
  // sent to the agent is in epoch time. Refreshing after 20 s for a period of 60 s leaves room for
  // a late tick or two before the quiet period runs out.
  const auto now = hooks_.uptime_ms();
  // Before the first message the last one counts as long ago.
  if (active.empty() || !last_quiet_ || now - *last_quiet_ > kQuietEveryMs) {
    (void)agent_quiet(active, browser_now_ms() + kQuietForMs);
    last_quiet_ = now;
  }
  if (active.empty()) {
    was_active_ = false;
    return true;
  }

  const auto requests = agent_fill_requests();
  auto listed = [&](const std::string& id) {
    return std::ranges::any_of(requests, [&](const records::FillReq& r) { return r.requestId == id; });
  };
  // Ids the agent no longer lists are forgotten, so the sets stay as small as the pending list.
  std::erase_if(handled_, [&](const std::string& id) { return !listed(id); });
  std::erase_if(shown_, [&](const std::string& id) { return !listed(id); });

  bool bring_forward = false;
  for (const auto& req : requests) {
    if (is_app_fill(req)) continue;
    if (std::ranges::find(chats, req.chatId) == chats.end()) continue;
    if (handled_.contains(req.requestId)) continue;
    // A request the window is running, or has answered, is not run here.
    RequestClaim claim(req.requestId);
    if (!claim.taken()) continue;
    auto run = try_session_action(req);
    if (!run) {
      // The insert reports true only the first time, so the window is raised once per request. The
      // id is left out of handled_, so the next tick tries again and can run it if a session has
      // been approved by then.
      bring_forward |= shown_.insert(req.requestId).second;
      continue;
    }
    switch (run->outcome.kind) {
      case ActionOutcome::Kind::Done:
        // Counted against the session only when the run is done; the failed case below records no
        // use.
        record_grant_use(run->grant, use_text(req, run->site));
        handled_.insert(req.requestId);
        answer_fill_request(req, run->outcome);
        break;
      case ActionOutcome::Kind::Failed:
        handled_.insert(req.requestId);
        answer_fill_request(req, run->outcome);
        break;
      case ActionOutcome::Kind::ForPerson:
        // Marked as handled but not answered: the loop will not retry it, and the request stays
        // open for the person in the window.
        handled_.insert(req.requestId);
        bring_forward |= shown_.insert(req.requestId).second;
        break;
    }
  }

  autosave_session_captures(SessionGrantHooks{
      [](std::string_view chat_id, std::string_view site) -> std::optional<std::pair<std::string, std::string>> {
        auto id = find_session_grant(chat_id, "create", site);
        if (!id) return std::nullopt;
        // The chat's name comes from a separate copy of the list, and the session may vanish
        // between the two calls; then nothing is returned, as if no session had covered the site.
        for (const auto& g : browser_grants_snapshot()) {
          if (g.id == *id) return std::pair{g.id, g.chat};
        }
        return std::nullopt;
      },
      [](std::string_view id, std::string_view text) { record_grant_use(id, text); }});

  // Raised after the whole pass, so several requests in one tick open the window once.
  if (bring_forward && hooks_.open_window) hooks_.open_window();
  was_active_ = true;
  return true;
}

void BrowserFillLoop::run() {
  for (;;) {
    // sleep_for resumes after a signal until the whole pause has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (!tick()) return;
  }
}

FillLoopHooks app_fill_loop_hooks(state::AppHandle& app) {
  FillLoopHooks hooks;
  // The hooks hold app by reference, so it must outlive them and the detached thread that uses
  // them.
  hooks.window = [&app] {
    if (!app.has_window(kMainWindow)) return WindowVisibility::Missing;
    auto visible = app.is_visible(kMainWindow);
    if (!visible) return WindowVisibility::Unknown;
    return *visible ? WindowVisibility::Visible : WindowVisibility::Hidden;
  };
  hooks.open_window = [&app] { (void)state::open_main_window(app); };
  hooks.exit_app = [] {
    // _Exit runs no exit handlers or static destructors and need not flush streams, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return hooks;
}

void register_browser_fill_loop() {
  state::register_background_thread(state::BackgroundThread::BrowserFillLoop, [](state::AppHandle& app) {
    state::spawn_detached([&app] {
      BrowserFillLoop loop(app_fill_loop_hooks(app));
      loop.run();
    });
  });
}

}  // namespace vault::chat
