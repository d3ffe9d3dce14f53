// The back end of a helper started without a reachable X display: it serves
// the socket (so the tray can still read and set the level) and refuses
// every action with one clear text.
#include "computer_use/no_display_platform.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>

#include "computer_use/errors.hpp"

namespace computer_use {
namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::string no_display_text(const std::string& display) {
  return fmt::format(
      "Telvar Computer Use cannot reach an X display (DISPLAY is \"{}\"), so it can neither "
      "see nor control the screen. Start it inside the person's X session.",
      display);
}

NoDisplayPlatform::NoDisplayPlatform(std::string display)
    : text_(no_display_text(display)), loop_(g_main_loop_new(nullptr, FALSE)) {}

NoDisplayPlatform::~NoDisplayPlatform() { g_main_loop_unref(loop_); }

void NoDisplayPlatform::run() { g_main_loop_run(loop_); }

void NoDisplayPlatform::quit() { g_main_loop_quit(loop_); }

void NoDisplayPlatform::post(std::chrono::milliseconds delay, std::function<void()> task) {
  auto* fn = new std::function<void()>(std::move(task));
  guint ms = static_cast<guint>(std::clamp<long long>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, fn, free_task);
}

void NoDisplayPlatform::refuse() const { throw ActionError(text_); }

}  // namespace computer_use
