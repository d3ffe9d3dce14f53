#pragma once
// The back end of a helper with no reachable X display: the socket is served
// and the level can be set, but every action is refused with one text.
#include <string>

#include "computer_use/platform.hpp"

typedef struct _GMainLoop GMainLoop;

namespace computer_use {

// The refusal of every action; `display` is the value of DISPLAY.
std::string no_display_text(const std::string& display);

class NoDisplayPlatform : public Platform {
 public:
  explicit NoDisplayPlatform(std::string display);
  ~NoDisplayPlatform() override;

  void attach_ui(UiHooks) override {}
  void run() override;
  void quit() override;
  void post(std::chrono::milliseconds delay, std::function<void()> task) override;
  void show_pill() override {}
  void hide_pill() override {}
  void show_setup(bool) override {}
  // Nothing to grant: the actions themselves say what is missing.
  bool screen_granted() override { return true; }
  bool accessibility_granted() override { return true; }
  void request_screen_access() override {}
  void prompt_accessibility() override {}
  double seconds_since_input() override { refuse(); }
  std::vector<Display> displays() override { refuse(); }
  std::optional<WindowInfo> window(int64_t) override { refuse(); }
  std::optional<WindowInfo> window_at(Point) override { refuse(); }
  std::optional<AppInfo> frontmost() override { refuse(); }
  std::optional<Point> pointer() override { refuse(); }
  void sleep(double) override { refuse(); }
  Json shoot(const Json&, double, bool, const InputContext&) override { refuse(); }
  Json zoom(const Frame&, const std::array<double, 4>&, double) override { refuse(); }
  void move(Point, const InputContext&) override { refuse(); }
  void click(Point, Button, int, uint64_t, const InputContext&) override { refuse(); }
  bool drag(Point, Point, const InputContext&) override { refuse(); }
  void scroll(std::string_view, int32_t, const InputContext&) override { refuse(); }
  void press(keymap::Chord, const InputContext&) override { refuse(); }
  size_t type_text(std::string_view, const InputContext&) override { refuse(); }
  void paste(std::string_view, const InputContext&) override { refuse(); }
  Json list_windows(const std::optional<std::string>&, const PixelFn&) override { refuse(); }
  Json activate(const std::string&) override { refuse(); }
  Json open(const std::string&, const std::optional<std::string>&) override { refuse(); }
  Json window_op(const std::string&, const Json&, const std::optional<Point>&,
                 const PixelFn&) override {
    refuse();
  }
  Json context() override { refuse(); }

 private:
  [[noreturn]] void refuse() const;

  std::string text_;
  GMainLoop* loop_;
};

}  // namespace computer_use
