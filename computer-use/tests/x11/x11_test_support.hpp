// What the X11 test programs share: test client windows, decoded screenshots,
// the helper program on its own socket, and the X server's own view.
#pragma once
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <set>
#include <thread>

#include "computer_use/actions.hpp"
#include "computer_use/errors.hpp"
#include "computer_use/frames.hpp"
#include "computer_use/state.hpp"
#include "computer_use/x11_platform.hpp"

namespace fs = std::filesystem;
using namespace computer_use;
using namespace std::chrono_literals;

namespace x11_test {

// The static in an inline function is a single object for the whole program, built on the first
// call. Client and the tests share it, so what it remembers carries over from one test to the
// next.
inline Platform& platform() {
  static std::unique_ptr<Platform> p = make_x11_platform();
  return *p;
}

// Collects standard output only and drops the exit status: a command that fails silently and one
// that cannot be started both give an empty string. The text goes through the shell, so callers
// quote what needs quoting.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A file that does not exist yet reads as empty, which lets Client poll its log before the client
// has created it.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. The limit does not interrupt a slow f.
  return f();
}

inline fs::path temp_dir() {
  char tmpl[] = "/tmp/cu-x11-test.XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// One logging test client window.
class Client {
 public:
  Client(const std::string& cls, const std::string& colour, int x, int y, int w, int h,
         const std::string& title = "Test window", const std::vector<std::string>& extra = {}) {
    static int n = 0;
    log_ = fs::temp_directory_path() / ("cu-x11-client-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".log");
    // A loaded machine can take seconds to start a client; one that is not
    // up in 30 s is ended and started once more, and one that never comes up
    // is ended before the test fails, so no later test finds its window.
    bool up = false;
    for (int attempt = 0; attempt < 2 && !up; ++attempt) {
      // A log left by the first attempt must not count as the second one being ready.
      fs::remove(log_);
      spawn(cls, colour, x, y, w, h, title, extra);
      up = eventually([&] { return slurp(log_).starts_with("ready "); }, 30000ms);
      if (!up) end();
    }
    if (!up) {
      // The destructor does not run when the constructor throws, so the log is removed here.
      fs::remove(log_);
      ADD_FAILURE() << "the test client " << cls << " did not start";
      throw std::runtime_error("the test client did not start");
    }
    // Skips the six characters of "ready "; stoll stops at the first non-digit, so "ready 4194311"
    // followed by a newline gives 4194311.
    id_ = std::stoll(slurp(log_).substr(6));
    bool managed = true;
    for (const std::string& e : extra)
      if (e == "--override" || e == "--screen") managed = false;
    if (managed) {
      EXPECT_TRUE(eventually([&] {
        auto w = platform().window(id_);
        return w && w->bounds.w > 0;
      }));
    }
    std::this_thread::sleep_for(100ms);  // let the window manager settle and draw
  }
  ~Client() {
    end();
    fs::remove(log_);
  }
  int64_t id() const { return id_; }
  int pid() const { return pid_; }
  // Needs a window the platform still knows: the lookup is dereferenced unchecked.
  Rect bounds() const { return platform().window(id_)->bounds; }
  std::string log() const { return slurp(log_); }
  bool logged(const std::string& line) const {
    // The newline put before both strings ties the match to the start of a line, the first one
    // included. The end is not tied: "key a" also matches a line "key abc".
    return eventually([&] { return ("\n" + log()).find("\n" + line) != std::string::npos; }, 8000ms);
  }
  // This drops the "ready" line too, which is fine because id_ was read in the constructor.
  void clear() const { std::ofstream(log_, std::ios::trunc).flush(); }

 private:
  void spawn(const std::string& cls, const std::string& colour, int x, int y, int w, int h,
             const std::string& title, const std::vector<std::string>& extra) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string geom = std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
      std::vector<std::string> args = {X11_CLIENT_PATH, "--class", cls, "--color", colour, "--geom", geom,
                                       "--title", title, "--log", log_.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      // These pointers lead into the strings of args, so args must not change from here until
      // execv.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(X11_CLIENT_PATH, argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test program.
      _exit(127);
    }
  }
  void end() {
    // Makes a second call harmless, and keeps kill from getting 0 or -1, which would signal a
    // whole group of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  fs::path log_;
  pid_t pid_ = 0;
  int64_t id_ = 0;
};

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    // Rows are packed at three bytes a pixel: with w = 1280, pixel (10, 2) starts at (2 * 1280 +
    // 10) * 3 = 7710. The caller keeps x and y inside the image.
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

inline std::vector<uint8_t> unbase64(const std::string& s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
    // Padding and line breaks are skipped, and fewer than eight bits left at the end are dropped:
    // "TWE=" gives 77 and 97, with two bits left over.
    if (v < 0) continue;
    // Bits already written out are never cleared; they shift off the top, and the cast to a byte
    // below ignores them.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

inline Decoded decode(const Json& result) {
  std::vector<uint8_t> png = unbase64(result.at("imageBase64").get<std::string>());
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  // Data that libpng cannot open gives a 0 by 0 image without pixels, not an error.
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return d;
  // Set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format.
  img.format = PNG_FORMAT_RGB;
  d.w = static_cast<int>(img.width);
  d.h = static_cast<int>(img.height);
  d.rgb.resize(PNG_IMAGE_SIZE(img));
  png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr);
  return d;
}

inline std::array<int, 3> rgb(const x11::Image& img, int x, int y) {
  const uint8_t* p = &img.rgb[(static_cast<size_t>(y) * img.w + x) * 3];
  return {p[0], p[1], p[2]};
}

inline const std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlack{0, 0, 0}, kBlue{0, 0, 255};

struct Ctx {
  int stamps = 0;
  bool cancel = false;
  bool busy = false;
  // The callbacks hold this object's address, so a Ctx must stay in place while its ctx is in use.
  InputContext ctx{[this] { ++stamps; }, [this] { return cancel; }, [this] { return busy; }, {}};
};

// The pointer shows in screenshots: keep it in the far corner.
inline void pointer_away() { run("xdotool mousemove 1279 799"); }

inline Json shoot(const Json& req, double edge = 1568) {
  pointer_away();
  Ctx c;
  return platform().shoot(req, edge, true, c.ctx);
}

// An empty result means that f threw nothing; exceptions not derived from std::exception pass
// through.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The X server's own view, read with a connection of the test.
struct XView {
  ::Display* d = XOpenDisplay(nullptr);
  ~XView() {
    if (d) XCloseDisplay(d);
  }
  ::Window clipboard_owner() { return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)); }
  // A compositing manager owns this selection for screen 0 while it runs, so the answer turns
  // false again once it has exited.
  bool composited() { return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None; }
  unsigned pointer_state() {
    ::Window r = 0, ch = 0;
    int a = 0, b = 0, c = 0, e = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &ch, &a, &b, &c, &e, &mask);
    return mask;
  }
};

