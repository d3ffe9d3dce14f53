// The path a person takes, end to end, each program a process of its own over
// the real socket: telvar-agent-dev serving a world with one connected server,
// and telvar-invoke as the app. Per item count and run: a fresh account, a
// plain five-column CSV imported through the command, lock; then a new app
// process unlocks and lists ("first": nothing verified on this computer yet),
// and then another ("again": the signatures the first verified are known).
// Prints where each unlock's time goes and the unlocking process's peak
// memory, then the median of the runs, then the unlock's phases as the app
// times them (wall and processor time) with the count of signatures checked
// in full and of those skipped as verified here before.
//
//   bench_person_path [--runs N] [COUNT...]      (default: 3 runs of 10 10000 20000)
//   BENCH_UNLOCK_PREFIX="perf record -g -o FILE --" runs the unlocking app under a profiler
//   (BENCH_IMPORT_PREFIX the importing one).
//   BENCH_BINARY_DIR=DIR takes both programs from another build folder.
//   BENCH_KEEP=1 keeps each run's folder (the world, the app's home) and prints its path.
//
// Where the time goes, measured beside the app from the same world:
//   hashing   the account's password hashing (recommended parameters) in this
//             process; the 10-item unlock is the same figure seen from the app
//   agent     the state requests the unlock makes (this computer's copy and
//             the server's), each to the last byte of its answer
//   read      reading those answers into envelopes (the app's reader)
//   rest      the unlock's remainder: checking and opening, the other calls
//   afterHash the unlock from the moment its hashing's memory is seen handed
//             back to its answer: the unlock beyond the hashing, in the app's
//             own process (the hashing's time varies with the huge pages the
//             kernel has at hand, which "beyond" takes in)
//   list      the list command, from its line sent to its answer read
//   peakMiB   the unlocking process's peak resident size, the hashing's 128 MiB included
//   pathMiB   its peak once the hashing's memory is handed back: the reply,
//             the opening and the list
//   unlockMiB the same peak read before the list (the reply and the opening)
//   cpuSetup  processor time of the first app process (set-up, import, lock),
//   cpuUnlock and of an unlocking one (unlock, list), all threads: steadier
//             than the times above on a loaded machine
// The phases (from the app's "[vault] unlock:" and "[vault] opened:" lines,
// which it writes with TELVAR_VAULT_PHASE_TIMES=1):
//   hashing   the password hashing; start: the session made, the verified
//   answer    signatures read; answer: this computer's copy asked and read;
//   checks    its revisions checked and opened; places: the copies of the
//   places    vault's other places read and checked; rest: the pushes, the
//   rest      purge, the verified signatures written when they changed
// The app's process runs in a private desktop session (a keyring of its own).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../vault-native/tests/test_session.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/agent.hpp"
#include "vault_core/kdf.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// BENCH_BINARY_DIR: another build's folder to take both programs from (a
// build of an earlier commit, for figures side by side).
std::string binary_dir() {
  const char* env = std::getenv("BENCH_BINARY_DIR");
  return env && *env ? env : VAULT_BINARY_DIR;
}
const std::string kAgentProgram = binary_dir() + "/tools/agent-dev/telvar-agent-dev";
const std::string kInvokeProgram = binary_dir() + "/tools/invoke/telvar-invoke";

