// device.json in the device folder: load, save, side copies and the one-time
// move from the older per-server folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vault/state/data_dirs.hpp"
#include "vault/state/device_store.hpp"
#include "vault/state/log.hpp"
#include "vault/state/state.hpp"
#include "vault/sync/servers.hpp"
#include "vault_fixture.hpp"

namespace vault_device_store_test {

namespace {

using namespace vault;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so comparing with expected content also fails when
// the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string fixture(const std::string& name) {
  return slurp(fs::path(VAULT_SOURCE_DIR) / "src/tests/fixtures" / name);
}

// The temporary stream closes at the end of the statement, so the text is written before age sets
// the file time.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void age(const fs::path& p, std::chrono::hours back) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - back);
}

// Gives each test its own home folder and a fresh vault state, which is shared by the whole
// process and also holds the selected server. Log lines are collected in logs_ so tests can
// compare them; the old sink is put back before the fixture goes, because the lambda points to it.
class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::reset_vault_state_for_tests();
    old_sink_ = state::set_log_sink([this](std::string_view l) { logs_.emplace_back(l); });
  }
  void TearDown() override {
    state::set_log_sink(std::move(old_sink_));
    state::reset_vault_state_for_tests();
  }
  // An older server folder whose device file is the minimal fixture, with
  // homeServer removed or set as given.
  void older(const std::string& name, std::chrono::hours back, std::optional<std::string> home = std::nullopt) {
    auto f = records::device_file_from_json(std::string_view(fixture("device_minimal.json")));
    ASSERT_TRUE(f);
    f->homeServer = home;
    // The id carries the folder name, so a test can tell from the loaded file which folder was
    // moved.
    f->deviceId = "dev-" + name;
    put(data_ / name / "device.json", records::write_device_file_json(*f));
    // Must follow the write, which would set the file time to now again.
    age(data_ / name / "device.json", back);
  }

  // Declared first because home_, data_ and mac_ are initialised from it in the order they stand
  // here.
  test_support::TempHome temp_home;
  const fs::path& home_ = temp_home.dir();
  const fs::path data_ = home_ / ".local/share/Telvar/vault";
  const fs::path mac_ = data_ / "mac";
  std::vector<std::string> logs_;
  state::LogSink old_sink_;
};

TEST_F(DeviceStoreTest, SavesThePrettyFormAndLoadsIt) {
  auto f = records::device_file_from_json(std::string_view(fixture("device_full.json")));
  ASSERT_TRUE(f);
  ASSERT_TRUE(state::save_device_file(*f));
  // Compared byte for byte, so the fixture has to be kept in exactly the form the writer produces,
  // including indents and key order.
  EXPECT_EQ(slurp(mac_ / "device.json"), fixture("device_full.json"));
  struct stat st{};
  ::stat((mac_ / "device.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = state::load_device_file();
  // Two checks: the outer one for a load without error, the inner one for a device file being
  // present.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *f);

  // Touch ID off and no vault records: no "touchId", no "metas", but "counters".
  records::DeviceFile plain = **loaded;
  plain.touchId.reset();
  plain.metas.clear();
  plain.counters.clear();
  ASSERT_TRUE(state::save_device_file(plain));
  std::string text = slurp(mac_ / "device.json");
  EXPECT_EQ(text.find("\"touchId\""), std::string::npos);
  EXPECT_EQ(text.find("\"metas\""), std::string::npos);
  EXPECT_NE(text.find("\"counters\": {}"), std::string::npos);
}

TEST_F(DeviceStoreTest, DamagedFileNamesItsPathAndNeverMoves) {
  // A folder that could be moved is there on purpose: the damaged file must give an error and not
  // be replaced from s1. The absent marker shows that no move was tried.
  older("s1", std::chrono::hours(1));
  put(mac_ / "device.json", "{\"v\": 1,");
  auto r = state::load_device_file();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((mac_ / "device.json").string() + " is damaged: ")) << r.error();
  EXPECT_FALSE(fs::exists(mac_ / ".moved-from-server-folders"));
}

TEST_F(DeviceStoreTest, NothingToMove) {
  auto r = state::load_device_file();
  ASSERT_TRUE(r);
  // No device file is an empty result and not an error.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::is_regular_file(mac_ / ".moved-from-server-folders"));
  EXPECT_EQ(fs::file_size(mac_ / ".moved-from-server-folders"), 0u);
  // Folders added later are never moved: the marker says the move was tried.
  older("late", std::chrono::hours(1));
  r = state::load_device_file();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(DeviceStoreTest, MovesTheNewestOlderFolder) {
  older("a", std::chrono::hours(24));
  older("b", std::chrono::hours(1));
  put(data_ / "b" / "drafts.json", "drafts of b");
  put(data_ / "b" / "backup.json", "backup of b");
  // This file is already in the target folder and must survive the move, while backup.json, which
  // is missing there, is brought over from b.
  put(mac_ / "drafts.json", "drafts already here");
  // Without a device.json this folder is no candidate, so the log below speaks of 2 servers and
  // not 3.
  put(data_ / "nodevice" / "drafts.json", "x");
  older("mac-not-a-candidate", std::chrono::hours(0));
  fs::remove_all(data_ / "mac-not-a-candidate");
  auto r = state::load_device_file();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->deviceId, "dev-b");
  // The older file had no home server, so the folder name becomes it.
  EXPECT_EQ((*r)->homeServer, "b");
  EXPECT_EQ(slurp(mac_ / "drafts.json"), "drafts already here");
  EXPECT_EQ(slurp(mac_ / "backup.json"), "backup of b");
  EXPECT_TRUE(fs::exists(data_ / "a" / "device.json"));  // older folders stay
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0],
            "[vault] this Mac had Telvar Vault set up for 2 servers; the one for b is now this Mac's account, the "
            "others are kept on disk");
  EXPECT_EQ(logs_[1], "[vault] moved this Mac's device file for server b to " + (mac_ / "device.json").string());
}

