// Runs numbered tasks on threads of the package's own (std::thread), never
// through R: the tasks call the library only, on buffers that stay put while
// they run, and nothing on a worker thread touches R.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "tarvik_graph.h"

namespace tarvik_r {

// Calls task(t) for every t in [0, tasks), on up to `workers` threads, the
// calling one among them; each thread takes the next task until none is
// left. Returns TARVIK_OK, or a status some task returned (no task starts
// after one has failed). When the system refuses a thread, the threads
// already running (at least the calling one) do the work.
template <class Task>
tarvik_status run_tasks(int32_t tasks, int32_t workers, const Task &task) noexcept {
  std::atomic<int32_t> next{0};
  std::atomic<int> failed{TARVIK_OK};
  auto work = [&]() noexcept {
    for (;;) {
      if (failed.load(std::memory_order_relaxed) != TARVIK_OK) return;
      const int32_t t = next.fetch_add(1, std::memory_order_relaxed);
      if (t >= tasks) return;
      const tarvik_status status = task(t);
      if (status != TARVIK_OK) {
        int expected = TARVIK_OK;
        failed.compare_exchange_strong(expected, status);
      }
    }
  };
  std::vector<std::thread> threads;
  const int32_t extra = (workers < tasks ? workers : tasks) - 1;
  try {
    if (extra > 0) threads.reserve(static_cast<std::size_t>(extra));
    for (int32_t i = 0; i < extra; ++i) threads.emplace_back(work);
  } catch (const std::exception &) {
    // Fewer threads than asked for; the results are the same.
  }
  work();
  for (std::thread &thread : threads) thread.join();
  return static_cast<tarvik_status>(failed.load());
}

}  // namespace tarvik_r