// The first word is looked up on PATH when it has no slash ("perf").
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, const std::vector<std::string>& env_extra,
            int err_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : env_extra) {
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    env.push_back(e);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The development agent on a world of its own, with server s1 connected.
class Agent {
 public:
  explicit Agent(const fs::path& dir) : socket_((dir / "agent.sock").string()), db_((dir / "world.sqlite").string()) {
    pid_ = spawn({kAgentProgram, "--socket", socket_, "--db", db_, "--user", "me"}, -1, -1, {});
    for (int i = 0; i < 600 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    control({{"op", "profile"}, {"server", "s1"}, {"user", "me"}, {"name", "Ann"}, {"email", "ann@x.test"}});
  }
  ~Agent() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& socket() const { return socket_; }

  void control(const json& command) const {
    const pid_t pid = spawn({kAgentProgram, "control", "--db", db_, "--name", socket_, "--user", "me", command.dump()},
                            -1, ::open("/dev/null", O_WRONLY | O_CLOEXEC), {});
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

 private:
  std::string socket_, db_;
  pid_t pid_ = -1;
};

// One running app, driven one line at a time.
class App {
 public:
  // `prefix`: words run before the program (a profiler); its standard error
  // goes to `log` (read with log_text()).
  App(const fs::path& home, const std::string& socket, std::vector<std::string> prefix, fs::path log) : log_(std::move(log)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    prefix.insert(prefix.end(), {kInvokeProgram, "--home", home.string()});
    pid_ = spawn(prefix, in[0], out[1], {"AGENT_SOCKET=" + socket, "TELVAR_VAULT_PHASE_TIMES=1"}, err);
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    in_ = in[1];
    out_ = out[0];
  }
  // What the app wrote to its standard error so far.
  std::string log_text() const {
    std::string text;
    if (std::FILE* f = std::fopen(log_.c_str(), "r")) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
      std::fclose(f);
    }
    return text;
  }
  // Processor time of the running process so far (all its threads, the
  // ones ended included), in ms; clock-tick resolution.
  double cpu_so_far_ms() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* after_name = read ? std::strrchr(line, ')') : nullptr;
    if (!after_name) return 0;
    // Fields 14 and 15 (utime, stime); the name, field 2, ends at the last ')'.
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
      return 0;
    return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ~App() { finish(); }
  pid_t pid() const { return pid_; }

  // The answer to one command and the time from its line written to its answer read.
  json call(const json& line, double* ms = nullptr) {
    const std::string text = line.dump() + "\n";
    const auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(in_, text.data() + sent, text.size() - sent);
      if (n <= 0) return nullptr;
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        if (ms) *ms = ms_since(t0);
        json answer = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends the input, waits for the process; its peak resident size in KiB.
  long finish() {
    if (pid_ <= 0) return peak_kib_;
    ::close(in_);
    char drain[65536];
    while (::read(out_, drain, sizeof drain) > 0) {
    }
    ::close(out_);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    peak_kib_ = usage.ru_maxrss;
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    cpu_ms_ = ms(usage.ru_utime) + ms(usage.ru_stime);
    return peak_kib_;
  }
  // The process's processor time (user and system, all threads) once finished.
  double cpu_ms() const { return cpu_ms_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  long peak_kib_ = 0;
  double cpu_ms_ = 0;
  std::string buffer_;
  fs::path log_;
};

std::string csv_of(std::size_t items) {
  std::string t = "name,url,username,password,note\n";
  t.reserve(items * 96);
  for (std::size_t i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    t += "Site " + n + ",https://site" + n + ".example.com/login,user" + n + "@example.com,pw-" +
         std::to_string(i * 7919 + 13) + "-Zq!," + (i % 4 == 0 ? "note " + n : std::string()) + "\n";
  }
  return t;
}

// One state request straight to the agent: the answer's body and the time to its last byte.
std::string agent_state_text(const std::string& socket, const std::string& server, double& ms) {
  const auto t0 = Clock::now();
  const std::string body = R"({"serverId":")" + server + R"(","sinceSeq":0,"sync":true})";
  const std::string request = "POST /api/vault/state HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ms = ms_since(t0);
  const auto sep = answer.find("\r\n\r\n");
  if (sep == std::string::npos) return {};
  std::string head = answer.substr(0, sep);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    auto body_text = vault::state::agent_dechunk(std::string_view(answer).substr(sep + 4));
    return body_text ? std::string(body_text->view()) : std::string();
  }
  return answer.substr(sep + 4);
}

// A line of /proc/PID/status in KiB ("VmHWM:", "VmRSS:"); 0 when it cannot be read.
long status_kib(pid_t pid, std::string_view name) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with(name)) kib = std::strtol(line + name.size(), nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Watches a process while the password hashing's memory (128 MiB) is taken
// and handed back, then resets its peak resident size, so that its peak from
// then on is that of the rest of the path.
class AfterHashing {
 public:
  explicit AfterHashing(pid_t pid) : pid_(pid), thread_([this] { watch(); }) {}
  ~AfterHashing() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool reset() const { return reset_; }
  // When the hashing's memory was seen handed back (read once stopped).
  Clock::time_point handed_back() const { return handed_back_; }

 private:
  void watch() {
    long top = 0;
    while (!done_ && !reset_) {
      const long rss = status_kib(pid_, "VmRSS:");
      top = std::max(top, rss);
      if (top > 96 * 1024 && rss < top - 96 * 1024) {
        handed_back_ = Clock::now();
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/clear_refs").c_str(), "w");
        if (f) {
          reset_ = std::fputs("5", f) >= 0;
          reset_ = std::fclose(f) == 0 && reset_;
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  pid_t pid_;
  Clock::time_point handed_back_{};
  std::atomic<bool> done_{false}, reset_{false};
  std::thread thread_;
};

// BENCH_UNLOCK_PREFIX (BENCH_IMPORT_PREFIX): words, split at spaces, that the
// unlocking (importing) app runs under ("perf record -g -o FILE --"); the
// memory figures are then those of the first word's process.
std::vector<std::string> prefix_words(const char* name) {
  std::vector<std::string> words;
  const char* env = std::getenv(name);
  for (std::string_view rest = env ? env : ""; !rest.empty();) {
    const auto space = rest.find(' ');
    if (space != 0) words.emplace_back(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  return words;
}

// The unlock's own phases, as the app logs them (none from a build that does not).
constexpr const char* kPhases[] = {"hashing", "start", "answer", "checks", "places", "rest"};
constexpr std::size_t kPhaseCount = std::size(kPhases);

// One app process that unlocks and lists.
struct Unlock {
  double unlock_ms = 0, after_hash_ms = 0, list_ms = 0;
  double unlock_cpu_ms = 0, list_cpu_ms = 0, cpu_ms = 0;
  double peak_mib = 0, path_peak_mib = 0, unlock_peak_mib = 0;
  std::size_t rows = 0;
  double phase_ms[kPhaseCount] = {}, phase_cpu_ms[kPhaseCount] = {};
  bool logged = false;
  double checked = 0, skipped = 0;  // signatures
};

struct Run {
  double import_ms = 0, import_cpu_ms = 0, agent_ms = 0, read_ms = 0, answer_mib = 0;
  Unlock first;  // nothing verified on this computer yet
  Unlock again;  // the next unlock
};

// The figures of the app's "[vault] unlock:" and "[vault] opened:" lines.
void read_phases(const std::string& log, Unlock& out) {
  const auto line_of = [&](std::string_view head) -> std::string {
    const auto at = log.rfind(head);
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
  };
  const std::string text = line_of("[vault] unlock: ") + "\n" + line_of("[vault] opened: ");
  for (std::size_t i = 0; i < kPhaseCount; ++i) {
    const auto at = text.find(std::string(" ") + kPhases[i] + " ");
    if (at == std::string::npos) continue;
    std::sscanf(text.c_str() + at + std::strlen(kPhases[i]) + 2, "%lf ms (cpu %lf ms)", &out.phase_ms[i],
                &out.phase_cpu_ms[i]);
  }
  if (const auto at = text.find("; signatures "); at != std::string::npos) {
    out.logged = std::sscanf(text.c_str() + at, "; signatures %lf checked, %lf verified", &out.checked, &out.skipped) == 2;
  }
}

bool unlock_and_list(const fs::path& home, const std::string& socket, const std::string& phrase, const fs::path& log,
                     Unlock& out) {
  App app(home, socket, prefix_words("BENCH_UNLOCK_PREFIX"), log);
  AfterHashing watch(app.pid());
  const auto sent = Clock::now();
  json unlocked = app.call({{"cmd", "vault_unlock"}, {"args", {{"password", phrase}}}}, &out.unlock_ms);
  if (!unlocked.contains("ok")) {
    std::fprintf(stderr, "unlock: %s\n", unlocked.dump().c_str());
    return false;
  }
  out.unlock_cpu_ms = app.cpu_so_far_ms();
  if (watch.reset()) {
    out.unlock_peak_mib = static_cast<double>(status_kib(app.pid(), "VmHWM:")) / 1024;
    out.after_hash_ms = out.unlock_ms - std::chrono::duration<double, std::milli>(watch.handed_back() - sent).count();
  }
  json list = app.call({{"cmd", "vault_list"}}, &out.list_ms);
  if (!list.contains("ok")) {
    std::fprintf(stderr, "list: %s\n", list.dump().substr(0, 300).c_str());
    return false;
  }
  out.list_cpu_ms = app.cpu_so_far_ms() - out.unlock_cpu_ms;
  const json& rows = list["ok"].is_object() && list["ok"].contains("items") ? list["ok"]["items"] : list["ok"];
  out.rows = rows.is_array() ? rows.size() : 0;
  watch.stop();
  if (watch.reset()) out.path_peak_mib = static_cast<double>(status_kib(app.pid(), "VmHWM:")) / 1024;
  out.peak_mib = static_cast<double>(app.finish()) / 1024;
  out.cpu_ms = app.cpu_ms();
  read_phases(app.log_text(), out);
  return true;
}

bool one_run(std::size_t items, const fs::path& dir, Run& out) {
  Agent agent(dir);
  const fs::path home = dir / "home";
  std::string phrase;
  {
    App app(home, agent.socket(), prefix_words("BENCH_IMPORT_PREFIX"), dir / "import.log");
    json setup = app.call({{"cmd", "vault_setup"}});
    if (!setup.contains("ok")) {
      std::fprintf(stderr, "setup: %s\n", setup.dump().c_str());
      return false;
    }
    phrase = setup["ok"]["recoveryPhrase"];
    // The first vault kept on the server, so that the unlock reads it from the agent.
    json vaults = app.call({{"cmd", "vault_vaults"}});
    json placed = app.call({{"cmd", "vault_place_add"},
                            {"args", {{"vault", vaults["ok"]["vaults"][0]["id"]}, {"place", "https://one.test"}}}});
    if (!placed.contains("ok")) {
      std::fprintf(stderr, "place: %s\n", placed.dump().c_str());
      return false;
    }
    json imported = app.call({{"cmd", "vault_import_csv"}, {"args", {{"text", csv_of(items)}}}}, &out.import_ms);
    if (!imported.contains("ok")) {
      std::fprintf(stderr, "import: %s\n", imported.dump().substr(0, 300).c_str());
      return false;
    }
    app.call({{"cmd", "vault_lock"}});
    app.finish();
    out.import_cpu_ms = app.cpu_ms();
  }
  if (!unlock_and_list(home, agent.socket(), phrase, dir / "unlock-first.log", out.first) ||
      !unlock_and_list(home, agent.socket(), phrase, dir / "unlock-again.log", out.again)) {
    return false;
  }
  // The unlock reads the copy on this computer ("local") and the one at the
  // server the vault is kept at, whole.
  for (const char* server : {"local", "s1"}) {
    double agent_ms = 0;
    const std::string text = agent_state_text(agent.socket(), server, agent_ms);
    out.agent_ms += agent_ms;
    out.answer_mib += static_cast<double>(text.size()) / (1 << 20);
    const auto t0 = Clock::now();
    auto reply = vault::records::read_state_reply(text);
    out.read_ms += ms_since(t0);
    if (!reply) std::fprintf(stderr, "the answer did not read: %s\n", reply.error().text.c_str());
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double hashing_ms() {
  auto params = vault_core::KdfParams::recommended();
  if (!params) return 0;
  const std::vector<std::uint8_t> secret_key(16, 7);
  const auto t0 = Clock::now();
  auto auk = vault_core::kdf::derive_auk("correct horse battery staple",
                                         std::span<const std::uint8_t, 16>(secret_key.data(), 16),
                                         "3f2c1e0a-8b7d-4c6e-9f10-a1b2c3d4e5f6", *params);
  return auk ? ms_since(t0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      counts.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
  }
  if (counts.empty()) counts = {10, 10'000, 20'000};
  // An app that could not start or went away fails its run instead of ending
  // this process, so that the agent is stopped.
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto session = vault_native::test_support::TestSession::start(error);
  if (!session) {
    std::fprintf(stderr, "no desktop session: %s\n", error.c_str());
    return 1;
  }
  const double hash_ms = hashing_ms();
  double load[1] = {0};
  (void)getloadavg(load, 1);
  std::printf("cores %u  load %.2f  hashing %.0f ms (in this process)\n", std::thread::hardware_concurrency(), load[0],
              hash_ms);
  std::printf("%7s %4s %6s %8s %8s %8s %8s %8s %9s %8s %8s %8s %9s %6s %9s %9s %9s %8s %8s\n", "items", "run", "unlock",
              "import", "unlock", "agent", "read", "rest", "afterHash", "list", "peakMiB", "pathMiB", "unlockMiB", "rows",
              "answerMiB", "cpuSetup", "cpuUnlock", "checked", "skipped");
  std::map<std::size_t, std::vector<Run>> all;
  const auto print_unlock = [&](std::size_t items, int r, const char* which, const Run& run, const Unlock& u) {
    const auto count = [](const Unlock& x, double v) { return x.logged ? std::to_string(static_cast<long>(v)) : "-"; };
    std::printf("%7zu %4d %6s %8.0f %8.0f %8.0f %8.0f %8.0f %9.0f %8.0f %8.1f %8.1f %9.1f %6zu %9.1f %9.0f %9.0f %8s %8s\n",
                items, r, which, run.import_ms, u.unlock_ms, run.agent_ms, run.read_ms,
                u.unlock_ms - hash_ms - run.agent_ms - run.read_ms, u.after_hash_ms, u.list_ms, u.peak_mib,
                u.path_peak_mib, u.unlock_peak_mib, u.rows, run.answer_mib, run.import_cpu_ms, u.cpu_ms,
                count(u, u.checked).c_str(), count(u, u.skipped).c_str());
  };
  for (std::size_t items : counts) {
    for (int r = 0; r < runs; ++r) {
      char tmpl[] = "/tmp/bench-person-XXXXXX";
      const fs::path dir = ::mkdtemp(tmpl);
      Run run;
      const bool ok = one_run(items, dir, run);
      if (std::getenv("BENCH_KEEP")) {
        std::printf("kept %s\n", dir.c_str());
      } else {
        fs::remove_all(dir);
      }
      if (!ok) return 1;
      all[items].push_back(run);
      print_unlock(items, r + 1, "first", run, run.first);
      print_unlock(items, r + 1, "again", run, run.again);
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians (ms; beyond = unlock less the 10-item unlock, which is the hashing and fixed cost)\n");
  std::printf("%7s %6s %8s %8s %8s %8s %8s %8s %9s %8s %8s %8s %9s %9s %9s\n", "items", "unlock", "import", "unlock",
              "agent", "read", "rest", "beyond", "afterHash", "list", "peakMiB", "pathMiB", "unlockMiB", "cpuSetup",
              "cpuUnlock");
  double ten_unlock[2] = {0, 0};
  for (int which = 0; which < 2; ++which) {
    for (auto& [items, list] : all) {
      const auto unlock_of = [&](const Run& r) -> const Unlock& { return which == 0 ? r.first : r.again; };
      const auto med = [&](auto get) {
        std::vector<double> v;
        for (const auto& r : list) v.push_back(get(r));
        return median(v);
      };
      const auto med_u = [&](double Unlock::* f) { return med([&](const Run& r) { return unlock_of(r).*f; }); };
      const double unlock = med_u(&Unlock::unlock_ms);
      const double agent = med([](const Run& r) { return r.agent_ms; });
      const double read = med([](const Run& r) { return r.read_ms; });
      if (items == counts.front() && items <= 10) ten_unlock[which] = unlock;
      std::printf("%7zu %6s %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %9.0f %8.0f %8.1f %8.1f %9.1f %9.0f %9.0f\n", items,
                  which == 0 ? "first" : "again", med([](const Run& r) { return r.import_ms; }), unlock, agent, read,
                  unlock - hash_ms - agent - read, ten_unlock[which] ? unlock - ten_unlock[which] : 0.0,
                  med_u(&Unlock::after_hash_ms), med_u(&Unlock::list_ms), med_u(&Unlock::peak_mib),
                  med_u(&Unlock::path_peak_mib), med_u(&Unlock::unlock_peak_mib),
                  med([](const Run& r) { return r.import_cpu_ms; }), med_u(&Unlock::cpu_ms));
    }
  }
  // The unlock's phases as the app times them: wall / processor time (all
  // threads), and the unlock and list commands' processor time as the
  // system counts it (clock ticks).
  std::printf("\nphases, medians (ms, wall/cpu; the app's own timing; '-' when the app does not log them)\n");
  std::printf("%7s %6s", "items", "unlock");
  for (const char* name : kPhases) std::printf(" %13s", name);
  std::printf(" %13s %13s %8s %8s\n", "unlockCmd", "listCmd", "checked", "skipped");
  for (int which = 0; which < 2; ++which) {
    for (auto& [items, list] : all) {
      const auto med = [&](auto get) {
        std::vector<double> v;
        for (const auto& r : list) v.push_back(get(which == 0 ? r.first : r.again));
        return median(v);
      };
      const bool logged = std::all_of(list.begin(), list.end(),
                                      [&](const Run& r) { return (which == 0 ? r.first : r.again).logged; });
      const auto pair = [](double wall, double cpu) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f/%.0f", wall, cpu);
        return std::string(text);
      };
      std::printf("%7zu %6s", items, which == 0 ? "first" : "again");
      for (std::size_t i = 0; i < kPhaseCount; ++i) {
        std::printf(" %13s", logged ? pair(med([&](const Unlock& u) { return u.phase_ms[i]; }),
                                           med([&](const Unlock& u) { return u.phase_cpu_ms[i]; })).c_str()
                                    : "-");
      }
      std::printf(" %13s %13s", pair(med([](const Unlock& u) { return u.unlock_ms; }),
                                     med([](const Unlock& u) { return u.unlock_cpu_ms; })).c_str(),
                  pair(med([](const Unlock& u) { return u.list_ms; }), med([](const Unlock& u) { return u.list_cpu_ms; }))
                      .c_str());
      if (logged) {
        std::printf(" %8.0f %8.0f\n", med([](const Unlock& u) { return u.checked; }),
                    med([](const Unlock& u) { return u.skipped; }));
      } else {
        std::printf(" %8s %8s\n", "-", "-");
      }
    }
  }
  return 0;
}
