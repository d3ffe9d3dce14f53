#pragma once
// Single-instance launch: the first process holds a lock file for its whole
// life and listens on a unix socket beside it; a later launch hands its
// argument list and working folder to it and ends.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "vault/state/data_dirs.hpp"

namespace app {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

using vault::state::prepare_socket_folder;
using vault::state::socket_folder;

// The base name of the lock and socket files for the app's data folder, so
// that two HOME folders run apart.
std::string instance_name(const std::string& data_folder);

class SingleInstance {
 public:
  enum class Outcome { running, handed_over };

  // Becomes the running instance (lock taken, socket listening; `on_second`
  // runs on the listener thread for each later launch) or hands `self` to the
  // running one. An error text when the lock is held but the hand-off fails
  // within `wait`: two instances would overwrite each other's files.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> start(
      const std::filesystem::path& folder, const std::string& name, const Handover& self,
      std::function<void(Handover)> on_second,
      std::chrono::milliseconds wait = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(Handover)> on_second_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace app
