// The authentication-view commands: the main-thread hand-off through the
// window shell, its 5 s wait, and the Linux answers (no embedded view).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "commands/auth_view.hpp"
#include "commands/dispatch.hpp"

namespace auth_view_test {

namespace {

using namespace std::chrono_literals;
using Result = std::pair<bool, std::string>;
using Task = std::move_only_function<void(vault_native::NativeView*)>;

// A main thread with its event loop, which a test can hold up.
class FakeLoop : public app::CallingWindow {
 public:
  // Starts the loop thread, which calls run() at once. That requires the other members to be
  // ready, hence thread_ is declared last.
  FakeLoop() : thread_([this] { run(); }) {}
  ~FakeLoop() override {
    {
      // Setting stop_ does not discard queued tasks: run() leaves only when the queue is empty
      // too. The join then keeps the mutex and the queue alive until the thread is done with them.
      std::lock_guard lock(m_);
      stop_ = true;
      held_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Refusing wins over dropping, and dropping over queueing. A dropped task still reports success
  // to the caller, but is destroyed with the parameter without having run.
  std::expected<void, std::string> run_on_main(Task task) override {
    std::lock_guard lock(m_);
    if (refuse_) return std::unexpected(std::string("the window is closing"));
    if (drop_) return {};  // taken, then dropped unrun
    queue_.push_back(std::move(task));
    cv_.notify_all();
    return {};
  }
  std::expected<void, std::string> print() override { return {}; }

  void hold(bool on) {
    {
      std::lock_guard lock(m_);
      held_ = on;
    }
    cv_.notify_all();
  }
  void refuse(bool on) {
    std::lock_guard lock(m_);
    refuse_ = on;
  }
  void drop(bool on) {
    std::lock_guard lock(m_);
    drop_ = on;
  }
  int ran() const { return ran_.load(); }
  // The 60 s limit only keeps a broken test from hanging; the wait ends as soon as n tasks have
  // been counted.
  bool wait_ran(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return ran_.load() >= n; });
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    while (true) {
      // While held, queued tasks stay where they are. Stopping overrides the hold.
      cv_.wait(lock, [&] { return stop_ || (!held_ && !queue_.empty()); });
      if (stop_ && queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // The task runs without the lock, so hold() and run_on_main() can be called meanwhile
      // without blocking on it.
      lock.unlock();
      task(nullptr);  // no native web view on this platform
      // Destroys the task, and with it whatever it captured, before the lock is taken again and
      // the task is counted.
      task = nullptr;
      lock.lock();
      ++ran_;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool held_ = false, stop_ = false, refuse_ = false, drop_ = false;
  // Atomic because ran() reads it without taking the mutex.
  std::atomic<int> ran_{0};
  std::thread thread_;
};

constexpr const char* kRect = R"({"rect":{"x":10,"y":20,"w":36,"h":36}})";

// Gives each test its own loop and registers it as the calling window. TearDown unregisters it, so
// the next test does not post to a loop that is going away.
struct AuthView : ::testing::Test {
  void SetUp() override { app::set_calling_window(loop); }
  void TearDown() override { app::set_calling_window(nullptr); }
  std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>();
};

TEST_F(AuthView, WithoutAnEmbeddedViewShowAnswersNullAndPlaceAndRemoveDoNothing) {
  EXPECT_EQ(app::invoke("vault_auth_view_place", kRect), Result(true, "null"));
  EXPECT_EQ(app::invoke("vault_auth_view_remove", "{}"), Result(true, "null"));
  EXPECT_EQ(app::invoke("vault_auth_view_show", kRect), Result(true, "null"));
  // A rect may also come as an array of four numbers, and negative, fractional and very large
  // values are accepted.
  EXPECT_EQ(app::invoke("vault_auth_view_show", R"({"rect":[-1.5,0,1e9,0.25]})"), Result(true, "null"));
  EXPECT_EQ(app::invoke("vault_auth_view_place", kRect), Result(true, "null"));
  EXPECT_EQ(app::invoke("vault_auth_view_remove", "{}"), Result(true, "null"));
  // The loop counts a task after its answer is already out.
  EXPECT_TRUE(loop->wait_ran(6));
  EXPECT_EQ(loop->ran(), 6);
}

TEST_F(AuthView, ArgumentsAndTheShellsRefusal) {
  EXPECT_EQ(app::invoke("vault_auth_view_show", "{}"),
            Result(false, "invalid args `rect` for command `vault_auth_view_show`: command vault_auth_view_show missing "
                          "required key rect"));
  EXPECT_EQ(app::invoke("vault_auth_view_place", R"({"rect":{"x":1,"y":2,"w":3}})"),
            Result(false, "invalid args `rect` for command `vault_auth_view_place`: missing field `h`"));
  // Both x and h are absent here, and the message names x, the first one looked for.
  EXPECT_EQ(app::invoke("vault_auth_view_place", R"({"rect":{"y":2,"w":3}})"),
            Result(false, "invalid args `rect` for command `vault_auth_view_place`: missing field `x`"));
  loop->refuse(true);
  EXPECT_EQ(app::invoke("vault_auth_view_show", kRect), Result(false, "the window is closing"));
  EXPECT_EQ(app::invoke("vault_auth_view_remove", "{}"), Result(false, "the window is closing"));
  // Bad arguments are turned down before anything is posted, and refused tasks are not queued, so
  // the loop ran nothing.
  EXPECT_EQ(loop->ran(), 0);
}

TEST_F(AuthView, ATaskDroppedUnrunIsNoAnswer) {
  loop->drop(true);
  // A task destroyed without running gives the same message as one that is too late.
  EXPECT_EQ(app::invoke("vault_auth_view_remove", "{}"), Result(false, "The window did not answer."));
}

TEST_F(AuthView, ABlockedMainThreadIsAnsweredAfterFiveSeconds) {
  // Fixes the limit that the timing below relies on.
  ASSERT_EQ(app::commands::main_thread_wait(), 5s);
  loop->hold(true);
  const auto start = std::chrono::steady_clock::now();
  // The three calls wait side by side, so the test takes about 5 s; one after another they would
  // need 15 s.
  auto show = std::async(std::launch::async, [] { return app::invoke("vault_auth_view_show", kRect); });
  auto place = std::async(std::launch::async, [] { return app::invoke("vault_auth_view_place", kRect); });
  auto remove = std::async(std::launch::async, [] { return app::invoke("vault_auth_view_remove", "{}"); });
  const Result late(false, "The window did not answer.");
  EXPECT_EQ(show.get(), late);
  EXPECT_EQ(place.get(), late);
  EXPECT_EQ(remove.get(), late);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  // Nothing ran while the loop was held, so all three answers came from the time limit.
  EXPECT_EQ(loop->ran(), 0);
  // The late tasks still run once the loop moves; their answers go nowhere.
  loop->hold(false);
  ASSERT_TRUE(loop->wait_ran(3));
  // A fresh call after the late tasks is answered normally, so they left nothing behind that
  // disturbs it.
  EXPECT_EQ(app::invoke("vault_auth_view_remove", "{}"), Result(true, "null"));
}

}  // namespace

}  // namespace auth_view_test
