/*
 * Builds the parts of the helper, connects them and runs them until shutdown. launch() creates the
 * peer check, the actions and the request handler before the socket server, whose callbacks use
 * them from other threads as soon as it starts. run() then stays in the platform's loop until
 * terminate() stops the server and quits that loop.
 */
#include "computer_use/helper_app.hpp"

#include <fmt/format.h>
#include <spawn.h>

#include "computer_use/log.hpp"

extern char** environ;

namespace computer_use {

HelperApp::HelperApp(HelperArgs args, Platform& platform, std::vector<std::string> argv)
    : args_(std::move(args)), platform_(platform), argv_(std::move(argv)) {}

HelperApp::~HelperApp() {
  if (server_) server_->stop();
}

bool HelperApp::launch() {
  permissions::set_prompts_allowed(!args_.no_prompt);
  platform_.attach_ui(UiHooks{
      [this] { state_.stop(); },
      [this] { relaunch(); },
  });
  trust_ = std::make_unique<PeerTrust>(args_.trusted_agent, args_.trusted_tray);
  actions_ = std::make_unique<Actions>(state_, platform_);
  handler_ = std::make_unique<RequestHandler>(state_, platform_, *actions_,
                                              [this] { terminate(); });
  auto server = std::make_unique<SocketServer>(
      args_.socket, [this](int fd) { return trust_->role(fd); },
      [this](int fd, PeerRole role) { handler_->serve(fd, role); });
  if (std::optional<SocketFailure> failure = server->start()) {
    log::line(fmt::format("could not listen on {}: {}", args_.socket, failure->text()));
    return false;
  }
  // Kept only after a successful start, so server_ stays null when launch() fails.
  server_ = std::move(server);
  if (!platform_.screen_granted() && !args_.no_prompt) {
    platform_.request_screen_access();
    platform_.post(std::chrono::milliseconds(0), [this] { platform_.show_setup(false); });
  }
  return true;
}

int HelperApp::run() {
  if (!launch()) return 1;
  platform_.run();
  if (server_) server_->stop();
  return 0;
}

void HelperApp::terminate() {
  if (server_) server_->stop();
  platform_.quit();
}

void HelperApp::relaunch() {
  if (!argv_.empty()) {
    // posix_spawnp needs a null-terminated array of pointers; these point into argv_, which
    // outlives the call.
    std::vector<char*> args;
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  }
  // The new process is spawned first, and this one ends half a second later through the platform's
  // loop.
  platform_.post(std::chrono::milliseconds(500), [this] { terminate(); });
}

}  // namespace computer_use
