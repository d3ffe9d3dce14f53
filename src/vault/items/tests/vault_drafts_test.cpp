// Drafts: sealed per account, device and key, listed in key order, expired
// after exactly seven days, and the file removed with the last draft.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vault/state/data_dirs.hpp"
#include "vault/items/drafts.hpp"
#include "vault_fixture.hpp"

namespace vault_drafts_test {

namespace {

using namespace vault;
namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json keys_of(const Json& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r["key"]);
  return out;
}

class DraftsTest : public ::testing::Test {
 protected:
  fs::path file() const { return *state::device_dir() / "drafts.json"; }
  // Declared before the vault, so it is constructed first and destroyed last.
  test_support::TempHome home;
  state::UnlockedVault v = test_support::make_vault();
};

TEST_F(DraftsTest, PutListReplaceAndDiscard) {
  const auto now = state::now_ms();
  // The two keys go in against key order, so the listing below cannot pass by keeping the order of
  // insertion.
  ASSERT_TRUE(items::put_draft(v, "item/b:1", R"({"title":"B"})", now));
  ASSERT_TRUE(items::put_draft(v, "item/a_2", R"({"title":"A"})", now));
  // A second put under the same key must replace both the time and the data, hence the time one
  // millisecond later.
  ASSERT_TRUE(items::put_draft(v, "item/b:1", R"({"title":"B2"})", now + 1));
  auto listed = items::list_drafts(v);
  EXPECT_EQ(listed["keepDays"], 7);
  EXPECT_EQ(listed["drafts"], (Json{{{"key", "item/a_2"}, {"at", now}, {"data", {{"title", "A"}}}},
                                    {{"key", "item/b:1"}, {"at", now + 1}, {"data", {{"title", "B2"}}}}}));
  // The text is sealed on disk (base64 never holds a quote).
  EXPECT_EQ(read_text(file()).find("\"title\""), std::string::npos);
  // Pins the start of the stored text: the version comes first, then the drafts with the smaller
  // key leading.
  EXPECT_TRUE(read_text(file()).starts_with(R"({"v":1,"drafts":{"item/a_2":{"at":)"));

  ASSERT_TRUE(items::discard_draft("item/a_2"));
  EXPECT_EQ(keys_of(items::list_drafts(v)["drafts"]), Json::array({"item/b:1"}));
  ASSERT_TRUE(items::discard_draft("item/b:1"));
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(items::discard_draft("item/b:1"));  // not there: nothing written
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DraftsTest, KeysAndSizesThatCannotBeKept) {
  // 200 characters is the longest key accepted. The refused ones are empty, one character too
  // long, or hold a space, a non-ASCII letter or a dot.
  const std::string ok_key(200, 'k');
  for (const std::string& key : {std::string(), std::string(201, 'k'), std::string("a b"), std::string("caf\xc3\xa9"),
                                std::string("x.y")}) {
    EXPECT_EQ(items::put_draft(v, key, "{}", 1), std::unexpected(std::string("That draft cannot be kept."))) << key;
  }
  EXPECT_TRUE(items::put_draft(v, ok_key, "{}", 1));
  // A run of spaces is not a JSON object, yet it is accepted: put_draft limits the size here and
  // does not ask for readable JSON.
  EXPECT_TRUE(items::put_draft(v, "big", std::string(items::kDraftMaxBytes, ' '), 1));
  EXPECT_EQ(items::put_draft(v, "bigger", std::string(items::kDraftMaxBytes + 1, ' '), 1),
            std::unexpected(std::string("That draft cannot be kept.")));
}

TEST_F(DraftsTest, ExpiryKeepsExactlySevenDays) {
  const std::uint64_t now = 1'800'000'000'000;
  ASSERT_TRUE(items::put_draft(v, "edge", R"({"n":1})", now - records::kDraftMaxAgeMs));
  // One millisecond older than the limit, while "edge" sits exactly on it. This put also runs at a
  // time before that of "edge", which must survive it.
  ASSERT_TRUE(items::put_draft(v, "old", R"({"n":2})", now - records::kDraftMaxAgeMs - 1));
  auto loaded = items::load_drafts_at(now);
  ASSERT_EQ(loaded.drafts.size(), 1u);
  EXPECT_TRUE(loaded.drafts.contains("edge"));
  // The next put rewrites the file without the expired draft.
  ASSERT_TRUE(items::put_draft(v, "new", "{}", now));
  EXPECT_EQ(read_text(file()).find("\"old\""), std::string::npos);
  EXPECT_NE(read_text(file()).find("\"edge\""), std::string::npos);
}

TEST_F(DraftsTest, DraftsThatDoNotOpenAreLeftOut) {
  const auto now = state::now_ms();
  ASSERT_TRUE(items::put_draft(v, "mine", R"({"ok":true})", now));
  ASSERT_TRUE(items::put_draft(v, "not-json", "{half", now));  // kept, never listed
  // Same account and unlock key on another device: its drafts do not open here.
  auto other = test_support::make_vault("local", "acct-1", "de-2");
  // The keys are equal, so it is not a different key that keeps the two devices' drafts apart
  // below.
  ASSERT_EQ(items::drafts_key(other), items::drafts_key(v));
  ASSERT_TRUE(items::put_draft(other, "theirs", "{}", now));
  auto file_now = items::load_drafts_at(now);
  // "mine", "not-json" and "theirs" share one file, and loading counts them without opening any.
  EXPECT_EQ(file_now.drafts.size(), 3u);
  // A sealed value one byte short of nonce and tag.
  file_now.drafts["short"] = records::SealedDraft{.at = now, .sealed = vault_core::Bytes(39, 1)};
  // Written with save_drafts because put_draft would seal the value properly and never produce one
  // this short.
  ASSERT_TRUE(items::save_drafts(file_now));
  // Both vaults read the same four drafts, and each lists just the one it can open and parse.
  EXPECT_EQ(keys_of(items::list_drafts(v)["drafts"]), Json::array({"mine"}));
  EXPECT_EQ(keys_of(items::list_drafts(other)["drafts"]), Json::array({"theirs"}));
}

TEST_F(DraftsTest, DamagedFileReadsAsNoDrafts) {
  // An output stream does not create missing directories, so the folder has to exist before the
  // damaged file is written.
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "{\"v\":1,\"drafts\":";
  // Version 0 tells an unreadable file from a stored one, which carries version 1.
  EXPECT_EQ(items::load_drafts().v, 0u);
  EXPECT_TRUE(items::load_drafts().drafts.empty());
  ASSERT_TRUE(items::put_draft(v, "a", "{}", state::now_ms()));
  EXPECT_EQ(items::load_drafts().drafts.size(), 1u);
}

}  // namespace

}  // namespace vault_drafts_test
