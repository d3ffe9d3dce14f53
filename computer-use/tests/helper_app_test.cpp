/*
 * Drives HelperApp against FakePlatform, which records what the app asks of it and holds deferred
 * work until run_pending() is called. Each test launches an app on a socket under a fresh
 * temporary directory, fires a hook or drains the pending work, then checks the platform's
 * records, the app state or the socket file. Log lines are captured through a sink shared by the
 * whole process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "computer_use/fake_platform.hpp"
#include "computer_use/helper_app.hpp"
#include "computer_use/log.hpp"

namespace helper_app_test {

using namespace computer_use;
namespace fs = std::filesystem;

namespace {

class HelperAppTest : public ::testing::Test {
 protected:
  HelperAppTest() {
    char tmpl[] = "/tmp/cu-app-XXXXXX";
    dir = mkdtemp(tmpl);
    args.socket = (dir / "run/computer-use.sock").string();
    log::set_sink([this](const std::string& l) { lines.push_back(l); });
  }
  ~HelperAppTest() override {
    // The sink captures this fixture, so it must be cleared before lines is destroyed. The prompt
    // switch is also global, and NoPrompt turns it off.
    log::set_sink(nullptr);
    permissions::set_prompts_allowed(true);
    fs::remove_all(dir);
  }
  fs::path dir;
  HelperArgs args;
  FakePlatform p;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(HelperAppTest, LaunchAsksForScreenAccessUnlessGrantedOrNoPrompt) {
  {
    HelperApp app(args, p, {});
    ASSERT_TRUE(app.launch());
    EXPECT_TRUE(fs::exists(args.socket));
    EXPECT_EQ(p.screen_requests(), 1);
    // The setup window is deferred work, so it is recorded only once the queue is drained.
    p.run_pending();
    EXPECT_EQ(p.setup_shows(), std::vector<bool>{false});
  }
  EXPECT_FALSE(fs::exists(args.socket));  // an ended app removes its socket

  FakePlatform granted;
  granted.set_permissions(true, false);
  HelperApp a2(args, granted, {});
  ASSERT_TRUE(a2.launch());
  granted.run_pending();
  EXPECT_EQ(granted.screen_requests(), 0);
  EXPECT_TRUE(granted.setup_shows().empty());
}

TEST_F(HelperAppTest, NoPrompt) {
  args.no_prompt = true;
  HelperApp app(args, p, {});
  ASSERT_TRUE(app.launch());
  p.run_pending();
  EXPECT_FALSE(permissions::prompts_allowed());
  EXPECT_EQ(p.screen_requests(), 0);
  EXPECT_TRUE(p.setup_shows().empty());
}

TEST_F(HelperAppTest, CouldNotListenIsLogged) {
  // With the 18-character directory and a slash this makes 129 characters, more than a Unix socket
  // address holds (104 bytes on macOS, 108 on Linux).
  args.socket = dir.string() + "/" + std::string(110, 'x');
  HelperApp app(args, p, {});
  EXPECT_FALSE(app.launch());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[computer-use] could not listen on " + args.socket + ": pathTooLong");
  EXPECT_EQ(app.run(), 1);
}

TEST_F(HelperAppTest, StopButtonLowersTheLevel) {
  HelperApp app(args, p, {});
  ASSERT_TRUE(app.launch());
  app.state().set_cap(Level::control);
  p.hooks().stop();
  EXPECT_EQ(app.state().cap(), Level::see);
  EXPECT_TRUE(app.state().stopped());
}

TEST_F(HelperAppTest, RelaunchStartsTheSameCommandAndQuitsHalfASecondLater) {
  fs::path marker = dir / "started";
  HelperApp app(args, p, {"/bin/sh", "-c", "touch " + marker.string()});
  ASSERT_TRUE(app.launch());
  p.hooks().relaunch();
  // The command runs as a separate process, so poll for its marker for about two seconds (100
  // waits of 20 ms).
  for (int i = 0; i < 100 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(p.quit_called());
  // Quitting is still queued here; draining the queue stands in for the half-second delay.
  p.run_pending();
  EXPECT_TRUE(p.quit_called());
  EXPECT_FALSE(fs::exists(args.socket));
}

}  // namespace helper_app_test
