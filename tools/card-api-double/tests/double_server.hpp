#pragma once
// The HTTPS double for a test suite: its certificate in a temporary folder and
// the card client's CA bundle, and the card
// client's hosts pointed at it (sandbox hosts by name, production by address,
// so the log tells them apart). The client's hosts go back when it ends.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "card_api_double.hpp"
#include "vault/cards/ramp.hpp"

namespace card_api_double {

class DoubleServer {
 public:
  explicit DoubleServer(std::map<std::string, std::string> clients) : server_(std::move(clients)) {
    char tmpl[] = "/tmp/card-api-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string cert = (dir_ / "cert.pem").string();
    error_ = server_.start(cert);
    vault::cards::ramp::set_ramp_network({cert, ""});
    const std::string port = std::to_string(server_.port());
    vault::cards::ramp::set_ramp_hosts({"127.0.0.1:" + port, "localhost:" + port, "127.0.0.1:" + port, "localhost:" + port});
  }
  ~DoubleServer() {
    namespace ramp = vault::cards::ramp;
    ramp::set_ramp_network({});
    ramp::set_ramp_hosts({std::string(ramp::kRampApiHost), std::string(ramp::kRampApiSandboxHost),
                          std::string(ramp::kRampCardsHost), std::string(ramp::kRampCardsSandboxHost)});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DoubleServer(const DoubleServer&) = delete;
  DoubleServer& operator=(const DoubleServer&) = delete;

  // Empty when the double started.
  const std::string& error() const { return error_; }
  CardApiDouble& server() { return server_; }
  // The temporary folder holding "cert.pem".
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  CardApiDouble server_;
  std::string error_;
};

}  // namespace card_api_double