// A process started for one test and ended with it.
struct Process {
  pid_t pid = -1;
  explicit Process(std::vector<std::string> args) {
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);  // compositors talk a lot
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Process() {
    // The wait after the signal blocks until the process is gone, so a stopped one must be
    // continued first.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// The helper program on its own socket, with the test peer as agent and a
// copy of it as tray.
struct Helper {
  fs::path dir = temp_dir();
  // Both paths are built from dir, which therefore has to be declared before them.
  fs::path sock = dir / "cu.sock", tray = dir / "tray";
  pid_t pid = -1;
  Helper() {
    fs::copy_file(TEST_PEER_PATH, tray);
    fs::permissions(tray, fs::perms::owner_all);
    pid = fork();
    if (pid == 0) {
      execl(HELPER_PATH, HELPER_PATH, "--socket", sock.c_str(), "--trusted-agent", TEST_PEER_PATH,
            "--trusted-tray", tray.c_str(), "--no-prompt", nullptr);
      _exit(127);
    }
    // The socket file is the sign that the helper is up. A timeout records a failure, but the
    // constructor still finishes.
    EXPECT_TRUE(eventually([&] { return fs::exists(sock); }));
  }
  ~Helper() {
    kill(pid, SIGTERM);
    // The helper has to be gone before its directory is removed.
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
  // One request from `peer`; calls may run at once from several threads.
  Json call(const fs::path& peer, const Json& request, const std::string& flag = "") {
    static std::atomic<int> n{0};
    // The atomic counter gives each call its own file, so calls running at once do not overwrite
    // each other's request.
    fs::path req = dir / ("request" + std::to_string(++n) + ".json");
    std::ofstream(req) << request.dump();
    // Inside double quotes the shell does not interpret the output of cat again, so the JSON
    // arrives as one unchanged argument. An empty flag adds no argument.
    std::string reply = run(peer.string() + " " + sock.string() + " \"$(cat " + req.string() + ")\" " + flag);
    // A peer that prints nothing gives a null Json, so a check of "ok" fails in the test instead
    // of the parser throwing.
    return reply.empty() ? Json() : Json::parse(reply);
  }
  Json tray_call(const Json& request) { return call(tray, request); }
  Json agent_call(const Json& request) { return call(TEST_PEER_PATH, request); }
};

// The person's input is older than the in-use window, so control actions pass.
inline void quiet() {
  // ASSERT_TRUE returns from quiet() only: after a timeout the calling test is marked failed but
  // runs on.
  ASSERT_TRUE(eventually([&] { return platform().seconds_since_input() > 1.6; }, 4000ms));
}
}  // namespace x11_test

using namespace x11_test;
