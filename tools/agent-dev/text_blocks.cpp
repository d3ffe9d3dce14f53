/*
 * Keeps appended text in a list of fixed-size mapped blocks and recycles those blocks through one
 * process-wide pool. append fills the last block and takes another once it is full; clear, which
 * the destructor and move assignment also run, gives the blocks back. The pool has its own mutex,
 * so separate objects can draw on it from different threads, while a single object does no locking
 * of its own.
 */
#include "text_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace agent_dev {
namespace {

constexpr std::size_t kSize = TextBlocks::kBlockSize;

// A block aligned to its size, so the kernel may back it with one huge page.
char* map_block() {
  void* p = ::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // mmap promises page alignment only, so twice the size is mapped and the surplus cut off. With 2
  // MiB blocks and a mapping at 5 MiB, aligned is 6 MiB: the parts from 5 to 6 and from 8 to 9 MiB
  // are unmapped.
  const std::uintptr_t aligned = (at + kSize - 1) & ~(std::uintptr_t{kSize} - 1);
  if (aligned > at) ::munmap(p, aligned - at);
  if (aligned + kSize < at + 2 * kSize) ::munmap(reinterpret_cast<void*>(aligned + kSize), at + kSize - aligned);
  (void)::madvise(reinterpret_cast<void*>(aligned), kSize, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

struct Pool {
  std::mutex mu;
  std::vector<char*> free;

  char* take() {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        char* block = free.back();
        free.pop_back();
        return block;
      }
    }
    return map_block();
  }
  void give(char* block) {
    {
      std::lock_guard lock(mu);
      // A block beyond the pool's limit is unmapped after the lock is released, so the system call
      // holds up no other thread.
      if (free.size() < TextBlocks::kPoolBlocks) {
        free.push_back(block);
        return;
      }
    }
    ::munmap(block, kSize);
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // outlives every answer, even at exit
  return *p;
}

}  // namespace

TextBlocks::TextBlocks(TextBlocks&& other) noexcept
    : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
  // The source must end up with no blocks, or its destructor would give the same ones to the pool
  // a second time.
  other.blocks_.clear();
}

TextBlocks& TextBlocks::operator=(TextBlocks&& other) noexcept {
  if (this != &other) {
    // The blocks held so far go back first; without the self check above, this would throw away
    // the text being assigned.
    clear();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TextBlocks::~TextBlocks() { clear(); }

void TextBlocks::clear() {
  for (const auto& b : blocks_) pool().give(b.data);
  blocks_.clear();
  size_ = 0;
}

void TextBlocks::append(std::string_view s) {
  size_ += s.size();
  while (!s.empty()) {
    // A block is taken only while text remains to be written, so no block in the list stays empty.
    if (blocks_.empty() || blocks_.back().used == kSize) blocks_.push_back({pool().take(), 0});
    Block& b = blocks_.back();
    const std::size_t n = std::min(s.size(), kSize - b.used);
    std::memcpy(b.data + b.used, s.data(), n);
    b.used += n;
    s.remove_prefix(n);
  }
}

std::vector<std::string_view> TextBlocks::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(blocks_.size());
  // The views point into the blocks and end with them: clear, move assignment to this object or
  // its destruction makes them dangle.
  for (const auto& b : blocks_) out.emplace_back(b.data, b.used);
  return out;
}

std::string TextBlocks::str() const {
  std::string out;
  out.reserve(size_);
  for (const auto& b : blocks_) out.append(b.data, b.used);
  return out;
}

}  // namespace agent_dev
