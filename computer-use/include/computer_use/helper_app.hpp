#pragma once
// Start-up, orderly exit and relaunch of the helper.
#include <memory>
#include <string>
#include <vector>

#include "computer_use/actions.hpp"
#include "computer_use/args.hpp"
#include "computer_use/peer_trust.hpp"
#include "computer_use/platform.hpp"
#include "computer_use/server.hpp"
#include "computer_use/state.hpp"

namespace computer_use {

class HelperApp {
 public:
  // argv: the process arguments, kept for relaunch.
  HelperApp(HelperArgs args, Platform& platform, std::vector<std::string> argv);
  ~HelperApp();

  // Builds everything in order and starts the server; false when the socket
  // could not be served (logged).
  bool launch();
  // launch(), then the main loop until terminate(); answers the exit status.
  int run();
  // Stops the server and ends the main loop (main loop).
  void terminate();
  // Starts a new instance with the same arguments and terminates 0.5 s later.
  void relaunch();

  HelperState& state() { return state_; }

 private:
  HelperArgs args_;
  Platform& platform_;
  std::vector<std::string> argv_;
  HelperState state_;
  std::unique_ptr<PeerTrust> trust_;
  std::unique_ptr<Actions> actions_;
  std::unique_ptr<RequestHandler> handler_;
  std::unique_ptr<SocketServer> server_;
};

}  // namespace computer_use
