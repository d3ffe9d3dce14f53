// Reading sealed secrets leaves no copy of them in memory that is given back,
// whether the read succeeds or fails.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "vault_core/sealed.hpp"

// operator new and delete below are a matched malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::string_view kLongMarker = "AUKMARKER";  // inside a heap-held text
constexpr std::string_view kShortMarker = "SKMRK";     // inside a short (inline) text
std::atomic<int> g_leaked{0};
std::atomic<bool> g_watch{false};

bool holds(const void* p, std::size_t n, std::string_view marker) {
  const auto* b = static_cast<const char*>(p);
  return std::string_view(b, n).find(marker) != std::string_view::npos;
}

void check_and_free(void* p, std::size_t n) {
  if (p && g_watch.load() && (holds(p, n, kLongMarker) || holds(p, n, kShortMarker))) ++g_leaked;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { check_and_free(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t n) noexcept { check_and_free(p, n); }

using namespace vault_core;

TEST(SealedWipe, LinkSecretStorageIsWipedOnEveryPath) {
  static constexpr const char* kDocs[] = {
      // read in full, then discarded
      R"({"accountId":"a","auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","secretKey":"SKMRK"})",
      // a non-blank character after the record
      R"({"accountId":"a","auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","secretKey":"SKMRK"} })",
      // a bad member after the secrets
      R"({"auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","secretKey":"SKMRK","accountId":5})",
      // a secret given twice
      R"({"auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","auk":"AUKMARKER","secretKey":"SKMRK"})",
      // array form, cut short
      R"(["a","AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER"])",
  };
  for (const char* doc : kDocs) {
    g_leaked = 0;
    g_watch = true;
    {
      auto r = sealed::link_secret_from_json(as_bytes(doc));
      auto mapped = sealed::read_link_secret(as_bytes(doc));
      EXPECT_EQ(r.has_value(), mapped.has_value()) << doc;
    }
    g_watch = false;
    EXPECT_EQ(g_leaked.load(), 0) << doc;
  }
}

TEST(SealedWipe, KeysetSeedsAreWiped) {
  static constexpr const char* kDoc =
      R"({"v":1,"signSeed":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","kemSeed":"SKMRK","backupSeed":"x"} 1)";
  g_leaked = 0;
  g_watch = true;
  {
    auto r = sealed::keyset_from_json(as_bytes(kDoc));
    EXPECT_FALSE(r);
  }
  g_watch = false;
  EXPECT_EQ(g_leaked.load(), 0);
}
