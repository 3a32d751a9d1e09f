// A call's stop signal, read by every thread of the call in every phase:
// the caller's flag (an int32 that any thread may set) and the call's own,
// raised when one of its threads fails or sees the caller's flag.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik::graph {

class cancel_check {
 public:
  cancel_check() noexcept = default;
  cancel_check(const std::int32_t *flag, std::atomic<int> *stop) noexcept : flag_(flag), stop_(stop) {}

  // Whether the call is to stop: a relaxed read of each flag.
  bool raised() const noexcept {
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
};

// Rows between two looks at the flags.
inline constexpr std::size_t sparse_check_rows = 4096;
inline constexpr std::size_t dense_check_rows = 64;

}  // namespace tarvik::graph
