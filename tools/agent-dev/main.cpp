// telvar-agent-dev: a development stand-in for the local agent.
//   telvar-agent-dev [--socket PATH] [--db FILE] [--name NAME] [--user USER]
//                    [--long-poll-ms N] [--keep-log]
//   telvar-agent-dev control [--db FILE] [--name NAME] [--user USER] JSON
//   (JSON "-" reads the command from standard input, for one too long for an argument)
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "server.hpp"
#include "vault/state/agent.hpp"
#include "world.hpp"

namespace {

// Without HOME the base is empty, and the path becomes relative to the working directory.
std::string default_db() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home ? home : "";
  return (base / ".telvar" / "agent-dev" / "world.sqlite").string();
}

std::string default_user() {
  const char* user = std::getenv("USER");
  return user && *user ? user : "me";
}

int usage() {
  std::cerr << "usage: telvar-agent-dev [--socket PATH] [--db FILE] [--name NAME] [--user USER]\n"
               "                        [--long-poll-ms N] [--keep-log]\n"
               "       telvar-agent-dev control [--db FILE] [--name NAME] [--user USER] JSON\n";
  // The same status is used for a control command that is not a JSON object; exceptions caught in
  // main end with 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = vault::state::agent_socket_path();
  std::string db = default_db();
  std::string name;
  std::string user = default_user();
  long long long_poll_ms = 25000;
  bool keep_log = false;
  bool control = false;
  std::string command;

  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i past the value it returns, so the loop does not read that value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(usage());
      }
      return argv[++i];
    };
    // Counts only as the first argument.
    if (a == "control" && i == 1) {
      control = true;
    } else if (a == "--socket") {
      socket_path = value();
    } else if (a == "--db") {
      db = value();
    } else if (a == "--name") {
      name = value();
    } else if (a == "--user") {
      user = value();
    } else if (a == "--long-poll-ms") {
      long_poll_ms = std::atoll(value().c_str());
    } else if (a == "--keep-log") {
      keep_log = true;
    } else if (control && command.empty() && !a.starts_with("--")) {
      // The first bare word is the command and a second one ends in usage. "-" gets here because
      // only a double dash is ruled out.
      command = a;
    } else {
      return usage();
    }
  }
  // A control run needs the same --name, or the same --socket, as the serving run to arrive at the
  // same name.
  if (name.empty()) name = socket_path;

  try {
    agent_dev::World world(db, {name, user});
    if (control) {
      if (command == "-") command.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      // With exceptions off, broken JSON gives a discarded value, which is not an object, so one
      // check catches both cases.
      auto parsed = agent_dev::Json::parse(command, nullptr, false);
      if (!parsed.is_object()) {
        std::cerr << "control needs a JSON object\n";
        return 2;
      }
      std::cout << world.control(parsed).dump() << "\n";
      return 0;
    }
    world.keep_log(keep_log);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before the server starts its threads, since they inherit the mask. Otherwise a
    // signal could reach a worker and end the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    agent_dev::Server server(world, {socket_path, std::chrono::milliseconds(long_poll_ms)});
    server.start();
    std::cerr << "telvar-agent-dev: serving " << socket_path << " (world " << db << ", user " << user << ")\n";
    int sig = 0;
    // The main thread rests here, so stop runs as ordinary code and not inside a signal handler,
    // where joining threads is not allowed.
    sigwait(&signals, &sig);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "telvar-agent-dev: " << e.what() << "\n";
    return 1;
  }
}
