// A call's stop signal, read by every thread of the call in every phase:
// the caller's flag (an int32 that any thread may set) and the call's own,
// raised when one of its threads fails or sees the caller's flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvik::graph {

class cancel_check {
 public:
  // Tests: called with the worker's number at each look at the flags,
  // before the flags are read.
  using look_hook = void (*)(std::size_t worker) noexcept;

  cancel_check() noexcept = default;
  cancel_check(const std::int32_t *flag, std::atomic<int> *stop, look_hook hook = nullptr,
               std::size_t worker = 0) noexcept
      : flag_(flag), stop_(stop), hook_(hook), worker_(worker) {}

  // Whether the call is to stop: a relaxed read of each flag.
  bool raised() const noexcept {
    if (hook_ != nullptr) hook_(worker_);
    return (stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0) ||
           (flag_ != nullptr && __atomic_load_n(flag_, __ATOMIC_RELAXED) != 0);
  }
  // Whether the caller's own flag is set.
  bool cancelled() const noexcept { return flag_ != nullptr && __atomic_load_n(flag_, __ATOMIC_RELAXED) != 0; }
  // Tells the call's other threads to stop.
  void stop() const noexcept {
    if (stop_ != nullptr) stop_->store(1, std::memory_order_relaxed);
  }

 private:
  const std::int32_t *flag_ = nullptr;
  std::atomic<int> *stop_ = nullptr;
  look_hook hook_ = nullptr;
  std::size_t worker_ = 0;
};

// Rows between two looks at the flags. A dense pass looks once per tile of
// 64 x 64 pairs as well: a tile and its mirror touch 64 rows of the
// matrix, which, on fresh pages, may each fault.
inline constexpr std::size_t sparse_check_rows = 4096;
inline constexpr std::size_t dense_check_rows = 64;

}  // namespace tarvik::graph
