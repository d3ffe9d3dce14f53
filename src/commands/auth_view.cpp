// Embedded authentication-view commands: each hands one task to the main
// thread through the window shell and waits at most 5 s for its answer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/auth_view.hpp"
#include "commands/commands.hpp"
#include "vault/records/args.hpp"
#include "vault_native/auth.hpp"

namespace app::commands {

namespace {

std::atomic<std::int64_t> g_wait_ms{5000};

// A one-answer channel between the main-thread task and the waiting worker.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  bool closed = false;  // the sending end is gone
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Sender(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  ~Sender() {
    if (!ch_) return;
    std::lock_guard lock(ch_->m);
    ch_->closed = true;
    ch_->cv.notify_all();
  }
  // Sends once; a receiver that stopped waiting just never reads it.
  void send(Answer a) {
    std::lock_guard lock(ch_->m);
    if (!ch_->answer) ch_->answer = std::move(a);
    ch_->cv.notify_all();
  }

 private:
  std::shared_ptr<Channel> ch_;
};

// Runs `task` on the main thread and waits for what it sends.
using MainTask = std::move_only_function<Answer(vault_native::NativeView*)>;

Answer on_main_thread(CallingWindow& window, MainTask task) {
  auto ch = std::make_shared<Channel>();
  auto queued = window.run_on_main(
      [sender = Sender(ch), task = std::move(task)](vault_native::NativeView* web_view) mutable {
        sender.send(task(web_view));
      });
  if (!queued) return json::fail(queued.error());
  std::unique_lock lock(ch->m);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  ch->cv.wait_until(lock, deadline, [&] { return ch->answer.has_value() || ch->closed; });
  if (!ch->answer) return json::fail("The window did not answer.");
  return std::move(*ch->answer);
}

}  // namespace

void set_main_thread_wait(std::chrono::milliseconds wait) { g_wait_ms = wait.count(); }
std::chrono::milliseconds main_thread_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }

void vault_auth_view_show(Call& call) {
  VAULT_ARG(window, call.window());
  Args args(call);
  VAULT_ARG(rect, args.required<vault::records::ViewRect>("rect"));
  run_blocking(std::move(call), [window, rect]() -> Answer {
    return on_main_thread(*window, [rect](vault_native::NativeView* web_view) -> Answer {
      auto shown = vault_native::platform::auth_view_show(web_view, rect.x, rect.y, rect.w, rect.h);
      if (!shown) return unit();  // not shown: null, the native text is dropped
      json::Value out = json::Value::object();
      out["w"] = shown->first;
      out["h"] = shown->second;
      return out;
    });
  });
}

void vault_auth_view_place(Call& call) {
  VAULT_ARG(window, call.window());
  Args args(call);
  VAULT_ARG(rect, args.required<vault::records::ViewRect>("rect"));
  run_blocking(std::move(call), [window, rect]() -> Answer {
    return on_main_thread(*window, [rect](vault_native::NativeView* web_view) -> Answer {
      auto placed = vault_native::platform::auth_view_place(web_view, rect.x, rect.y, rect.w, rect.h);
      if (!placed) return json::fail(placed.error().text());
      return unit();
    });
  });
}

void vault_auth_view_remove(Call& call) {
  VAULT_ARG(window, call.window());
  run_blocking(std::move(call), [window]() -> Answer {
    return on_main_thread(*window, [](vault_native::NativeView*) -> Answer {
      vault_native::platform::auth_view_remove();
      return unit();
    });
  });
}

}  // namespace app::commands
