// Data folders and the atomic file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vault/state/data_dirs.hpp"
#include "vault_fixture.hpp"

namespace vault_data_dirs_test {

namespace {

using namespace vault;
namespace fs = std::filesystem;

// Reads the bytes unchanged, since binary mode turns off newline translation. A file that cannot
// be opened gives an empty string, so a check for empty content needs a separate check that the
// file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode bits without the file type. lstat describes a link itself rather than its target, and
// the zeroed struct makes a failed call answer 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DataDirsTest : public ::testing::Test {
 protected:
  // Must stay declared before home_, which binds to what home.dir() returns; members are
  // initialised in declaration order.
  test_support::TempHome home;
  const fs::path& home_ = home.dir();
};

TEST_F(DataDirsTest, FoldersUnderTheDataHome) {
  EXPECT_EQ(state::app_support_dir(), home_ / ".local/share/Telvar");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG_DATA_HOME is ignored, and the default below the home folder is used again.
  EXPECT_EQ(state::app_support_dir(), home_ / ".local/share/Telvar");
  ::setenv("XDG_DATA_HOME", (home_ / "xdg").c_str(), 1);
  EXPECT_EQ(state::app_support_dir(), home_ / "xdg/Telvar");
  EXPECT_FALSE(fs::exists(home_ / "xdg"));  // creates nothing

  // Unlike app_support_dir, this call creates the folders it names.
  auto dev = state::device_dir();
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(*dev, home_ / "xdg/Telvar/vault/mac");
  EXPECT_EQ(mode_of(*dev), 0700u);
  EXPECT_EQ(mode_of(home_ / "xdg/Telvar/vault"), 0700u);

  // An existing folder is reset to 0700; its parents keep their modes.
  ::chmod(dev->c_str(), 0755);
  ::chmod((home_ / "xdg/Telvar").c_str(), 0755);
  ASSERT_TRUE(state::device_dir());
  EXPECT_EQ(mode_of(*dev), 0700u);
  EXPECT_EQ(mode_of(home_ / "xdg/Telvar"), 0755u);
}

TEST_F(DataDirsTest, NoHomeNoFolder) {
  ::unsetenv("HOME");
  EXPECT_EQ(state::vault_data_dir().error(), "Could not find this computer's application data folder.");
  EXPECT_EQ(state::device_dir().error(), "Could not find this computer's application data folder.");
}

TEST_F(DataDirsTest, TemporaryNames) {
  // The last extension gives way to .tmp. A name whose only dot comes first has no extension, so
  // .tmp is added to it, as it is to a plain name; for device.json.bak-17 only .bak-17 is
  // replaced.
  EXPECT_EQ(state::temp_sibling("/d/device.json"), "/d/device.tmp");
  EXPECT_EQ(state::temp_sibling("/d/backup.json"), "/d/backup.tmp");
  EXPECT_EQ(state::temp_sibling("/d/.moved-from-server-folders"), "/d/.moved-from-server-folders.tmp");
  EXPECT_EQ(state::temp_sibling("/d/device.json.bak-17"), "/d/device.json.tmp");
  EXPECT_EQ(state::temp_sibling("/d/plain"), "/d/plain.tmp");
}

TEST_F(DataDirsTest, WritesWholeWithMode0600WhateverTheUmask) {
  const fs::path target = home_ / "device.json";
  // With umask 0 a file keeps all the bits it asks for, and with 0777 it loses them all, so 0600
  // in both cases shows that the mode does not come from the umask. The umask belongs to the whole
  // process, so it is put back before the assertions, which may leave the test early.
  mode_t old = ::umask(0);
  auto w = state::write_file_atomic(target, "one");
  ::umask(0777);
  auto w2 = state::write_file_atomic(home_ / "backup.json", "two");
  ::umask(old);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w2) << w2.error();
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(home_ / "backup.json"), 0600u);
  EXPECT_FALSE(fs::exists(home_ / "device.tmp"));

  // A stale temporary file is replaced.
  { std::ofstream(home_ / "device.tmp") << "stale"; }
  ASSERT_TRUE(state::write_file_atomic(target, "three"));
  EXPECT_EQ(slurp(target), "three");

  // Empty content still makes a file; such a marker counts by existing.
  ASSERT_TRUE(state::write_file_atomic(home_ / ".moved-from-server-folders", ""));
  EXPECT_TRUE(fs::exists(home_ / ".moved-from-server-folders"));
}

TEST_F(DataDirsTest, APlantedLinkIsNotFollowed) {
  const fs::path target = home_ / "device.json";
  ASSERT_TRUE(state::write_file_atomic(target, "old"));
  const fs::path victim = home_ / "victim";
  { std::ofstream(victim) << "keep"; }
  // The link sits at the very path the writer uses for its temporary file. The write must stop
  // there, leaving both the link's target and the old device.json as they were.
  fs::create_symlink(victim, home_ / "device.tmp");
  auto w = state::write_file_atomic(target, "new");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Could not write " + (home_ / "device.tmp").string() + ": File exists");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "old");
}

TEST_F(DataDirsTest, AFailedRenameKeepsTheOldFileWhole) {
  // A folder in the target's place cannot be replaced by a file.
  const fs::path target = home_ / "drafts.json";
  fs::create_directory(target);
  { std::ofstream(target / "inside") << "x"; }
  // Writing the temporary file succeeds and the step into place fails, so the error names the
  // target and the new content can still be read from drafts.tmp.
  auto w = state::write_file_atomic(target, "new");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Could not save " + target.string() + ": ")) << w.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(slurp(home_ / "drafts.tmp"), "new");  // left behind

  // A folder that cannot be written: the write fails at the temporary file,
  // the old target stays.
  const fs::path ro = home_ / "ro";
  fs::create_directory(ro);
  ASSERT_TRUE(state::write_file_atomic(ro / "device.json", "old"));
  ::chmod(ro.c_str(), 0500);
  auto w2 = state::write_file_atomic(ro / "device.json", "new");
  ::chmod(ro.c_str(), 0700);
  // Root is not held back by permission bits, so for root the second write may succeed; the last
  // check accepts either outcome.
  if (::geteuid() != 0) {
    ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error(), "Could not write " + (ro / "device.tmp").string() + ": Permission denied");
  }
  EXPECT_EQ(slurp(ro / "device.json"), w2 ? "new" : "old");
}

}  // namespace

}  // namespace vault_data_dirs_test
