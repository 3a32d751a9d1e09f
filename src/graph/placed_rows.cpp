// Rows placed as they are written. Blocks are handed out in row order, so
// that the blocks before a running one are all running or done: a block's
// first entry is known once every block before it has finished, and each
// block publishes the next one's (start[b + 1]) once it has finished and
// its own start is known. A thread writes its block's rows into its staging result, kept
// from block to block (so that its pages are touched once per call, not
// once per block); every sparse_check_rows rows, where the block's start
// is already known, the rows so far move to their place and the staging
// starts again from empty. A block that finishes before its start is known
// waits for it (the blocks before it are running, and wait only for
// blocks before them), publishes the next block's start, and only then
// moves the rest, so that blocks move their rows at the same time. A
// call's stop ends the wait: a failed or cancelled block never publishes.
#include "placed_rows.h"

#include <sched.h>

#include <atomic>
#include <cstring>
#include <new>

#include "heap.h"
#include "large_pages.h"

namespace tarvik::graph {
namespace {

// The entries of a staging result whose pages stay from block to block
// (768 KiB): enough for the rows between two moves of most graphs.
constexpr std::size_t kept_entries = std::size_t{1} << 16;

// One thread's staging, writer and scratch, made on its first block.
struct lane {
  explicit lane(const row_cuts &cuts) noexcept : writer(staging, cuts) {}
  tarvik_sparse staging;
  row_writer writer;
  list_scratch lists;
  bool ready = false;
};

struct placing {
  const tarvik_graph *g;
  const std::int32_t *bounds;
  const row_cuts *cuts;
  lane *lanes;
  std::atomic<std::int64_t> *start;  // blocks + 1; -1 until known
  placed_arrays to;
  std::size_t most_rows;  // of any block
};

// The block in progress on a thread: its rows and entries already placed.
struct block_drain {
  placing *p;
  std::size_t block;
  std::size_t rows = 0, entries = 0;
};

template <class Pointer, class Index>
void move_as(const placed_arrays &to, std::size_t row0, const tarvik_sparse &s, std::size_t from, std::size_t end,
             std::size_t at) noexcept {
  auto *indptr = static_cast<Pointer *>(to.indptr);
  for (std::size_t i = from; i < end; ++i) {
    indptr[row0 + i + 1] = static_cast<Pointer>(at + static_cast<std::size_t>(s.indptr[i + 1]));
  }
  auto *indices = static_cast<Index *>(to.indices) + at;
  if constexpr (sizeof(Index) == sizeof(std::int32_t)) {
    if (s.entries > 0) std::memcpy(indices, s.indices.data(), s.entries * sizeof(Index));
  } else {
    for (std::size_t e = 0; e < s.entries; ++e) indices[e] = s.indices[e];
  }
  if (s.entries > 0) std::memcpy(to.values + at, s.values.data(), s.entries * sizeof(double));
}

// Rows [from, end) of the block, the staging's entries (its indptr counted
// from row `from`), to entry `at` of the arrays.
void move_rows(const placing &p, std::size_t block, const tarvik_sparse &s, std::size_t from, std::size_t end,
               std::size_t at) noexcept {
  const std::size_t row0 = static_cast<std::size_t>(p.bounds[block] - p.bounds[0]);
  const placed_arrays &to = p.to;
  if (to.pointer_bytes == 4) {
    move_as<std::int32_t, std::int32_t>(to, row0, s, from, end, at);
  } else if (to.index_bytes == 4) {
    move_as<std::int64_t, std::int32_t>(to, row0, s, from, end, at);
  } else {
    move_as<std::int64_t, std::int64_t>(to, row0, s, from, end, at);
  }
}

void drain(void *context, tarvik_sparse &staging, std::size_t rows) noexcept {
  auto &d = *static_cast<block_drain *>(context);
  const std::int64_t start = d.p->start[d.block].load(std::memory_order_acquire);
  if (start < 0) return;
  const std::size_t at = static_cast<std::size_t>(start) + d.entries;
  if (at > d.p->to.capacity || staging.entries > d.p->to.capacity - at) return;  // left to the block's end
  move_rows(*d.p, d.block, staging, d.rows, rows, at);
  d.entries += staging.entries;
  d.rows = rows;
  staging.entries = 0;
}

bool make_ready(lane &l, const tarvik_graph &g, const row_cuts &cuts, std::size_t most_rows) noexcept {
  if (l.ready) return true;
  if (!l.staging.indptr.reset(most_rows + 1) || !l.writer.allocate(g.n()) || !l.staging.indices.reserve(1) ||
      !l.staging.values.reserve(1)) {
    return false;
  }
  if (!cuts.edges_only && !l.lists.allocate(g)) return false;
  l.ready = true;
  return true;
}

tarvik_status place_block(void *context, std::size_t worker, std::size_t block, const cancel_check &cancel) noexcept {
  auto &p = *static_cast<placing *>(context);
  lane &l = p.lanes[worker];
  if (!make_ready(l, *p.g, *p.cuts, p.most_rows)) return TARVIK_OUT_OF_MEMORY;
  const auto b0 = static_cast<std::size_t>(p.bounds[block]), b1 = static_cast<std::size_t>(p.bounds[block + 1]);
  l.staging.entries = 0;
  l.staging.indptr[0] = 0;
  block_drain d{&p, block};
  l.writer.restart({drain, &d});
  const tarvik_status s = write_rows(*p.g, b0, b1, p.cuts->edges_only, l.writer, &l.lists, nullptr, cancel);
  l.writer.restart({});
  if (s != TARVIK_OK) return s;
  std::int64_t start;
  while ((start = p.start[block].load(std::memory_order_acquire)) < 0) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    sched_yield();
  }
  const std::size_t at = static_cast<std::size_t>(start) + d.entries;
  if (at > p.to.capacity || l.staging.entries > p.to.capacity - at) return TARVIK_OUT_OF_MEMORY;
  // The next block's start first, so that the blocks' moves overlap.
  p.start[block + 1].store(static_cast<std::int64_t>(at + l.staging.entries), std::memory_order_release);
  move_rows(p, block, l.staging, d.rows, b1 - b0, at);
  l.staging.entries = 0;
  // The staging's pages past its first kept_entries given back: a block
  // that waited for its start held all its rows here, which now have their
  // place, and the next block may not need as many.
  const std::size_t capacity = l.staging.indices.capacity();
  if (capacity > kept_entries) {
    give_back_pages(l.staging.indices.data() + kept_entries, (capacity - kept_entries) * sizeof(std::int32_t));
    give_back_pages(l.staging.values.data() + kept_entries, (capacity - kept_entries) * sizeof(double));
  }
  return TARVIK_OK;
}

}  // namespace

