// The caller's floating-point environment as a value that travels to other
// threads (and, through the host, to other processes), and a scope that puts
// one in place on the running thread for the length of a call.
#pragma once

#include <cstdint>

#include "tarvik_graph.h"

namespace tarvik::graph {

// The running thread's rounding mode and subnormal controls.
tarvik_fp_env capture_fp_env() noexcept;

// Whether the value names a rounding mode and 0/1 flags.
bool valid_fp_env(const tarvik_fp_env &env) noexcept;

// With an environment: sets it on this thread and restores the thread's own
// control state (not its exception flags) when the scope ends. With null:
// does nothing, and the thread's own environment holds.
class fp_scope {
 public:
  explicit fp_scope(const tarvik_fp_env *env) noexcept;
  ~fp_scope();
  fp_scope(const fp_scope &) = delete;
  fp_scope &operator=(const fp_scope &) = delete;

 private:
  bool active_ = false;
  int rounding_ = 0;
  std::uint64_t controls_ = 0;
};

}  // namespace tarvik::graph
