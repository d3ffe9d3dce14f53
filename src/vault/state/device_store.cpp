/*
 * Finds, reads and replaces the device file in the device folder. Loading first tries the one-time
 * move when the file is missing, then parses what is there, and tells a missing file from an
 * unreadable or damaged one. Saving passes two gates before it writes: a per-thread count kept by
 * HeldDeviceFile and a process-wide device id set by DeviceFileHandover. A save stopped at a gate
 * still answers success, so callers cannot take success as proof of a write.
 */
#include "vault/state/device_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "vault/state/data_dirs.hpp"
#include "vault/state/log.hpp"
#include "vault/state/state.hpp"
#include "vault_core/utf8.hpp"
#include "vault_core/json.hpp"

namespace vault::state {
namespace fs = std::filesystem;
namespace {

// An empty file whose presence stops the move from being tried again; without it, a device file
// deleted later would be brought back from the old folders.
constexpr std::string_view kMarker = ".moved-from-server-folders";

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

bool is_regular(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not follow links, so even a dangling link counts as taken and is not written over.
bool exists_any(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The name is the lossy UTF-8 form for comparing and for homeServer; dir keeps the real path for
// file access.
struct Candidate {
  std::string name;
  fs::path dir;
  fs::file_time_type mtime;
};

// The one-time move of an older per-server device folder into "mac".
std::expected<void, std::string> move_from_server_folders() {
  std::optional<std::string> selected;
  {
    auto guard = lock_vault_state();
    selected = guard->selectedServer;
  }
  auto data = vault_data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path mac = *data / "mac";
  if (exists_any(mac / "device.json") || exists_any(mac / kMarker)) return {};
  if (auto made = ensure_private_dir(mac); !made) return std::unexpected(made.error());
  (void)write_file_atomic(mac / kMarker, "");

  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(*data, ec), end;
  // A directory that cannot be listed ends the loop through ec; trouble with a single entry goes
  // to entry_ec and skips just that entry.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto& entry = *it;
    std::string name = vault_core::utf8::lossy(entry.path().filename().native());
    if (name == "mac" || !entry.is_directory(entry_ec) || entry_ec) continue;
    const fs::path file = entry.path() / "device.json";
    if (!is_regular(file)) continue;
    std::error_code time_ec;
    auto mtime = fs::last_write_time(file, time_ec);
    // An unreadable time counts as 1970, so folders with a known later time win.
    if (time_ec) mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    candidates.push_back({std::move(name), entry.path(), mtime});
  }
  if (candidates.empty()) return {};

  const Candidate* picked = nullptr;
  if (selected) {
    for (const auto& c : candidates) {
      if (c.name == *selected) {
        picked = &c;
        break;
      }
    }
  }
  if (!picked) {
    for (const auto& c : candidates) {
      // The newest file wins and a tie goes to the one listed later: times 5, 9, 9 pick the third.
      if (!picked || c.mtime >= picked->mtime) picked = &c;
    }
  }

  auto bytes = read_all(picked->dir / "device.json");
  if (!bytes) return std::unexpected("Could not read the older device file: " + errno_text(bytes.error()));
  auto value = vault_core::json::parse(*bytes);
  if (!value) return std::unexpected("The older device file is damaged: " + value.error());
  if (value->is_object()) {
    // A home server already named is kept; a missing or null one becomes the folder's name.
    auto home = value->find("homeServer");
    if (home == value->end() || home->is_null()) (*value)["homeServer"] = picked->name;
  } else if (!value->is_null()) {
    return std::unexpected(std::string("The older device file is damaged: it is not a JSON object"));
  } else {
    *value = vault_core::json::Value::object();
    (*value)["homeServer"] = picked->name;
  }
  const fs::path target = mac / "device.json";
  if (auto w = write_file_atomic(target, vault_core::json::dump_pretty(*value)); !w) return w;

  // Side files are extras: one already in place is kept, and a failed copy does not fail the move.
  for (std::string_view name : {"drafts.json", "backup.json"}) {
    const fs::path from = picked->dir / name;
    if (!is_regular(from) || exists_any(mac / name)) continue;
    if (auto copied = read_all(from)) (void)write_file_atomic(mac / name, *copied);
  }
  if (candidates.size() >= 2) {
    log_line("[vault] this Mac had Telvar Vault set up for " + std::to_string(candidates.size()) +
             " servers; the one for " + picked->name + " is now this Mac's account, the others are kept on disk");
  }
  log_line("[vault] moved this Mac's device file for server " + picked->name + " to " + target.string());
  return {};
}

}  // namespace

std::expected<std::optional<records::DeviceFile>, std::string> load_device_file() {
  auto dir = device_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "device.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (auto moved = move_from_server_folders(); !moved) return std::unexpected(moved.error());
  }
  auto text = read_all(path);
  if (!text) {
    // Still missing after the move was tried means not set up, which is no error.
    if (text.error() == ENOENT) return std::optional<records::DeviceFile>{};
    return std::unexpected("Could not read " + path.string() + ": " + errno_text(text.error()));
  }
  auto file = records::device_file_from_json(std::string_view(*text));
  if (!file) return std::unexpected(path.string() + " is damaged: " + file.error());
  return std::optional<records::DeviceFile>(std::move(*file));
}

namespace {
// A count, not a flag, so holds can nest: with two alive, ending one leaves 1 and saving stays
// held.
thread_local int held_device_file = 0;

// The one device id whose file may be written during a handover; a write in
// progress finishes before a handover starts.
std::mutex& handover_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& handover_device() {
  static std::optional<std::string> id;
  return id;
}
}  // namespace

HeldDeviceFile::HeldDeviceFile() { ++held_device_file; }
HeldDeviceFile::~HeldDeviceFile() { --held_device_file; }

DeviceFileHandover::DeviceFileHandover(std::string device_id) {
  std::lock_guard lock(handover_mutex());
  handover_device() = std::move(device_id);
}
DeviceFileHandover::~DeviceFileHandover() {
  std::lock_guard lock(handover_mutex());
  handover_device().reset();
}

// The lock is held through the write, so a handover cannot begin halfway. With a handover for "B",
// saving a record of "A" writes nothing and answers success.
std::expected<void, std::string> save_device_file(const records::DeviceFile& file) {
  if (held_device_file > 0) return {};
  std::lock_guard lock(handover_mutex());
  if (handover_device() && *handover_device() != file.deviceId) return {};
  auto dir = device_dir();
  if (!dir) return std::unexpected(dir.error());
  return write_file_atomic(*dir / "device.json", records::write_device_file_json(file));
}

// Copies the bytes unparsed, so a damaged file can be kept aside too; a missing file is a failure
// here.
std::expected<void, std::string> copy_device_file_aside() {
  auto dir = device_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "device.json";
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected("Could not back up " + path.string() + ": " + errno_text(bytes.error()));
  auto copied = write_file_atomic(*dir / ("device.json.bak-" + std::to_string(now_ms())), *bytes);
  if (!copied) return std::unexpected("Could not back up " + path.string() + ": " + copied.error());
  return {};
}

}  // namespace vault::state
