// Secret arguments leave no copy in memory given back to the allocator:
// neither the argument text, nor the parsed payload, nor the decoded value.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "main/dispatch.hpp"

// operator new and delete below are a matched malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::string_view kMarker = "PWMARKER";
std::atomic<int> g_leaked{0};
std::atomic<bool> g_watch{false};

void check_and_free(void* p, std::size_t n) {
  if (p && g_watch.load() && std::string_view(static_cast<const char*>(p), n).find(kMarker) != std::string_view::npos) {
    ++g_leaked;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { check_and_free(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t) noexcept { check_and_free(p, p ? malloc_usable_size(p) : 0); }

namespace {

TEST(DispatchWipe, SecretArgumentsAreWipedOnEveryPath) {
  const std::string long_secret = "PWMARKER-correct-horse-battery-staple-PWMARKER-0123456789";
  struct Case {
    const char* command;
    std::string payload;
  };
  const Case cases[] = {
      {"vault_join", R"({"password":")" + long_secret + R"(","secretKey":")" + long_secret + R"("})"},
      {"vault_unlock", R"({"secretKey":")" + long_secret + R"(","password":")" + long_secret + R"("})"},
      // the second argument fails after the first was decoded
      {"vault_unlock", R"({"password":")" + long_secret + R"(","secretKey":7})"},
      {"vault_restore", R"({"data":")" + long_secret + R"(","passphrase":")" + long_secret + R"("})"},
      {"vault_import_csv", R"({"text":"name,password\n)" + long_secret + R"("})"},
      {"vault_backup_now", R"({"passphrase":")" + long_secret + R"(","other":[")" + long_secret + R"("]})"},
      // not JSON: a bytes payload
      {"vault_unlock", "password=" + long_secret},
      // unknown command
      {"vault_unlock_all", R"({"password":")" + long_secret + R"("})"},
  };
  for (const auto& c : cases) {
    std::string payload = c.payload;
    g_leaked = 0;
    g_watch = true;
    auto [ok, text] = app::invoke(c.command, std::move(payload));
    g_watch = false;
    EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
    EXPECT_EQ(g_leaked.load(), 0) << c.command << " " << c.payload;
  }
}

}  // namespace
