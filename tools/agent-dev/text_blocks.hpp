#pragma once
// A long answer text written into fixed blocks that are never regrown or
// joined: the pieces go out as they are, and the blocks go back to a pool
// for the next answer, so a large answer costs no copies and, after the
// first, no fresh pages.
#include <cstddef>
#include <string_view>
#include <vector>

namespace agent_dev {

class TextBlocks {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;
  // Blocks the pool keeps between answers (the rest are handed back).
  static constexpr std::size_t kPoolBlocks = 64;

  TextBlocks() = default;
  TextBlocks(TextBlocks&& other) noexcept;
  TextBlocks& operator=(TextBlocks&& other) noexcept;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;
  ~TextBlocks();

  void append(std::string_view s);
  TextBlocks& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  TextBlocks& operator+=(char c) {
    append(std::string_view(&c, 1));
    return *this;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The text in order, one view per block used.
  std::vector<std::string_view> pieces() const;
  // The whole text in one string (for callers that want a value).
  std::string str() const;
  void clear();

 private:
  struct Block {
    char* data = nullptr;
    std::size_t used = 0;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace agent_dev
