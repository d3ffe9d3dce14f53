// telvar-computer-use: serves screenshots and input to the local agent over a
// unix socket, under the level the person chose in the tray app.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "computer_use/helper_app.hpp"

int main(int argc, char** argv) {
  using namespace computer_use;
  std::vector<std::string> args(argv, argv + argc);

  // SIGTERM and SIGINT end the helper in order, through the main loop.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<Platform> platform = make_platform();
  HelperApp app(HelperArgs::parse(args), *platform, args);
  std::thread([&set, &app, &platform] {
    int sig = 0;
    sigwait(&set, &sig);
    platform->post(std::chrono::milliseconds(0), [&app] { app.terminate(); });
  }).detach();
  int status = app.run();
  // A connection still running after the server stopped must not meet
  // destroyed objects: end the process here.
  std::fflush(nullptr);
  std::_Exit(status);
}
