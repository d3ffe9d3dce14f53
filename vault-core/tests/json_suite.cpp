// Accept/reject corpus: every y_ case must read, every n_ case must fail.
// The cases folder is the first argument (written by the fetch fixture).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vault_core/json.hpp"

namespace {
std::filesystem::path g_dir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonSuite, AcceptsYesAndRejectsNoCases) {
  ASSERT_TRUE(std::filesystem::is_directory(g_dir)) << g_dir;
  int yes = 0, no = 0;
  for (const auto& e : std::filesystem::directory_iterator(g_dir)) {
    const std::string name = e.path().filename().string();
    const std::string text = slurp(e.path());
    const auto r = vault_core::json::parse(text);
    if (name.starts_with("y_")) {
      ++yes;
      EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    } else if (name.starts_with("n_")) {
      ++no;
      EXPECT_FALSE(r.has_value()) << name << " was accepted";
    }
  }
  EXPECT_GT(yes, 90);
  EXPECT_GT(no, 180);
}
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_dir = argv[1];
  return RUN_ALL_TESTS();
}
