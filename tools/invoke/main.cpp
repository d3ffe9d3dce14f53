// telvar-invoke: drives the vault app's commands without a window.
//   telvar-invoke [--home DIR] [--pkcheck PROGRAM] [--card-api HOST:PORT] [--tcti CONF]
// Reads {"cmd": name, "args": {...}} lines on standard input and writes
// {"ok": value} or {"error": text} lines. HOME is DIR, or a new temporary
// folder that is removed at the end. PROGRAM answers the owner checks in
// place of polkit's pkcheck (same arguments and exit codes), for sessions
// that have no polkit authority. HOST:PORT takes every card-provider request
// (a local double, its certificate trusted through CURL_CA_BUNDLE). CONF is
// the TPM's TCTI ("device:/dev/tpmrm0", "swtpm:host=127.0.0.1,port=P"):
// device keys go to that TPM when it answers; without it, no TPM is used
// unless DIR already keeps TPM keys (then the configured one).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "invoke_loop.hpp"
#include "vault/account/forget.hpp"
#include "vault/cards/ramp.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault/state/device_key.hpp"
#include "vault_native/auth.hpp"
#include "vault_core/parallel.hpp"
#include "vault_core/secure.hpp"
#include "vault_native/backends.hpp"

// GLib and libsecret (the keychain) keep process-wide caches for the life of
// the process; the leak checker of sanitizer builds is told about them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

int main(int argc, char** argv) {
  // No other process of this user reads the open vault out of this one.
  vault_core::secure_memory::keep_process_private();
  vault_core::parallel::whole_thread_heaps();
  std::string home;
  std::string pkcheck;
  std::optional<std::string> tcti;
  std::string system_bus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (arg == "--pkcheck" && i + 1 < argc) {
      pkcheck = argv[++i];
    } else if (arg == "--tcti" && i + 1 < argc) {
      tcti = argv[++i];
    } else if (arg == "--system-bus" && i + 1 < argc) {
      system_bus = argv[++i];
    } else if (arg == "--card-api" && i + 1 < argc && *argv[i + 1] != '\0') {
      const std::string host = argv[++i];
      vault::cards::ramp::set_ramp_hosts({host, host, host, host});
      // The double's certificate, which the card client never takes from the
      // environment itself.
      if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
        vault::cards::ramp::set_ramp_network({bundle, ""});
      }
    } else if (arg == "-h" || arg == "--help") {
      std::puts("usage: telvar-invoke [--home DIR] [--pkcheck PROGRAM] [--card-api HOST:PORT] [--tcti CONF]\n"
                "                     [--system-bus ADDRESS]\n"
                "Reads {\"cmd\": name, \"args\": {...}} lines on standard input and answers each with\n"
                "{\"ok\": value} or {\"error\": text}. Without --home, HOME is a new temporary folder.\n"
                "PROGRAM answers the in-app owner checks in place of polkit (pkcheck's arguments and\n"
                "exit codes). HOST:PORT takes every card-provider request (a test double). CONF is the\n"
                "TPM's TCTI, such as swtpm:host=127.0.0.1,port=2321, from which an earlier version's\n"
                "device signing key is read; with it the key service is not used, so owner unlock is\n"
                "not offered. ADDRESS is a test's private system bus, where polkit and the key service\n"
                "are asked in place of the system's.");
      return 0;
    } else {
      std::fprintf(stderr, "telvar-invoke: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  bool temporary = false;
  if (home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/telvar-invoke-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "telvar-invoke: could not make a temporary HOME: %s\n", std::strerror(errno));
      return 1;
    }
    home = tmpl;
    temporary = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    home = std::filesystem::absolute(home, ec).string();
  }
  // Everything the app keeps is found from HOME alone.
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");

  if (!pkcheck.empty()) {
    std::error_code ec;
    pkcheck = std::filesystem::absolute(pkcheck, ec).string();
    vault_native::set_owner_verifier(vault_native::backends::program_verifier(pkcheck));
  }

  if (!system_bus.empty() && pkcheck.empty()) {
    vault_native::set_owner_verifier(vault_native::backends::polkit_bus_verifier(system_bus));
  }
  // A TPM given here is read for earlier signing keys only, without the key service.
  if (system_bus.empty()) {
    vault::state::choose_platform_key_store(tcti, !tcti);
  } else {
    vault::state::choose_platform_key_store(tcti, true, system_bus);
  }
  // One process at a time on a data folder.
  if (auto held = vault::state::hold_data_folder("telvar-invoke"); !held) {
    std::fprintf(stderr, "telvar-invoke: %s\n", held.error().c_str());
    return 3;
  }
  // As at the app's start.
  vault::account::remove_forget_leftover();
  invoke::run(STDIN_FILENO, stdout);

  if (temporary) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return 0;
}
