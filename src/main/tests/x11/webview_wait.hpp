#pragma once
// Waiting on the GTK main loop, running script in a web view, and keeping a
// picture of the screen, for the window tests under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

namespace shell_test {

// Runs the main loop until `done` answers true; false when `limit` passed first.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// The script's value as text, or "error:" and the message.
inline std::string eval(WebKitWebView* view, const std::string& js) {
  struct Result {
    bool done = false;
    std::string text;
  } r;
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* s = jsc_value_to_string(v);
          out->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          out->text = std::string("error:") + (err ? err->message : "");
          if (err) g_error_free(err);
        }
        out->done = true;
      },
      &r);
  EXPECT_TRUE(spin_until([&] { return r.done; }));
  return r.text;
}

// Lets the window settle for `settle`, then saves the whole screen as PNG at `path`.
inline bool save_screenshot(const std::string& path, std::chrono::milliseconds settle) {
  spin_until([] { return false; }, settle);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return false;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
}

}  // namespace shell_test