tarvik_status place_rows(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                         const run_settings &run, const placed_arrays &to, std::size_t &entries,
                         std::size_t *threads) noexcept {
  const std::size_t lanes = run.workers < blocks ? run.workers : blocks;
  std::size_t most_rows = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto rows = static_cast<std::size_t>(bounds[b + 1] - bounds[b]);
    most_rows = rows > most_rows ? rows : most_rows;
  }
  scratch<std::atomic<std::int64_t>> start(blocks + 1);
  void *room = lanes <= SIZE_MAX / sizeof(lane) ? heap::allocate(lanes * sizeof(lane)) : nullptr;
  if (!start.ok() || room == nullptr) {
    heap::release(room);
    return TARVIK_OUT_OF_MEMORY;
  }
  auto *lane_array = static_cast<lane *>(room);
  for (std::size_t i = 0; i < lanes; ++i) new (lane_array + i) lane(cuts);
  for (std::size_t b = 0; b <= blocks; ++b) new (&start[b]) std::atomic<std::int64_t>(b == 0 ? 0 : -1);
  if (to.pointer_bytes == 4) {
    static_cast<std::int32_t *>(to.indptr)[0] = 0;
  } else {
    static_cast<std::int64_t *>(to.indptr)[0] = 0;
  }
  placing p{&g, bounds, &cuts, lane_array, start.data(), to, most_rows};
  const tarvik_status s = run_blocks(run, blocks, {place_block, &p}, threads);
  if (s == TARVIK_OK) entries = static_cast<std::size_t>(start[blocks].load(std::memory_order_relaxed));
  for (std::size_t i = 0; i < lanes; ++i) lane_array[i].~lane();
  heap::release(room);
  return s;
}

}  // namespace tarvik::graph
