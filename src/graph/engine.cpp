/*
 * Runs a call's blocks on the calling thread and on POSIX threads started for that call. read_run
 * first turns the caller's options into run_settings; run_blocks then puts one shared_state on its
 * own stack, starts the extra threads and runs work itself. Each thread in work claims block
 * numbers from the shared counter until they run out, a block fails or a flag is raised. The state
 * and the settings must outlive the threads, so run_blocks joins them before it reads the outcome.
 */
#include "engine.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>

#include "fp_env.h"
#include "heap.h"
#include "scratch.h"
#include "thread_symbols.h"

namespace tarvik::graph {
namespace {

// Process-wide, so a hook reaches the calls of every thread. work loads look once at its start and
// done_hook after each block, so a new look hook misses threads already in work.
std::atomic<thread_start_filter> start_filter{nullptr};
std::atomic<block_done_hook> done_hook{nullptr};
std::atomic<cancel_check::look_hook> look{nullptr};

// What the threads of one call share.
struct shared_state {
  block_job job;
  std::size_t blocks = 0;
  const tarvik_fp_env *env = nullptr;
  const std::int32_t *flag = nullptr;
  // Can pass the block count, as each thread that runs out adds one more: 2 threads over 3 blocks
  // can leave it at 5.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<int> stop{0};
  std::atomic<int> failure{TARVIK_OK};
};

struct worker_args {
  shared_state *state;
  std::size_t worker;
};

void work(shared_state &state, std::size_t worker) noexcept {
  fp_scope scope(state.env);
  const cancel_check cancel(state.flag, &state.stop, look.load(std::memory_order_relaxed), worker);
  for (;;) {
    if (cancel.raised()) return;
    // Relaxed is enough: the addition is atomic, so no two threads get the same number, and
    // pthread_create and pthread_join order the other shared data.
    const std::size_t block = state.next.fetch_add(1, std::memory_order_relaxed);
    if (block >= state.blocks) return;
    const tarvik_status s = state.job.run(state.job.context, worker, block, cancel);
    if (s != TARVIK_OK) {
      int expected = TARVIK_OK;
      // Only the first failure replaces TARVIK_OK; a later one finds another value there and is
      // dropped.
      state.failure.compare_exchange_strong(expected, s, std::memory_order_relaxed);
      state.stop.store(1, std::memory_order_relaxed);
      return;
    }
    state.done.fetch_add(1, std::memory_order_relaxed);
    if (const block_done_hook hook = done_hook.load(std::memory_order_relaxed)) hook(worker);
  }
}

void *thread_main(void *arg) noexcept {
  auto *args = static_cast<worker_args *>(arg);
  work(*args->state, args->worker);
  return nullptr;
}

// The threads' stacks: ample for the blocks' work, whose arrays are on the
// heap, and small enough that glibc keeps the stacks of a call's threads
// for the next call's (it keeps 40 MiB), where stacks of the default 8 MiB
// would be unmapped and mapped again, call after call.
constexpr std::size_t stack_bytes = std::size_t{1} << 20;

bool start_thread(pthread_t &thread, worker_args *args) noexcept {
  const thread_start_filter filter = start_filter.load(std::memory_order_relaxed);
  if (filter != nullptr && !filter(args->worker)) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A refused stack size is no failure: the thread then starts with default attributes.
  const bool sized = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  const bool started = pthread_create(&thread, sized ? &attr : nullptr, thread_main, args) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

void set_thread_start_filter(thread_start_filter filter) noexcept { start_filter.store(filter); }
void set_block_done_hook(block_done_hook hook) noexcept { done_hook.store(hook); }
void set_look_hook(cancel_check::look_hook hook) noexcept { look.store(hook); }

std::size_t affinity_cores() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's mask is larger than cpu_set_t; the count of online processors then
  // stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

tarvik_status read_run(const tarvik_run *run, run_settings &out) noexcept {
  out = run_settings{};
  std::int32_t workers = 0;
  const tarvik_fp_env *env = nullptr;
  if (run != nullptr) {
    // The fields the caller's struct holds; those past its size keep their
    // defaults.
    if (run->size < offsetof(tarvik_run, workers) + sizeof run->workers) return TARVIK_BAD_ARGUMENT;
    workers = run->workers;
    if (run->size >= offsetof(tarvik_run, env) + sizeof run->env) env = run->env;
    if (run->size >= offsetof(tarvik_run, cancel) + sizeof run->cancel) out.cancel = run->cancel;
    if (run->size >= offsetof(tarvik_run, allocator) + sizeof run->allocator) out.allocator = run->allocator;
  }
  if (workers < 0 || static_cast<std::size_t>(workers) > max_workers) return TARVIK_BAD_ARGUMENT;
  if (env != nullptr && !valid_fp_env(*env)) return TARVIK_BAD_ARGUMENT;
  if (out.cancel != nullptr && reinterpret_cast<std::uintptr_t>(out.cancel) % alignof(std::int32_t) != 0) {
    return TARVIK_BAD_ARGUMENT;
  }
  if (out.allocator != nullptr && (out.allocator->alloc == nullptr || out.allocator->free == nullptr)) {
    return TARVIK_BAD_ARGUMENT;
  }
  out.workers = workers == 0 ? affinity_cores() : static_cast<std::size_t>(workers);
  // Needed for the affinity count, which the range check above has not seen.
  if (out.workers > max_workers) out.workers = max_workers;
  out.env = env != nullptr ? *env : capture_fp_env();
  return TARVIK_OK;
}

tarvik_status run_blocks(const run_settings &settings, std::size_t blocks, block_job job,
                         std::size_t *threads) noexcept {
  shared_state state;
  state.job = job;
  state.blocks = blocks;
  state.env = &settings.env;
  state.flag = settings.cancel;
  const std::size_t wanted = settings.workers < blocks ? settings.workers : blocks;
  // The other threads' handles and arguments; without room for them the
  // calling thread runs alone.
  scratch<pthread_t> handles(wanted > 1 ? wanted - 1 : 0);
  scratch<worker_args> args(wanted > 1 ? wanted - 1 : 0);
  std::size_t started = 0;
  if (wanted > 1 && handles.ok() && args.ok()) {
    for (std::size_t i = 0; i + 1 < wanted; ++i) {
      args[i] = worker_args{&state, i + 1};
      // Stopping at the first refusal keeps worker numbers dense: with 2 threads started they are
      // 0, 1 and 2, below the reported count of 3.
      if (!start_thread(handles[i], &args[i])) break;
      ++started;
    }
  }
  work(state, 0);
  // The join also makes the workers' relaxed writes to done and failure visible to the loads
  // below.
  for (std::size_t i = 0; i < started; ++i) pthread_join(handles[i], nullptr);
  if (threads != nullptr) *threads = started + 1;
  const int failure = state.failure.load(std::memory_order_relaxed);
  // Tested before the count, since a failed block also leaves done below blocks.
  if (failure != TARVIK_OK) return static_cast<tarvik_status>(failure);
  if (state.done.load(std::memory_order_relaxed) < blocks) return TARVIK_CANCELLED;
  return TARVIK_OK;
}

}  // namespace tarvik::graph
