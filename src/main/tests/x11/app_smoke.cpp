// The program telvar-vault under Xvfb (run by computer-use's run_under_x.sh),
// beside the development agent: its window comes up with the shared window
// class, the computer-use helper's window list leaves it out, a second launch
// hands over and exits 0, and Ctrl+Q ends it with status 0. Saves a
// screenshot as telvar-vault-window.png in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "computer_use/frames.hpp"
#include "computer_use/x11_platform.hpp"
#include "vault_native/window_class.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

pid_t start(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string vault_window() {
  std::string out = run("xdotool search --onlyvisible --class " + std::string(vault_native::window_class::kClass) +
                        " 2>/dev/null");
  auto nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

TEST(App, WindowHiddenFromComputerUseSecondLaunchAndQuit) {
  char tmpl[] = "/tmp/shell-app.XXXXXX";
  fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "run");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("AGENT_SOCKET", (home / "agent.sock").c_str(), 1);
  pid_t agent = start({AGENT_PATH, "--socket", (home / "agent.sock").string(), "--db",
                       (home / "world.sqlite").string()});
  pid_t app = start({APP_PATH});

  std::string id;
  auto end = std::chrono::steady_clock::now() + 60s;
  while ((id = vault_window()).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(id.empty()) << "no window of class " << vault_native::window_class::kClass;
  std::string props = run("xprop -id " + id + " WM_CLASS WM_NAME");
  EXPECT_NE(props.find("\"telvar-vault\", \"telvar-vault\""), std::string::npos) << props;
  EXPECT_NE(props.find("Telvar Vault"), std::string::npos) << props;

  auto platform = computer_use::make_x11_platform();
  auto list = platform->list_windows(std::nullopt, computer_use::frames::pixel_fn(*platform, 1568));
  for (const auto& row : list) {
    EXPECT_NE(row["window"].dump(), id) << row.dump();
    EXPECT_EQ(row["title"].dump().find("Telvar Vault"), std::string::npos) << row.dump();
  }

  // Keep a screenshot once the page has painted: something dark (text, the
  // app's picture) inside the window below its title bar, where an empty
  // window or web view is light. Gives up after 30 s.
  auto painted = [](const computer_use::x11::Image& img) {
    std::size_t w = static_cast<std::size_t>(img.w), h = static_cast<std::size_t>(img.h);
    for (std::size_t y = h / 8 + 20; y < h * 7 / 8; y += 2) {
      for (std::size_t x = w / 6; x < w * 5 / 6; x += 2) {
        std::size_t at = (y * w + x) * 3;
        if (img.rgb.size() < at + 3) return false;
        if (img.rgb[at] + img.rgb[at + 1] + img.rgb[at + 2] < 300) return true;
      }
    }
    return false;
  };
  auto shot = computer_use::x11::capture({0, 0, 1280, 800}, false);
  auto paint_end = std::chrono::steady_clock::now() + 30s;
  while (!painted(shot) && std::chrono::steady_clock::now() < paint_end) {
    std::this_thread::sleep_for(250ms);
    shot = computer_use::x11::capture({0, 0, 1280, 800}, false);
  }
  EXPECT_TRUE(painted(shot)) << "the page did not paint";
  auto png = computer_use::x11::encode_png(shot);
  std::ofstream(std::string(VAULT_BINARY_DIR) + "/telvar-vault-window.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  // A second launch hands over and ends at once.
  pid_t second = start({APP_PATH, "--server=x"});
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_FALSE(wait_exit(app, 200ms));
  EXPECT_EQ(run("xdotool search --onlyvisible --class " + std::string(vault_native::window_class::kClass) + " | wc -l"),
            "1\n");

  // Ctrl+Q locks and quits with status 0.
  run("xdotool windowactivate --sync " + id + " 2>/dev/null; xdotool key ctrl+q");
  auto status = wait_exit(app, 30s);
  if (!status) {
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
  }
  EXPECT_EQ(status, 0);
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  fs::remove_all(home);
}

}  // namespace
