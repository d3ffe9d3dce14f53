#pragma once
// Starting real peer processes for the socket tests.
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace peer_support {

struct Outcome {
  int status = -1;  // exit status (0 reply, 3 no reply, 2 no connection)
  std::string out;
};

// Runs `exe` with `args`; when `uid` is given the child switches to that user
// (and group) before exec, which needs root.
inline Outcome run(const std::string& exe, const std::vector<std::string>& args,
                   std::optional<uid_t> uid = std::nullopt) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (uid) {
      if (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
          setresuid(*uid, *uid, *uid) != 0)
        _exit(97);
    }
    execv(exe.c_str(), argv.data());
    _exit(98);
  }
  close(fds[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) o.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

inline void copy_exe(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

}  // namespace peer_support
