#pragma once
// Independent steps spread over a few threads.
#include <cstddef>
#include <functional>

namespace vault_core::parallel {

// Runs work(i) for every i below n on `threads` threads, the calling one
// among them. The first exception thrown stops the others and is rethrown.
void run(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& work);

// The processors this process may run on (its affinity mask), at least one.
std::size_t usable_processors();

// Once at the start of a program's main, before any thread: each thread's
// malloc heap is made writable whole when it is made (its 64 MiB of address
// space, pages still given only when touched), not a page at a time as it
// grows. The threads that check an unlock's revisions otherwise grow theirs
// with thousands of mprotect calls, each holding the process's memory map
// against the others' page faults. What is freed at a thread heap's top then
// stays with the process, up to that much per heap (malloc_trim hands back
// only the main heap's): after a 10,000-item unlock about 3.5 MiB more.
void whole_thread_heaps();

}  // namespace vault_core::parallel
