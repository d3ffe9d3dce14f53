#pragma once
// Containers for secrets: every buffer they ever own is wiped before it is
// freed. Their memory comes from pages of their own that are left out of core
// dumps and locked in memory (within RLIMIT_MEMLOCK); the keys of an unlocked
// account (SecretBytes) come from memfd_secret pages where the kernel offers
// them, which no other process (not even through ptrace) can read.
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

// Where a secret buffer lives: the locked pages of all secrets, or the
// secret pages kept for account keys (the locked ones where there are none).
enum class SecretPages : std::uint8_t { Locked, KeysOnly };

namespace secure_memory {
// Throws std::bad_alloc when no memory is left.
void* allocate(std::size_t bytes, SecretPages pages);
// Wipes, then hands the block back.
void deallocate(void* p, std::size_t bytes, SecretPages pages) noexcept;

// Makes this process non-dumpable: no core dumps, and no other process of
// the same user may attach to it or read its memory. First thing in main.
void keep_process_private() noexcept;
}  // namespace secure_memory

template <class T, SecretPages Pages = SecretPages::Locked>
struct WipingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = WipingAllocator<U, Pages>;
  };
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U, Pages>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(secure_memory::allocate(n * sizeof(T), Pages)); }
  void deallocate(T* p, std::size_t n) noexcept { secure_memory::deallocate(p, n * sizeof(T), Pages); }
  template <class U>
  bool operator==(const WipingAllocator<U, Pages>&) const noexcept { return true; }
};

// Secret bytes. Growth frees old storage through the wiping allocator; the
// destructor wipes the whole capacity.
template <SecretPages Pages>
class BasicSecureBytes : public std::vector<std::uint8_t, WipingAllocator<std::uint8_t, Pages>> {
  using Base = std::vector<std::uint8_t, WipingAllocator<std::uint8_t, Pages>>;

 public:
  using Base::Base;
  BasicSecureBytes() = default;
  explicit BasicSecureBytes(std::span<const std::uint8_t> bytes) : Base(bytes.begin(), bytes.end()) {}
  BasicSecureBytes(const BasicSecureBytes&) = default;
  BasicSecureBytes(BasicSecureBytes&&) noexcept = default;
  BasicSecureBytes& operator=(const BasicSecureBytes&) = default;
  BasicSecureBytes& operator=(BasicSecureBytes&&) noexcept = default;
  ~BasicSecureBytes() { wipe(this->data(), this->capacity()); }

  std::span<const std::uint8_t> view() const { return {this->data(), this->size()}; }
};

using SecureBytes = BasicSecureBytes<SecretPages::Locked>;
// An unlocked account's keys.
using SecretBytes = BasicSecureBytes<SecretPages::KeysOnly>;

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
