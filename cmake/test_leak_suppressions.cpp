// Linked into every test program: GLib, GIO, libsecret, GTK and the other
// desktop libraries keep one-time allocations (type system, bus connections,
// caches) to the end of the process; the leak checker is told about them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libharfbuzz.so\nleak:libatk\nleak:libgdk_pixbuf\nleak:libepoxy.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libsoup-3.0.so\n"
         "leak:libatspi.so\nleak:libdbus-1.so\nleak:libGLX_mesa.so\n"
         // tpm2-tss 4 keeps what a failed TCTI load allocated (no context to finalize).
         "leak:Tss2_TctiLdr_Initialize_Ex\n";
}
