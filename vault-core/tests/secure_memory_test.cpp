// Where secret buffers live, read back from the kernel's own account of this
// process's mappings (/proc/self/smaps): out of core dumps, locked while the
// lock limit allows, account keys in memfd_secret pages where there are any.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vault_core/secure.hpp"

namespace secure_memory_test {

namespace {

using vault_core::SecretBytes;
using vault_core::SecretPages;
using vault_core::SecureBytes;
using vault_core::SecureString;

struct Mapping {
  bool found = false;
  std::string name;
  std::string flags;  // VmFlags, two letters each
};

// Each smaps entry is a header line with the address range, then attribute lines that end in
// VmFlags. The scan remembers whether the last header covered the address and returns at that
// entry's VmFlags. An address in no mapping gives found == false and empty strings.
Mapping mapping_of(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  Mapping m;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // Attribute lines such as "Rss:  4 kB" have their first colon before the first space. In a
    // header it comes later, in the device number. That keeps an attribute whose name begins with
    // hex digits from passing as a range.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= lo && at < hi;
      if (inside) {
        m.found = true;
        std::string perms, offset, dev, inode;
        head >> perms >> offset >> dev >> inode;
        std::getline(head >> std::ws, m.name);
      }
    } else if (inside && line.starts_with("VmFlags:")) {
      m.flags = line.substr(8);
      return m;
    }
  }
  return m;
}

// Padding both sides with spaces makes a flag match as a whole word, also at either end of the
// list.
bool has_flag(const Mapping& m, const std::string& flag) { return (" " + m.flags + " ").find(" " + flag + " ") != std::string::npos; }

bool kernel_has_secret_memory() {
#ifdef SYS_memfd_secret
  const long fd = syscall(SYS_memfd_secret, 0);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
#else
  return false;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// A failed query counts as a limit of 0, which turns the lock check off instead of failing the
// test.
std::size_t lock_limit() {
  rlimit limit{};
  return getrlimit(RLIMIT_MEMLOCK, &limit) == 0 ? limit.rlim_cur : 0;
}

}  // namespace

TEST(SecureMemoryTest, SecretsAreLeftOutOfDumpsAndLocked) {
  SecureBytes small(32, 0x5a);
  SecureString text("a saved login's password, long enough to leave the inline buffer");
  SecureBytes large(300 * 1024, 0xa5);  // a mapping of its own
  for (const void* p : {static_cast<const void*>(small.data()), static_cast<const void*>(text.data()),
                        static_cast<const void*>(large.data())}) {
    const Mapping m = mapping_of(p);
    ASSERT_TRUE(m.found);
    // The kernel writes "dd" for memory left out of core dumps and "lo" for locked memory.
    EXPECT_TRUE(has_flag(m, "dd")) << m.name << ": " << m.flags;
    // Half the lock limit goes to these pages, when it holds them (the
    // address sanitizer makes mlock do nothing).
    if (!kSanitized && lock_limit() / 2 >= 2 * 1024 * 1024) {
      EXPECT_TRUE(has_flag(m, "lo")) << m.name << ": " << m.flags;
    }
  }
}

TEST(SecureMemoryTest, AccountKeysLiveInSecretPagesWhereTheKernelHasThem) {
  const SecretBytes key(32, 0x11);
  const Mapping m = mapping_of(key.data());
  ASSERT_TRUE(m.found);
  if (kernel_has_secret_memory()) {
    EXPECT_NE(m.name.find("secretmem"), std::string::npos) << m.name;
  } else {
    EXPECT_TRUE(has_flag(m, "dd")) << m.name << ": " << m.flags;
  }
  // An ordinary secret does not take the keys' pages.
  const SecureBytes other(32, 0x22);
  EXPECT_EQ(mapping_of(other.data()).name.find("secretmem"), std::string::npos);
}

TEST(SecureMemoryTest, ABlockHandedBackIsWipedBeforeItIsHandedOutAgain) {
  for (const auto pages : {SecretPages::Locked, SecretPages::KeysOnly}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{24}, std::size_t{4000}, std::size_t{65536}}) {
      void* first = vault_core::secure_memory::allocate(size, pages);
      std::memset(first, 0x77, size);
      vault_core::secure_memory::deallocate(first, size, pages);
      // The freed block of that size is the next one handed out.
      auto* again = static_cast<std::uint8_t*>(vault_core::secure_memory::allocate(size, pages));
      EXPECT_EQ(again, first) << size;
      std::size_t left = 0;
      // The first pointer's width of the block is left out of the count, so for size 1 the loop
      // does not run and just the reuse of the address is tested.
      for (std::size_t i = sizeof(void*); i < size; ++i) left += again[i] == 0x77;
      EXPECT_EQ(left, 0u) << size;
      vault_core::secure_memory::deallocate(again, size, pages);
    }
  }
}

TEST(SecureMemoryTest, ThreadsAtOnceKeepTheirOwnBuffers) {
  std::vector<std::thread> threads;
  std::vector<int> broken(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &broken] {
      for (int round = 0; round < 2000; ++round) {
        // Sizes run from 16 to 4096 bytes (16 << 0 to 16 << 8), so the threads keep taking and
        // returning blocks of nine sizes at once.
        const std::size_t size = 16u << (round % 9);
        SecureBytes mine(size, static_cast<std::uint8_t>(t));
        SecretBytes key(32, static_cast<std::uint8_t>(t + 100));
        // A thread writes its own element of broken, so the counts need no lock. The main thread
        // reads them after the joins. Key bytes are t + 100, at most 107, so they differ from
        // every thread's ordinary fill of 0 to 7.
        for (auto b : mine) broken[t] += b != t;
        for (auto b : key) broken[t] += b != t + 100;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken, std::vector<int>(8, 0));
}

}  // namespace secure_memory_test
