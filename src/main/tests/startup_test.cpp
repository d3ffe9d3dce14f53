// --server, the window title with a profile, the app's data folder and
// navigation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/policy.hpp"
#include "main/startup.hpp"

namespace startup_test {

namespace {

using namespace app;
using Args = std::vector<std::string>;

// Checks the pure decisions made around startup: which server the arguments name, how a profile
// changes the window title, where app data lives, and what happens to a URL the page wants to
// open. Tables pair an input with its expected result and print the input on failure. The tests
// that depend on environment variables set or clear them just before the call, because those
// values are process-wide and outlast a test.
TEST(ServerArg, Table) {
  const std::string s120(120, 's');
  struct Case {
    Args args;
    std::optional<std::string> want;
  };
  // A separate value after --server wins over the = form even when it comes later: "--server=a
  // --server b" gives "b". With nothing after it, the = form counts, so "--server=x --server"
  // gives "x". Of two separate values the first wins.
  const Case cases[] = {
      {{"telvar-vault", "--server", "prod"}, "prod"},
      {{"telvar-vault", "--server=prod"}, "prod"},
      {{"telvar-vault", "--server", "--server=prod"}, "prod"},
      {{"telvar-vault", "--server=a", "--server", "b"}, "b"},
      {{"telvar-vault", "--server"}, std::nullopt},
      {{"telvar-vault", "--server=x", "--server"}, "x"},
      {{"telvar-vault", "--server="}, ""},  // empty: dropped later by the length rule
      {{"telvar-vault", "--server=" + s120}, s120},
      {{"--server", "first"}, "first"},
      {{"telvar-vault", "--servers=x"}, std::nullopt},
      {{"telvar-vault", "-server", "x"}, std::nullopt},
      {{"telvar-vault", "--server", "a", "--server", "b"}, "a"},
      {{"telvar-vault", " --server=x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(server_arg(c.args), c.want) << shown;
  }
}

TEST(ProfileTitle, Table) {
  const std::string name = "Telvar Vault";
  // The profile is trimmed first, including Unicode spaces such as U+3000. Unset, blank, exactly
  // "default" or invalid UTF-8 then leaves the plain name; "Default" differs in case and so counts
  // as a profile.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Telvar Vault"},
      {"", "Telvar Vault"},
      {"   \t", "Telvar Vault"},
      {"default", "Telvar Vault"},
      {"  default \n", "Telvar Vault"},
      {"Default", "Telvar Default \u2014 Telvar Vault"},
      {"beta\n", "Telvar beta \u2014 Telvar Vault"},
      {"Work", "Telvar Work \u2014 Telvar Vault"},
      {"\u3000Work\u00a0", "Telvar Work \u2014 Telvar Vault"},
      {"a b", "Telvar a b \u2014 Telvar Vault"},
      {"bad\xff", "Telvar Vault"},
  };
  for (const auto& [profile, want] : cases) {
    EXPECT_EQ(profile_title_for(name, profile), want) << profile.value_or("<unset>");
  }
  setenv("TELVAR_PROFILE", "Work", 1);
  EXPECT_EQ(profile_title(name), "Telvar Work \u2014 Telvar Vault");
  // The variable is read again on the next call, so clearing it brings back the plain title.
  unsetenv("TELVAR_PROFILE");
  EXPECT_EQ(profile_title(name), "Telvar Vault");
}

TEST(AppSupportDir, XdgDataHomeThenHome) {
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(app_support_dir(), std::filesystem::path("/home/someone/.local/share/Telvar"));
  // A relative XDG_DATA_HOME is ignored, giving the same folder as when it is unset.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(app_support_dir(), std::filesystem::path("/home/someone/.local/share/Telvar"));
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(app_support_dir(), std::filesystem::path("/data/Telvar"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(app_support_dir(), std::nullopt);
}

TEST(Navigation, OnlyTheAppSchemeLoads) {
  const std::pair<const char*, Navigation> cases[] = {
      {"telvar://app/index.html", Navigation::load},
      {"TELVAR://app/x", Navigation::load},
      {"about:blank", Navigation::load},
      {"https://example.com/", Navigation::open_outside},
      {"http://example.com/", Navigation::open_outside},
      {"HTTPS://example.com/", Navigation::refuse},
      {"file:///etc/passwd", Navigation::refuse},
      {"javascript:alert(1)", Navigation::refuse},
      {"data:text/html,hi", Navigation::refuse},
      {"telvar-other://app/", Navigation::refuse},
      {"ftp://example.com/", Navigation::refuse},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(classify_navigation(url), want) << url;
}

}  // namespace

}  // namespace startup_test
