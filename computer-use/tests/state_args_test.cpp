/*
 * Checks the permission levels, the state that caps them and the helper's command line, with no
 * window or running helper needed. The level cases pin the exact spellings and the order off, see,
 * control. The HelperState cases build on that order: set_cap answers with the old and the new
 * cap, and stop() changes what later calls can reach, so each expectation there depends on the
 * calls above it. The HelperArgs cases go from argument lists to socket names and to files found
 * beside the helper in an app bundle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "computer_use/args.hpp"
#include "computer_use/state.hpp"

namespace state_args_test {

using namespace computer_use;
namespace fs = std::filesystem;

// Parsing is exact and case-sensitive. An unknown or empty word gives nullopt rather than off, so
// a caller can tell a typing error from a real request for off.
TEST(Level, RawValuesAndRanks) {
  EXPECT_EQ(level_from("off"), Level::off);
  EXPECT_EQ(level_from("see"), Level::see);
  EXPECT_EQ(level_from("control"), Level::control);
  EXPECT_EQ(level_from("Control"), std::nullopt);
  EXPECT_EQ(level_from(""), std::nullopt);
  EXPECT_LT(rank(Level::off), rank(Level::see));
  EXPECT_LT(rank(Level::see), rank(Level::control));
  EXPECT_EQ(raw(Level::see), "see");
}

TEST(HelperState, SetCapAndStop) {
  HelperState s;
  EXPECT_EQ(s.cap(), Level::off);
  EXPECT_FALSE(s.stopped());
  // The pair holds the cap before the call and the cap in force after it. The second may be lower
  // than the level asked for, as it is below while stopped.
  EXPECT_EQ(s.set_cap(Level::control), std::make_pair(Level::off, Level::control));

  s.stop();  // control drops to see
  EXPECT_EQ(s.cap(), Level::see);
  EXPECT_TRUE(s.stopped());
  // While stopped, control is held down to see and the stop stays.
  EXPECT_EQ(s.set_cap(Level::control), std::make_pair(Level::see, Level::see));
  EXPECT_TRUE(s.stopped());
  // see clears the stop; only then does control take effect.
  EXPECT_EQ(s.set_cap(Level::see), std::make_pair(Level::see, Level::see));
  EXPECT_FALSE(s.stopped());
  EXPECT_EQ(s.set_cap(Level::control), std::make_pair(Level::see, Level::control));

  // Stop at see keeps see and sets stopped; off clears it.
  s.set_cap(Level::see);
  s.stop();
  EXPECT_EQ(s.cap(), Level::see);
  EXPECT_TRUE(s.stopped());
  EXPECT_EQ(s.set_cap(Level::off), std::make_pair(Level::see, Level::off));
  EXPECT_FALSE(s.stopped());
}

TEST(HelperState, InjectStamp) {
  HelperState s;
  // Before the first stamp the time is infinite, not zero; isinf accepts either sign.
  EXPECT_TRUE(std::isinf(s.last_inject_at()));
  s.stamp_inject();
  EXPECT_NEAR(s.last_inject_at(), monotonic_seconds(), 1.0);
}

TEST(HelperArgs, CommandLine) {
  HelperArgs d = HelperArgs::parse({"helper"});
  EXPECT_EQ(d.socket, home_dir() + "/.telvar/run/computer-use.sock");
  EXPECT_FALSE(d.no_prompt);
  // The test program does not lie inside an app bundle: no default trusted paths.
  EXPECT_FALSE(d.trusted_agent);
  EXPECT_FALSE(d.trusted_tray);

  // The second --socket replaces the first, "stray" is passed over, and --trusted-tray takes
  // "--weird" although it looks like an option.
  HelperArgs a = HelperArgs::parse({"helper", "--socket", "/tmp/a.sock", "--trusted-agent",
                                    "/x/agent", "--trusted-tray", "--weird", "--no-prompt",
                                    "stray", "--socket", "/tmp/b.sock"});
  EXPECT_EQ(a.socket, "/tmp/b.sock");  // a later option wins
  EXPECT_EQ(a.trusted_agent, "/x/agent");
  EXPECT_EQ(a.trusted_tray, "--weird");  // the next argument, verbatim
  EXPECT_TRUE(a.no_prompt);

  // An option at the end with no value keeps its default instead of failing.
  HelperArgs last = HelperArgs::parse({"helper", "--socket"});
  EXPECT_EQ(last.socket, d.socket);
  // Here --no-prompt is used up as the socket path, so the flag itself stays unset.
  HelperArgs eaten = HelperArgs::parse({"helper", "--socket", "--no-prompt"});
  EXPECT_EQ(eaten.socket, "--no-prompt");
  EXPECT_FALSE(eaten.no_prompt);
}

TEST(HelperArgs, SocketNameFromBundleIdentifier) {
  EXPECT_EQ(HelperArgs::socket_name(std::nullopt), "computer-use.sock");
  EXPECT_EQ(HelperArgs::socket_name("com.telvar.computer-use."), "computer-use.sock");
  EXPECT_EQ(HelperArgs::socket_name("com.telvar.computer-use"), "computer-use.sock");
  EXPECT_EQ(HelperArgs::socket_name("com.other.app"), "computer-use.sock");
  // What follows the known prefix and its dot goes into the name, cut to four characters:
  // "staging" gives "stag", while "dev" and "qa" stay whole.
  EXPECT_EQ(HelperArgs::socket_name("com.telvar.computer-use.dev"), "computer-use-dev.sock");
  EXPECT_EQ(HelperArgs::socket_name("com.telvar.computer-use.staging"),
            "computer-use-stag.sock");
  EXPECT_EQ(HelperArgs::socket_name("com.telvar.computer-use.qa"), "computer-use-qa.sock");
}

TEST(HelperArgs, EnclosingAppFiles) {
  // The process id keeps parallel runs apart.
  fs::path root = fs::temp_directory_path() / ("cu-bundle-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path helper = root / "Telvar.app/Contents/Resources/TelvarComputerUse.app";
  fs::create_directories(helper);
  fs::create_directories(root / "Telvar.app/Contents/MacOS");
  std::ofstream(root / "Telvar.app/Contents/MacOS/TelvarTray") << "x";

  EXPECT_EQ(HelperArgs::enclosing_app_file(helper.string(), "Contents/MacOS/TelvarTray"),
            (root / "Telvar.app/Contents/MacOS/TelvarTray").string());
  // Missing sibling, or a helper outside Contents/Resources of an .app: none.
  EXPECT_FALSE(HelperArgs::enclosing_app_file(helper.string(),
                                              "Contents/Resources/agent/telvar-agent"));
  fs::create_directories(root / "Plain/Contents/Resources/H");
  EXPECT_FALSE(HelperArgs::enclosing_app_file((root / "Plain/Contents/Resources/H").string(),
                                              "Contents/MacOS/TelvarTray"));
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this clean-up.
  fs::remove_all(root);
}

}  // namespace state_args_test
