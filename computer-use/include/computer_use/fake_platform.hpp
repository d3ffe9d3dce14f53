#pragma once
// An in-memory back end: displays, windows, apps and permissions are set by
// the caller, posted input is recorded as text lines, pauses are recorded
// instead of slept, and the main loop is a plain task queue. The tests use it,
// and the program uses it until a real back end exists.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "computer_use/platform.hpp"

namespace computer_use {

class FakePlatform : public Platform {
 public:
  FakePlatform();

  // ---- set-up by the caller (thread-safe) ----
  void set_displays(std::vector<Display> displays);  // index and main are filled in
  // Windows front to back.
  void set_windows(std::vector<WindowInfo> windows);
  void set_bundle(int pid, std::string bundle_id);
  void set_frontmost(std::optional<AppInfo> app);
  void set_focused(std::optional<Json> focused);  // the "focused" object of context()
  void set_permissions(bool screen, bool accessibility);
  void person_input_now();  // the person just touched the keyboard or mouse
  // Called after every recorded input event with its line (outside the lock).
  void on_event(std::function<void(const std::string&)> hook);
  // Called after every click, e.g. to change the frontmost app.
  void on_click(std::function<void()> hook);

  // ---- what happened ----
  std::vector<std::string> events() const;
  void clear_events();
  std::vector<double> sleeps() const;
  int pill_shows() const { return pill_shows_; }
  int pill_hides() const { return pill_hides_; }
  std::vector<bool> setup_shows() const;
  int screen_requests() const { return screen_requests_; }
  int accessibility_prompts() const { return accessibility_prompts_; }
  std::vector<Json> shots() const;  // requests given to shoot()
  std::string clipboard() const;
  void set_clipboard(std::string text);
  // Runs every queued main-loop task now, ignoring delays; answers how many.
  size_t run_pending();
  bool quit_called() const { return quit_; }

  // ---- Platform ----
  void attach_ui(UiHooks hooks) override;
  void run() override;
  void quit() override;
  void post(std::chrono::milliseconds delay, std::function<void()> task) override;
  void show_pill() override;
  void hide_pill() override;
  void show_setup(bool activate) override;
  bool screen_granted() override;
  bool accessibility_granted() override;
  void request_screen_access() override;
  void prompt_accessibility() override;
  double seconds_since_input() override;
  std::optional<long long> foreign_input() override;
  std::vector<Display> displays() override;
  std::optional<WindowInfo> window(int64_t id) override;
  std::optional<WindowInfo> window_at(Point p) override;
  std::optional<AppInfo> frontmost() override;
  std::optional<Point> pointer() override;
  void sleep(double seconds) override;
  Json shoot(const Json& request, double max_edge, bool may_control,
             const InputContext& ctx) override;
  Json zoom(const Frame& frame, const std::array<double, 4>& region, double max_edge) override;
  void move(Point p, const InputContext& ctx) override;
  void click(Point p, Button button, int count, uint64_t flags, const InputContext& ctx) override;
  bool drag(Point from, Point to, const InputContext& ctx) override;
  void scroll(std::string_view direction, int32_t amount, const InputContext& ctx) override;
  void press(keymap::Chord chord, const InputContext& ctx) override;
  size_t type_text(std::string_view text, const InputContext& ctx) override;
  void paste(std::string_view text, const InputContext& ctx) override;
  Json list_windows(const std::optional<std::string>& app, const PixelFn& pixel) override;
  Json activate(const std::string& app) override;
  Json open(const std::string& url, const std::optional<std::string>& app) override;
  Json window_op(const std::string& op, const Json& request, const std::optional<Point>& move_to,
                 const PixelFn& pixel) override;
  Json context() override;

  UiHooks& hooks() { return hooks_; }

 private:
  void record(const std::string& line, const InputContext& ctx);
  // Where each key goes is asked before it: VaultInput while the vault is in front.
  void refuse_vault_keys();

  mutable std::mutex lock_;
  std::vector<Display> displays_;
  std::vector<WindowInfo> windows_;
  std::map<int, std::string> bundles_;
  std::optional<AppInfo> frontmost_;
  std::optional<Json> focused_;
  bool screen_ = false;
  bool accessibility_ = false;
  double person_input_at_ = -1.0 / 0.0;
  long long person_inputs_ = 0;
  double own_input_at_ = -1.0 / 0.0;
  std::optional<Point> pointer_;
  std::vector<std::string> events_;
  std::vector<double> sleeps_;
  std::vector<Json> shots_;
  std::vector<bool> setup_shows_;
  std::string clipboard_;
  std::function<void(const std::string&)> on_event_;
  std::function<void()> on_click_;
  UiHooks hooks_;

  struct Task {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<Task> queue_;
  std::atomic<bool> quit_{false};
  std::atomic<int> pill_shows_{0}, pill_hides_{0}, screen_requests_{0}, accessibility_prompts_{0};
};

}  // namespace computer_use
