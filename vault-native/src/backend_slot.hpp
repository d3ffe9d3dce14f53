#pragma once
// The back end a service uses: the one set in place, else the default, made
// on first use.
#include <memory>
#include <mutex>

namespace vault_native {

template <class T>
class BackendSlot {
 public:
  using MakeDefault = std::shared_ptr<T> (*)();

  explicit BackendSlot(MakeDefault make_default) : make_default_(make_default) {}

  // Puts `next` in place (null: the default again) and returns the one before.
  std::shared_ptr<T> set(std::shared_ptr<T> next) {
    std::lock_guard lock(mutex_);
    auto old = std::move(current_);
    current_ = std::move(next);
    return old;
  }

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!current_) current_ = make_default_();
    return current_;
  }

 private:
  MakeDefault make_default_;
  std::mutex mutex_;
  std::shared_ptr<T> current_;
};

}  // namespace vault_native
