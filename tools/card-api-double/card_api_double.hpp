#pragma once
// A stand-in for the card provider's web API: HTTPS on 127.0.0.1 with a
// self-signed certificate made at start, the token, user, card and fund
// endpoints, a log of every request, and canned answers for chosen paths.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace card_api_double {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Canned {
  int status = 200;
  std::string body;
};

class CardApiDouble {
 public:
  // Known clients: id to secret.
  explicit CardApiDouble(std::map<std::string, std::string> clients);
  ~CardApiDouble();
  CardApiDouble(const CardApiDouble&) = delete;
  CardApiDouble& operator=(const CardApiDouble&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and writes the certificate
  // (PEM) to cert_path. Empty on success, else what failed.
  std::string start(const std::string& cert_path, std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }

  // "expires_in" of the token answers (any JSON value; discarded: left out).
  void set_expires_in(nlohmann::json value);
  // The answer for "METHOD target", in place of the endpoint's own.
  void set_canned(const std::string& method_target, Canned answer);
  void clear_canned();

  std::vector<Request> log() const;
  void clear_log();
  std::size_t count(const std::string& method, const std::string& path_prefix) const;
  std::string fund_state(const std::string& fund) const;

 private:
  void serve();
  void handle(int fd);
  Canned answer(const Request& r);

  std::map<std::string, std::string> clients_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  nlohmann::json expires_in_ = 3600;
  std::map<std::string, Canned> canned_;
  std::vector<Request> log_;
  std::vector<std::string> tokens_;
  std::map<std::string, std::string> funds_;  // id to state
  int next_card_ = 1;
};

}  // namespace card_api_double
