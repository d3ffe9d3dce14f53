#pragma once
// A development-agent world in a temporary folder for the benchmarks that read
// through the agent link: revisions pushed straight into the world, then
// served on a socket that AGENT_SOCKET names.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server.hpp"
#include "vault/records/json.hpp"
#include "world.hpp"

namespace bench_support {

struct BenchWorld {
  std::filesystem::path dir;
  std::unique_ptr<agent_dev::World> world;
  std::unique_ptr<agent_dev::Server> server;

  // `tmpl` is a mkdtemp template ("/tmp/name-XXXXXX").
  explicit BenchWorld(std::string tmpl) {
    dir = ::mkdtemp(tmpl.data());
    world = std::make_unique<agent_dev::World>((dir / "world.db").string(), agent_dev::Identity{"mac1", "me"});
  }
  ~BenchWorld() {
    if (server) server->stop();
    server.reset();
    world.reset();
    std::filesystem::remove_all(dir);
  }
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  // Pushes the batch of revision values to `server_id` and empties it; aborts
  // when the world refuses.
  void flush(const std::string& server_id, std::vector<vault::Json>& batch) {
    if (batch.empty()) return;
    const auto r = world->handle("POST", "/api/vault/push", {{"serverId", server_id}, {"revisions", batch}});
    if (r.status != 200) {
      std::fprintf(stderr, "push: %s\n", r.body.dump().c_str());
      std::abort();
    }
    batch.clear();
  }

  // Serves the world on dir/agent.sock and points AGENT_SOCKET there.
  void serve() {
    const std::string sock = (dir / "agent.sock").string();
    server = std::make_unique<agent_dev::Server>(*world, agent_dev::ServerOptions{sock});
    server->start();
    ::setenv("AGENT_SOCKET", sock.c_str(), 1);
  }
};

}  // namespace bench_support
