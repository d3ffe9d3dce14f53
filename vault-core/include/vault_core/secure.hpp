#pragma once
// Containers for secrets: every buffer they ever own is wiped before it is freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core {

// Wipes the given memory in a way the compiler cannot elide.
void wipe(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes. Growth frees old storage through the wiping allocator; the
// destructor wipes the whole capacity.
class SecureBytes : public std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> {
  using Base = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

 public:
  using Base::Base;
  SecureBytes() = default;
  explicit SecureBytes(std::span<const std::uint8_t> bytes) : Base(bytes.begin(), bytes.end()) {}
  SecureBytes(const SecureBytes&) = default;
  SecureBytes(SecureBytes&&) noexcept = default;
  SecureBytes& operator=(const SecureBytes&) = default;
  SecureBytes& operator=(SecureBytes&&) noexcept = default;
  ~SecureBytes() { wipe(data(), capacity()); }

  std::span<const std::uint8_t> view() const { return {data(), size()}; }
};

// Secret text. The destructor also wipes the inline (short-string) buffer.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

 public:
  using Base::Base;
  SecureString() = default;
  explicit SecureString(std::string_view text) : Base(text.data(), text.size()) {}
  SecureString(const SecureString&) = default;
  SecureString(SecureString&&) noexcept = default;
  SecureString& operator=(const SecureString&) = default;
  SecureString& operator=(SecureString&&) noexcept = default;
  ~SecureString() { wipe(data(), capacity()); }

  std::string_view view() const { return {data(), size()}; }
};

}  // namespace vault_core
