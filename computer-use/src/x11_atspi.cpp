// The focused element of an app, read over the accessibility bus (AT-SPI).
// libatspi keeps process-wide state and is not thread-safe: every call runs on
// one worker thread that owns its own GLib main context.
#include <atspi/atspi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "computer_use/text.hpp"
#include "x11_internal.hpp"

namespace computer_use::x11 {
namespace {

// Only a bus that is already there is used: no session bus gets started.
bool bus_configured() {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

std::string text_and_free(gchar* s) {
  std::string out = s ? text::repair_utf8(s) : "";
  g_free(s);
  return out;
}

class Worker {
 public:
  static Worker& get() {
    static Worker* w = new Worker;  // lives as long as the process
    return *w;
  }

  std::optional<Json> run(std::function<std::optional<Json>()> f) {
    auto task = std::make_shared<std::packaged_task<std::optional<Json>()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard g(lock_);
      // While an earlier question still waits for the bus, nothing is asked:
      // a stuck bus costs one wait, not one per action.
      if (pending_ > 0) return std::nullopt;
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { loop(); }).detach();
      }
      ++pending_;
      tasks_.push_back([this, task] {
        (*task)();
        std::lock_guard g(lock_);
        --pending_;
      });
    }
    wake_.notify_one();
    // A stuck bus never holds an action for long.
    if (result.wait_for(std::chrono::milliseconds(2500)) != std::future_status::ready)
      return std::nullopt;
    return result.get();
  }

  bool ready() const { return ready_; }

 private:
  void loop() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    if (atspi_init() <= 1) {
      atspi_set_main_context(ctx);
      atspi_set_timeout(500, 1500);
      ready_ = true;
    }
    while (true) {
      std::deque<std::function<void()>> run;
      {
        std::unique_lock g(lock_);
        wake_.wait_for(g, std::chrono::milliseconds(200), [this] { return !tasks_.empty(); });
        run.swap(tasks_);
      }
      for (auto& t : run) t();
      while (g_main_context_iteration(ctx, FALSE)) {
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool thread_started_ = false;
  int pending_ = 0;
  std::atomic<bool> ready_ = false;
};

AtspiAccessible* app_of(int pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  AtspiAccessible* found = nullptr;
  gint n = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) found = app;
    else g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

bool focused(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  bool yes = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  if (states) g_object_unref(states);
  return yes;
}

// Without the collection interface: a bounded walk of the tree.
AtspiAccessible* walk(AtspiAccessible* a, int depth, int& budget) {
  if (--budget < 0 || depth > 40) return nullptr;
  gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n && budget >= 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!child) continue;
    if (focused(child)) return child;
    AtspiAccessible* found = walk(child, depth + 1, budget);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

AtspiAccessible* focused_in(AtspiAccessible* app) {
  AtspiAccessible* found = nullptr;
  if (AtspiCollection* coll = atspi_accessible_get_collection_iface(app)) {
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule =
        atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                             nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                             ATSPI_Collection_MATCH_NONE, FALSE);
    GError* err = nullptr;
    GArray* matches =
        atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &err);
    if (matches) {
      for (guint i = 0; i < matches->len; ++i) {
        AtspiAccessible* m = g_array_index(matches, AtspiAccessible*, i);
        if (!found) found = m;
        else g_object_unref(m);
      }
      g_array_free(matches, TRUE);
      if (found) {
        g_object_unref(rule);
        g_object_unref(states);
        g_object_unref(coll);
        return found;
      }
    }
    if (err) g_error_free(err);
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(coll);
  }
  int budget = 3000;
  return walk(app, 0, budget);
}

std::optional<Json> describe(int pid) {
  AtspiAccessible* app = app_of(pid);
  if (!app) return std::nullopt;
  AtspiAccessible* f = focused_in(app);
  g_object_unref(app);
  if (!f) return std::nullopt;
  AtspiRole role = atspi_accessible_get_role(f, nullptr);
  Json out = {{"role", text_and_free(atspi_accessible_get_role_name(f, nullptr))},
              {"secure", role == ATSPI_ROLE_PASSWORD_TEXT}};
  // The value of the element is never read.
  if (std::string t = text_and_free(atspi_accessible_get_name(f, nullptr)); !t.empty())
    out["title"] = t;
  if (std::string d = text_and_free(atspi_accessible_get_description(f, nullptr)); !d.empty())
    out["description"] = d;
  if (GHashTable* attrs = atspi_accessible_get_attributes(f, nullptr)) {
    auto* p = static_cast<const char*>(g_hash_table_lookup(attrs, "placeholder-text"));
    if (p && *p) out["placeholder"] = text::repair_utf8(p);
    g_hash_table_unref(attrs);
  }
  g_object_unref(f);
  return out;
}

}  // namespace

std::optional<Json> focused_element(int pid) {
  if (pid <= 0 || !bus_configured()) return std::nullopt;
  return Worker::get().run([pid]() -> std::optional<Json> {
    if (!Worker::get().ready()) return std::nullopt;
    return describe(pid);
  });
}

}  // namespace computer_use::x11
