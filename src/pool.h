// Work spread over threads: the launcher's hashing of game files and the publisher's compression
// both hand out indices from one counter to a few threads, the calling thread among them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// The threads worth starting for `count` items: one per core, at most `most`, never more than
// there are items, at least one.
inline unsigned threads_for(size_t count, unsigned most) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max<size_t>(1, std::min({cores, static_cast<size_t>(most), count})));
}

// Calls `each(i, state)` for every i below `count` on up to `threads` threads, the calling thread
// among them, and returns when every call has returned. Each thread has one `State`, made empty,
// for all of its calls (a read buffer, say). When fewer threads can be started than asked for,
// those that run get through every call. `each` must not throw.
template <class State, class Each>
void on_threads(size_t count, unsigned threads, Each each) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    State state{};
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) each(i, state);
  };
  struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
      for (auto& t : threads) t.join();
    }
  } helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.threads.emplace_back(work);
  } catch (const std::system_error&) {
    // The threads already started, and this one, share out what is left.
  }
  work();
}
