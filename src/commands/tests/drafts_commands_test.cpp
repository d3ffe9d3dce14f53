// Draft commands through the dispatcher: sealed on this computer, listed back
// when their content reads as JSON, replaced, discarded; a damaged draft is
// left out alone.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/vault_fixture.hpp"
#include "unlocked_app.hpp"
#include "vault/state/data_dirs.hpp"
#include "vault_core/json.hpp"

namespace drafts_commands_test {

namespace {

class DraftCommands : public test_support::UnlockedApp {
 protected:
  test_support::TempHome home;
  static Result fails(std::string text) { return {false, std::move(text)}; }
  static std::string put(const std::string& key, const std::string& data) {
    vault::Json args{{"key", key}, {"data", data}};
    auto [ok, text] = app::invoke("vault_draft_put", args.dump());
    return ok ? text : "error: " + text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static vault::Json list() {
    auto [ok, text] = app::invoke("vault_drafts", "null");
    EXPECT_TRUE(ok) << text;
    return vault::Json::parse(text);
  }
};

TEST_F(DraftCommands, LockedVaultRefusesEveryDraftCommand) {
  EXPECT_EQ(app::invoke("vault_drafts", "null"), fails("The vault is locked."));
  EXPECT_EQ(app::invoke("vault_draft_put", R"({"key":"k","data":"{}"})"), fails("The vault is locked."));
  EXPECT_EQ(app::invoke("vault_draft_discard", R"({"key":"k"})"), fails("The vault is locked."));
}

TEST_F(DraftCommands, PutListReplaceAndDiscard) {
  install(fresh({{"a1", "Personal"}}));
  EXPECT_EQ(list(), (vault::Json{{"drafts", vault::Json::array()}, {"keepDays", 7}}));

  EXPECT_EQ(put("item/a1:new_1", R"({"title":"Bank"})"), "null");
  EXPECT_EQ(put("item/a1:new_1", R"({"title":"Bank 2"})"), "null");  // replaced
  EXPECT_EQ(put("b", "not json"), "null");                            // kept, never listed
  auto rows = list();
  ASSERT_EQ(rows["drafts"].size(), 1u);
  EXPECT_EQ(rows["drafts"][0]["key"], "item/a1:new_1");
  EXPECT_EQ(rows["drafts"][0]["data"], (vault::Json{{"title", "Bank 2"}}));
  EXPECT_GT(rows["drafts"][0]["at"].get<std::uint64_t>(), 0u);

  // Keys and sizes at their limits.
  const std::string cannot = "error: That draft cannot be kept.";
  EXPECT_EQ(put(std::string(200, 'k'), "{}"), "null");
  for (const std::string& key : {std::string(201, 'k'), std::string(), std::string("a b"), std::string("a.b")}) {
    EXPECT_EQ(put(key, "{}"), cannot) << key;
  }
  const std::string big = "\"" + std::string(524'286, 'x') + "\"";
  EXPECT_EQ(put("big", big), "null");
  EXPECT_EQ(put("big", big + " "), cannot);

  // A discard of a key without a draft answers null; the last discard removes the file.
  EXPECT_EQ(app::invoke("vault_draft_discard", R"({"key":"none"})"), Result(true, "null"));
  for (const char* key : {"item/a1:new_1", "b", "big"}) {
    EXPECT_EQ(app::invoke("vault_draft_discard", vault::Json{{"key", key}}.dump()), Result(true, "null")) << key;
  }
  EXPECT_EQ(app::invoke("vault_draft_discard", vault::Json{{"key", std::string(200, 'k')}}.dump()),
            Result(true, "null"));
  auto dir = vault::state::device_dir();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(std::filesystem::exists(*dir / "drafts.json"));
  EXPECT_EQ(list()["drafts"].size(), 0u);
}


TEST_F(DraftCommands, ADamagedDraftLeavesTheOthers) {
  install(fresh({{"a1", "Personal"}}));
  EXPECT_EQ(put("item/a1:one", R"({"title":"Bank"})"), "null");
  auto dir = vault::state::device_dir();
  ASSERT_TRUE(dir);
  const auto path = *dir / "drafts.json";
  // A second draft whose "sealed" is not base64, put beside the good one.
  auto file = vault::Json::parse(read(path));
  file["drafts"]["item/a1:bad"] = {{"at", file["drafts"]["item/a1:one"]["at"]}, {"sealed", "not base64!"}};
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file.dump();

  auto rows = list()["drafts"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["key"], "item/a1:one");
  EXPECT_EQ(put("item/a1:two", R"({"title":"Mail"})"), "null");
  rows = list()["drafts"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["data"], (vault::Json{{"title", "Bank"}}));
  EXPECT_EQ(rows[1]["data"], (vault::Json{{"title", "Mail"}}));
  // The damaged one is gone from the file once it is written again.
  EXPECT_FALSE(vault::Json::parse(read(path))["drafts"].contains("item/a1:bad"));
}

}  // namespace

}  // namespace drafts_commands_test