TEST_F(DeviceStoreTest, TheSelectedServerWinsAndAHomeServerIsKept) {
  older("a", std::chrono::hours(24), "https://home.test");
  older("b", std::chrono::hours(1));
  // By time alone b would win, at 1 hour against 24; the selected server takes precedence.
  sync::set_server_override("a");
  auto r = state::load_device_file();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->deviceId, "dev-a");
  // A home server already in the file is kept and not replaced by the folder name "a".
  EXPECT_EQ((*r)->homeServer, "https://home.test");
  // The moved file is pretty JSON (two-space indent).
  EXPECT_TRUE(slurp(mac_ / "device.json").starts_with("{\n  \""));
}

TEST_F(DeviceStoreTest, EqualTimesTakeTheOneListedLast) {
  older("a", std::chrono::hours(2));
  older("b", std::chrono::hours(2));
  // Each call of age reads the clock anew, so the two times would differ slightly; copying one
  // makes them truly equal.
  auto t = fs::last_write_time(data_ / "a" / "device.json");
  fs::last_write_time(data_ / "b" / "device.json", t);
  std::string last;
  // The order of a directory listing is unspecified, so the expected winner is found by walking
  // the folder here instead of being fixed as a or b.
  for (const auto& e : fs::directory_iterator(data_)) {
    std::string n = e.path().filename().string();
    if (n == "a" || n == "b") last = n;
  }
  auto r = state::load_device_file();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->homeServer, last);
}

TEST_F(DeviceStoreTest, ADamagedOlderFileFailsOnceWithTheMarkerFirst) {
  put(data_ / "s" / "device.json", "not json");
  auto r = state::load_device_file();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The older device file is damaged: ")) << r.error();
  EXPECT_TRUE(fs::exists(mac_ / ".moved-from-server-folders"));
  // The first try left the marker although it failed, so the second load does not look at the
  // older folder again and finds no device file.
  r = state::load_device_file();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(DeviceStoreTest, SideCopies) {
  auto none = state::copy_device_file_aside();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Could not back up " + (mac_ / "device.json").string() + ": "));
  put(mac_ / "device.json", fixture("device_minimal.json"));
  // Taken before the copy, as a lower bound for the time in the copy's name.
  std::uint64_t before = state::now_ms();
  ASSERT_TRUE(state::copy_device_file_aside());
  int copies = 0;
  for (const auto& e : fs::directory_iterator(mac_)) {
    std::string n = e.path().filename().string();
    if (!n.starts_with("device.json.bak-")) continue;
    ++copies;
    // "device.json.bak-" is 16 characters long, so the rest of the name is the time in
    // milliseconds.
    EXPECT_GE(std::stoull(n.substr(16)), before);
    EXPECT_EQ(slurp(e.path()), fixture("device_minimal.json"));
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The count also guards the loop above, whose checks would not run at all without a copy.
  EXPECT_EQ(copies, 1);
}

}  // namespace

}  // namespace vault_device_store_test
