// The threads of a whole call: the calling thread is worker 0, the others
// are started here and joined before the call returns, and blocks are
// handed out in order from one atomic counter, so that which thread runs a
// block never changes what it computes. A thread that cannot start is
// done without: the threads that did start run every block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cancel.h"
#include "tarvik_graph.h"

namespace tarvik::graph {

// The most workers a call runs.
inline constexpr std::size_t max_workers = 1024;

// A call's run options, checked: workers resolved (>= 1), the environment
// every worker runs in (the caller's, captured, when none is given).
struct run_settings {
  std::size_t workers = 1;
  tarvik_fp_env env{};
  const std::int32_t *cancel = nullptr;
  const tarvik_allocator *allocator = nullptr;
};

// TARVIK_BAD_ARGUMENT for a size below the first fields, workers outside
// 0..1024, an invalid environment or an allocator without both functions.
tarvik_status read_run(const tarvik_run *run, run_settings &out) noexcept;

// The cores of the process's affinity mask (at least 1).
std::size_t affinity_cores() noexcept;

// One block's work: worker is the running thread's number (0 = the caller),
// below the call's thread count, so that it may index per-thread scratch.
struct block_job {
  tarvik_status (*run)(void *context, std::size_t worker, std::size_t block, const cancel_check &cancel) noexcept;
  void *context;
};

// Runs blocks [0, blocks) of `job` on min(workers, blocks) threads in the
// environment of `settings`. The first failure stops the others; once the
// caller's flag is raised every thread stops before its next block (and
// the job's own looks at `cancel` stop it within one). TARVIK_CANCELLED
// when the flag stopped a block or left blocks undone, else the first
// failure, else TARVIK_OK. `threads` (if given) receives the threads that
// ran, the caller included.
tarvik_status run_blocks(const run_settings &settings, std::size_t blocks, block_job job,
                         std::size_t *threads = nullptr) noexcept;

// Tests: called before each thread start with its number (1 ..); a false
// answer refuses that start as if the system had.
using thread_start_filter = bool (*)(std::size_t thread) noexcept;
void set_thread_start_filter(thread_start_filter filter) noexcept;
// Tests: called on a worker after each block it finished, with its number.
using block_done_hook = void (*)(std::size_t worker) noexcept;
void set_block_done_hook(block_done_hook hook) noexcept;
// Tests: called on a worker at each look at the flags, by the engine and
// by the blocks' own work, with its number.
void set_look_hook(cancel_check::look_hook hook) noexcept;

}  // namespace tarvik::graph
