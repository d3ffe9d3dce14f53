#include "vault_core/secure.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <bit>
#include <mutex>
#include <new>

// gcc names the address sanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define VAULT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAULT_ASAN 1
#endif
#endif

#if defined(VAULT_ASAN)
#include <sanitizer/asan_interface.h>
#define VAULT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VAULT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VAULT_POISON(p, n) ((void)(p), (void)(n))
#define VAULT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vault_core {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

namespace secure_memory {

namespace {

// Blocks of 16 bytes to 64 KiB, a power of two each, carved from chunks of
// 256 KiB; larger buffers are mappings of their own.
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kClasses = 13;  // 16 … 65536
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
constexpr std::size_t kChunk = 256 * 1024;
// Account keys are a few hundred bytes: their secret pages come 16 KiB at a time.
constexpr std::size_t kKeyChunk = 16 * 1024;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_to_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

std::size_t class_of(std::size_t bytes) {
  const std::size_t size = std::bit_ceil(bytes < kSmallest ? kSmallest : bytes);
  return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(kSmallest));
}

// Locks within half of RLIMIT_MEMLOCK, so the secret pages (which count
// against the same limit) still have room; quietly not where it is full.
class LockBudget {
 public:
  bool lock(void* p, std::size_t bytes) {
    std::lock_guard guard(mu_);
    if (!known_) {
      rlimit limit{};
      budget_ = getrlimit(RLIMIT_MEMLOCK, &limit) == 0 ? limit.rlim_cur / 2 : 0;
      known_ = true;
    }
    if (used_ + bytes > budget_ || mlock(p, bytes) != 0) return false;
    used_ += bytes;
    return true;
  }
  // A mapping of its own: its lock is given back when it goes.
  void lock_own(void* p, std::size_t bytes) {
    if (!lock(p, bytes)) return;
    std::lock_guard guard(mu_);
    own_.insert(p);
  }
  void unmapped(void* p, std::size_t bytes) {
    std::lock_guard guard(mu_);
    if (own_.erase(p) == 1) used_ -= bytes;
  }

 private:
  std::mutex mu_;
  bool known_ = false;
  rlim_t budget_ = 0;
  std::size_t used_ = 0;
  std::set<void*> own_;
};

LockBudget& lock_budget() {
  static auto* budget = new LockBudget;  // never destroyed: buffers outlive statics
  return *budget;
}

// Ordinary pages, left out of core dumps and locked where the budget allows.
void* map_locked(std::size_t bytes, bool own) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)madvise(p, bytes, MADV_DONTDUMP);
  if (own) {
    lock_budget().lock_own(p, bytes);
  } else {
    (void)lock_budget().lock(p, bytes);
  }
  return p;
}

// memfd_secret pages, or nullptr where the kernel has none or the lock
// limit is reached.
void* map_secret(std::size_t bytes) {
#ifdef SYS_memfd_secret
  static std::atomic<bool> absent{false};
  if (absent.load(std::memory_order_relaxed)) return nullptr;
  const int fd = static_cast<int>(syscall(SYS_memfd_secret, O_CLOEXEC));
  if (fd < 0) {
    absent = true;
    return nullptr;
  }
  void* p = nullptr;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
#else
  (void)bytes;
  return nullptr;
#endif
}

struct FreeBlock {
  FreeBlock* next;
};

class Pool {
 public:
  explicit Pool(SecretPages pages) : pages_(pages) {}

  void* take(std::size_t bytes) {
    const std::size_t c = class_of(bytes);
    const std::size_t size = kSmallest << c;
    std::lock_guard guard(mu_);
    FreeBlock* block = free_[c];
    if (block == nullptr) {
      block = carve(size);
      if (block == nullptr) return nullptr;
    }
    VAULT_UNPOISON(block, sizeof(FreeBlock));
    free_[c] = block->next;
    VAULT_POISON(block, size);
    VAULT_UNPOISON(block, bytes);
    return block;
  }

  void give(void* p, std::size_t bytes) noexcept {
    const std::size_t c = class_of(bytes);
    const std::size_t size = kSmallest << c;
    VAULT_UNPOISON(p, size);
    wipe(p, size);
    std::lock_guard guard(mu_);
    auto* block = static_cast<FreeBlock*>(p);
    block->next = free_[c];
    free_[c] = block;
    VAULT_POISON(static_cast<std::uint8_t*>(p) + sizeof(FreeBlock), size - sizeof(FreeBlock));
  }

 private:
  // A fresh run of blocks of `size` from the chunk in use, or a new chunk.
  FreeBlock* carve(std::size_t size) {
    const std::size_t run = size > page_size() ? size : page_size();
    if (left_ < run) {
      const bool keys = pages_ == SecretPages::KeysOnly;
      const std::size_t chunk = std::max(keys ? kKeyChunk : kChunk, run);
      void* p = keys ? map_secret(chunk) : nullptr;
      if (p == nullptr) p = map_locked(chunk, false);
      if (p == nullptr) return nullptr;
      VAULT_POISON(p, chunk);
      next_ = static_cast<std::uint8_t*>(p);
      left_ = chunk;
    }
    std::uint8_t* start = next_;
    next_ += run;
    left_ -= run;
    FreeBlock* head = nullptr;
    for (std::size_t at = run; at >= size; at -= size) {
      auto* block = reinterpret_cast<FreeBlock*>(start + at - size);
      VAULT_UNPOISON(block, sizeof(FreeBlock));
      block->next = head;
      VAULT_POISON(block, sizeof(FreeBlock));
      head = block;
    }
    return head;
  }

  SecretPages pages_;
  std::mutex mu_;
  std::array<FreeBlock*, kClasses> free_{};
  std::uint8_t* next_ = nullptr;
  std::size_t left_ = 0;
};

Pool& pool(SecretPages pages) {
  // Never destroyed: buffers outlive statics.
  static auto* locked = new Pool(SecretPages::Locked);
  static auto* keys = new Pool(SecretPages::KeysOnly);
  return pages == SecretPages::KeysOnly ? *keys : *locked;
}

}  // namespace

void* allocate(std::size_t bytes, SecretPages pages) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
  if (bytes <= kLargest) {
    p = pool(pages).take(bytes);
  } else {
    p = map_locked(round_to_pages(bytes), true);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void deallocate(void* p, std::size_t bytes, SecretPages pages) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes <= kLargest) {
    pool(pages).give(p, bytes);
    return;
  }
  const std::size_t mapped = round_to_pages(bytes);
  wipe(p, bytes);
  lock_budget().unmapped(p, mapped);
  (void)munmap(p, mapped);
}

void keep_process_private() noexcept { (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace secure_memory

}  // namespace vault_core
