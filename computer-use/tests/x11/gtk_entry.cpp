// A GTK window with a plain entry and a password entry, the named one focused.
// Logs "ready" once shown and focused, and the length (never the text) of the
// password entry after each change.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

FILE* g_out = nullptr;

void changed(GtkEditable* e, gpointer) {
  std::fprintf(g_out, "changed %d\n", gtk_entry_get_text_length(GTK_ENTRY(e)));
}

gboolean focused(GtkWidget*, GdkEvent*, gpointer) {
  std::fprintf(g_out, "ready\n");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string focus = "password", log = "/dev/stdout";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--focus")) focus = argv[i + 1];
    else if (!std::strcmp(argv[i], "--log")) log = argv[i + 1];
  }
  g_out = std::fopen(log.c_str(), "a");
  if (!g_out) return 2;
  setvbuf(g_out, nullptr, _IOLBF, 0);
  g_set_prgname("entrytest");
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Sign in");
  gtk_window_move(GTK_WINDOW(win), 100, 100);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* plain = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(plain), "User name");
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(password), "Password");
  g_signal_connect(password, "changed", G_CALLBACK(changed), nullptr);
  gtk_box_pack_start(GTK_BOX(box), plain, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(focused), nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(focus == "plain" ? plain : password);
  gtk_main();
  return 0;
}
