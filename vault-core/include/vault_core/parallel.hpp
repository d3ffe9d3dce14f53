#pragma once
// Independent steps spread over a few threads.
#include <cstddef>
#include <functional>

namespace vault_core::parallel {

// Runs work(i) for every i below n on `threads` threads, the calling one
// among them. The first exception thrown stops the others and is rethrown.
void run(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace vault_core::parallel
