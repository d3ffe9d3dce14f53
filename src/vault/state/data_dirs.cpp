/*
 * Finds the folders the app keeps data and sockets in, makes them private to the user, and writes
 * files in them so that a reader sees either the old content or the new. The folders build on each
 * other: device_dir asks vault_data_dir, which asks app_support_dir, and ensure_private_dir makes
 * each level below the base. hold_data_folder keeps a lock on a file in the data folder, through a
 * descriptor held until the process ends. Failures come back as texts that mostly name the path
 * and the system's reason.
 */
#include "vault/state/data_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vault::state {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoDataFolder = "Could not find this computer's application data folder.";

// One mutex per target path, kept for the life of the process.
std::mutex& target_mutex(const std::string& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string fmt2(std::string_view head, const fs::path& path, std::string_view detail) {
  std::string s(head);
  s += path.string();
  s += ": ";
  s += detail;
  return s;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes early so that the caller sees close's result. fd_ becomes -1 even when close fails, so
  // the destructor does not close the same number again, which another thread may have been given
  // by then.
  int release_close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// "PID PROGRAM" from the start of a lock file's text, at most 200 bytes
// read; empty when it holds no such line.
std::string lock_holder(int fd) {
  char buf[200];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  const std::string_view text(buf, static_cast<std::size_t>(n));
  // Without a non-digit, find_first_not_of gives npos and min turns it into the text's length,
  // which the next line refuses. "4211 vault-app\n" has 4 digits and then a space, and ends as
  // "process 4211 (vault-app)".
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 10 || digits >= text.size() || text[digits] != ' ') return {};
  std::string_view name = text.substr(digits + 1);
  name = name.substr(0, std::min(name.find('\n'), name.size()));
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      })) {
    return {};
  }
  return "process " + std::string(text.substr(0, digits)) + " (" + std::string(name) + ")";
}

}  // namespace

std::expected<void, std::string> hold_data_folder(std::string_view program) {
  // A second call in the same process finds the descriptor here and succeeds at once. Opening the
  // file again would make a separate flock owner, which the process's own first lock would refuse.
  static int held = -1;
  if (held >= 0) return {};
  // Asked before vault_data_dir, which reports the same case as an error: no nameable folder
  // counts as success here, while a folder that cannot be made is a failure.
  if (!app_support_dir()) return {};
  auto data = vault_data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path path = *data / ".lock";
  // There is no O_TRUNC, because the file may still name the process that holds the lock.
  // O_CLOEXEC keeps the descriptor out of started programs, which would otherwise keep the lock
  // alive after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt2("Could not open ", path, errno_text(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the pread in lock_holder and the close may change errno. EWOULDBLOCK
    // means the lock is held elsewhere; other values are failures of the locking itself.
    const int e = errno;
    std::string holder = e == EWOULDBLOCK ? lock_holder(fd) : std::string();
    ::close(fd);
    if (e != EWOULDBLOCK) return std::unexpected(fmt2("Could not lock ", path, errno_text(e)));
    return std::unexpected("Another Telvar Vault process" + (holder.empty() ? std::string() : ", " + holder + ",") +
                           " is using the data folder " + data->string() + ". Quit it, then try again.");
  }
  const std::string line = std::to_string(::getpid()) + " " + std::string(program) + "\n";
  // Emptied before writing, so a shorter line leaves no tail of the previous holder's line behind
  // it.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt2("Could not write ", path, errno_text(e)));
  }
  // The descriptor stays open on purpose: closing it would give up the lock.
  held = fd;
  return {};
}

std::string errno_text(int error) {
  char buf[256];
  // GNU strerror_r answers the text, possibly not in buf.
  return std::string(::strerror_r(error, buf, sizeof buf));
}

std::optional<fs::path> app_support_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "Telvar";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "share" / "Telvar";
}

std::expected<fs::path, std::string> socket_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return fs::path(runtime) / "telvar-vault";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".telvar" / "run";
  return std::unexpected("Neither XDG_RUNTIME_DIR nor HOME is set.");
}

std::expected<void, std::string> prepare_socket_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // The last folder is made by mkdir, not create_directories, so that it is 0700 from the start. A
  // failure to make the parents shows up here as mkdir's own error. An existing entry goes on to
  // the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("Could not create " + folder.string() + ": " + std::strerror(errno));
  }
  // lstat looks at the entry itself, so a link is refused even when it leads to a folder. The
  // owner is checked before the mode is changed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(folder.string() + " is not a folder.");
  }
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user.");
  // 0077 picks out the group and other bits: 0755 leaves 0055 and is tightened, 0700 leaves 0 and
  // is kept.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected("Could not restrict " + folder.string() + ": " + std::strerror(errno));
  }
  return {};
}

std::expected<fs::path, std::string> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt2("Could not create ", dir, ec.message()));
  struct stat st {};
  // The mask 07777 takes in the set-id and sticky bits, so 02700 does not count as 0700 and is
  // reset. A folder that already matches is not changed at all.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700) return dir;
  if (::chmod(dir.c_str(), 0700) != 0) {
    // A folder on a read-only file system is read as it is; writes into it
    // fail with their own text.
    if (errno == EROFS && S_ISDIR(st.st_mode)) return dir;
    return std::unexpected(fmt2("Could not create ", dir, errno_text(errno)));
  }
  return dir;
}

std::expected<fs::path, std::string> vault_data_dir() {
  auto base = app_support_dir();
  if (!base) return std::unexpected(std::string(kNoDataFolder));
  return ensure_private_dir(*base / "vault");
}

std::expected<fs::path, std::string> device_dir() {
  auto data = vault_data_dir();
  if (!data) return data;
  return ensure_private_dir(*data / "mac");
}

fs::path temp_sibling(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = temp_sibling(target);
  // The key is the absolute path with "." and ".." folded by text, so "vault/./a.json" and
  // "vault/a.json" share a mutex. Links are not resolved. The lock is held to the end, as two
  // writers of one target would use the same temporary name.
  std::lock_guard lock(target_mutex(fs::absolute(target).lexically_normal().string()));
  auto write_error = [&](int error) { return std::unexpected(fmt2("Could not write ", tmp, errno_text(error))); };

  // A stale temporary file from an interrupted write goes; anything else
  // there (a link, a folder) makes the exclusive create below fail.
  struct stat st{};
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return write_error(errno);
  }
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return write_error(errno);
  // The create mode passed through the umask; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return write_error(e);
  }
  std::string_view rest = bytes;
  // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
  // remaining 6. An interrupted call is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      return write_error(e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file. close is checked too, since some file systems report a write error
  // only there.
  if (::fsync(fd.get()) != 0 || fd.release_close() != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return write_error(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt2("Could not save ", target, errno_text(errno)));
  }
  // The rename is an entry in the folder, so the folder is flushed as well. A bare file name has
  // an empty parent path, which stands for the current folder. An error from here on comes after
  // the target has already been replaced.
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return std::unexpected(fmt2("Could not save ", target, errno_text(errno)));
  }
  return {};
}

}  // namespace vault::state
