// Rows placed as they are written. Blocks are handed out in row order, so
// that the blocks before a running one are all running or done: a block's
// first entry (start[b]) is known once every block before it has
// finished, and whoever learns a block's start and its size publishes the
// next block's start.
//
// A thread writes its block's rows into its staging result, kept from
// block to block with its scratch (so that their pages are touched once
// per call, not once per block); every sparse_check_rows rows, where the
// block's start is already known, the rows so far move to their place and
// the staging starts again from empty. A block that finishes before its
// start is known is parked: its staging stays in the block's slot, and its
// thread goes on to its next block with a new staging, so that no thread
// waits for another. The thread that publishes a parked block's start
// publishes the next one's too (the parked block's size is known), and so
// on along the parked blocks; a block's state says which of the two came
// first, its thread's finish or its start, so that exactly one of them
// carries the chain on. Once every block has finished, the parked blocks
// move to their places on the call's threads, each giving its pages back
// as its rows go. A failed or cancelled call leaves its parked blocks
// where they are, to be freed with the slots.
#include "placed_rows.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "heap.h"
#include "large_pages.h"

namespace tarvik::graph {
namespace {

// The entries of a staging result whose pages stay from block to block
// (768 KiB), so that a thread's pages past them follow what its rows need
// now.
constexpr std::size_t kept_entries = std::size_t{1} << 16;

// The block in progress on a thread: its rows and entries already placed.
struct placed_so_far {
  std::size_t rows = 0, entries = 0;
};

enum block_state : int { running = 0, parked = 1, start_known = 2 };

// A start not yet known. Starts are size_t, so that 32-bit targets need no
// 64-bit atomics for them.
constexpr std::size_t unknown = SIZE_MAX;

struct slot {
  std::atomic<std::size_t> start{unknown};  // the block's first entry
  std::atomic<int> state{running};
  tarvik_sparse *staging = nullptr;  // a parked block's rows
  placed_so_far done;
};

// One thread's staging, writer and scratch, made on its first block (the
// staging again after its block was parked).
struct lane {
  explicit lane(const row_cuts &cuts) noexcept : writer(none, cuts) {}
  ~lane() { tarvik_sparse_free(staging); }
  tarvik_sparse none;  // the writer's target between blocks
  tarvik_sparse *staging = nullptr;
  row_writer writer;
  list_scratch lists;
  bool ready = false;
};

struct placing {
  const tarvik_graph *g;
  const std::int32_t *bounds;
  std::size_t blocks;
  const row_cuts *cuts;
  lane *lanes;
  slot *slots;  // blocks + 1 (the last: the entries' end)
  placed_arrays to;
  std::size_t most_rows;  // of any block
};

// Rows [from, end) of a block (local row0 + i), whose entries are those of
// the staging from e_from to e_end (its indptr counted from its first
// entry), placed where the staging's first entry goes: at `at`.
template <class Pointer, class Index>
void move_as(const placed_arrays &to, std::size_t row0, const tarvik_sparse &s, std::size_t from, std::size_t end,
             std::size_t e_from, std::size_t e_end, std::size_t at) noexcept {
  auto *indptr = static_cast<Pointer *>(to.indptr);
  for (std::size_t i = from; i < end; ++i) {
    indptr[row0 + i + 1] = static_cast<Pointer>(at + static_cast<std::size_t>(s.indptr[i + 1]));
  }
  auto *indices = static_cast<Index *>(to.indices) + at;
  if constexpr (sizeof(Index) == sizeof(std::int32_t)) {
    if (e_end > e_from) std::memcpy(indices + e_from, s.indices.data() + e_from, (e_end - e_from) * sizeof(Index));
  } else {
    for (std::size_t e = e_from; e < e_end; ++e) indices[e] = s.indices[e];
  }
  if (e_end > e_from) std::memcpy(to.values + at + e_from, s.values.data() + e_from, (e_end - e_from) * sizeof(double));
}

void move_rows(const placing &p, std::size_t block, const tarvik_sparse &s, std::size_t from, std::size_t end,
               std::size_t e_from, std::size_t e_end, std::size_t at) noexcept {
  const auto row0 = static_cast<std::size_t>(p.bounds[block] - p.bounds[0]);
  const placed_arrays &to = p.to;
  if (to.pointer_bytes == 4) {
    move_as<std::int32_t, std::int32_t>(to, row0, s, from, end, e_from, e_end, at);
  } else if (to.index_bytes == 4) {
    move_as<std::int64_t, std::int32_t>(to, row0, s, from, end, e_from, e_end, at);
  } else {
    move_as<std::int64_t, std::int64_t>(to, row0, s, from, end, e_from, e_end, at);
  }
}

// All the staging's rows, [from, end) of the block, to `at`.
void move_rows(const placing &p, std::size_t block, const tarvik_sparse &s, std::size_t from, std::size_t end,
               std::size_t at) noexcept {
  move_rows(p, block, s, from, end, 0, s.entries, at);
}

bool fits(const placing &p, std::size_t at, std::size_t entries) noexcept {
  return at <= p.to.capacity && entries <= p.to.capacity - at;
}

std::size_t block_rows(const placing &p, std::size_t block) noexcept {
  return static_cast<std::size_t>(p.bounds[block + 1] - p.bounds[block]);
}

// The block in progress on a thread, for its moves while it is written.
struct block_drain {
  placing *p;
  std::size_t block;
  placed_so_far done;
};

void drain(void *context, tarvik_sparse &staging, std::size_t rows) noexcept {
  auto &d = *static_cast<block_drain *>(context);
  const std::size_t start = d.p->slots[d.block].start.load(std::memory_order_acquire);
  if (start == unknown) return;
  const std::size_t at = start + d.done.entries;
  if (!fits(*d.p, at, staging.entries)) return;  // left to the block's end, which fails
  move_rows(*d.p, d.block, staging, d.done.rows, rows, at);
  d.done.entries += staging.entries;
  d.done.rows = rows;
  staging.entries = 0;
}

// Block `block`'s start is known and it has finished, ending at entry
// `end`: the next block's start published, and, where that block is
// parked, the one after it, and so on. False where an end passes the room.
bool publish_after(placing &p, std::size_t block, std::size_t end) noexcept {
  for (;;) {
    slot &next = p.slots[block + 1];
    next.start.store(end, std::memory_order_release);
    if (next.state.exchange(start_known, std::memory_order_acq_rel) != parked) return true;
    const std::size_t at = end + next.done.entries;
    if (!fits(p, at, next.staging->entries)) return false;
    end = at + next.staging->entries;
    ++block;
  }
}

tarvik_sparse *make_staging(std::size_t most_rows) noexcept {
  void *room = heap::allocate(sizeof(tarvik_sparse));
  if (room == nullptr) return nullptr;
  auto *s = new (room) tarvik_sparse();
  if (!s->indptr.reset(most_rows + 1) || !s->indices.reserve(1) || !s->values.reserve(1)) {
    tarvik_sparse_free(s);
    return nullptr;
  }
  return s;
}

bool make_ready(lane &l, const placing &p) noexcept {
  if (!l.ready) {
    if (!l.writer.allocate(p.g->n())) return false;
    if (!p.cuts->edges_only && !l.lists.allocate(*p.g)) return false;
    l.ready = true;
  }
  if (l.staging == nullptr) l.staging = make_staging(p.most_rows);
  return l.staging != nullptr;
}

tarvik_status place_block(void *context, std::size_t worker, std::size_t block, const cancel_check &cancel) noexcept {
  auto &p = *static_cast<placing *>(context);
  lane &l = p.lanes[worker];
  if (!make_ready(l, p)) return TARVIK_OUT_OF_MEMORY;
  tarvik_sparse &staging = *l.staging;
  const auto b0 = static_cast<std::size_t>(p.bounds[block]), b1 = static_cast<std::size_t>(p.bounds[block + 1]);
  staging.entries = 0;
  staging.indptr[0] = 0;
  // Room for the block's bound at once (address space: only what is
  // written is touched), so that the staging grows without a copy or a
  // move; if the heap refuses, it grows as it goes.
  std::size_t bound = 0;
  if (entry_bound(*p.g, b0, b1, *p.cuts, bound) && bound > staging.indices.capacity() &&
      staging.indices.reserve(bound)) {
    staging.values.reserve(bound);
  }
  block_drain d{&p, block, {}};
  l.writer.restart(staging, {drain, &d});
  const tarvik_status s = write_rows(*p.g, b0, b1, p.cuts->edges_only, l.writer, &l.lists, nullptr, cancel);
  l.writer.restart(l.none, {});
  if (s != TARVIK_OK) return s;
  slot &own = p.slots[block];
  if (own.start.load(std::memory_order_acquire) == unknown) {
    // Parked, unless the start came meanwhile.
    own.staging = l.staging;
    own.done = d.done;
    int expected = running;
    if (own.state.compare_exchange_strong(expected, parked, std::memory_order_acq_rel, std::memory_order_acquire)) {
      l.staging = nullptr;
      return TARVIK_OK;
    }
    own.staging = nullptr;
  }
  const std::size_t at = own.start.load(std::memory_order_acquire) + d.done.entries;
  if (!fits(p, at, staging.entries) || !publish_after(p, block, at + staging.entries)) return TARVIK_OUT_OF_MEMORY;
  move_rows(p, block, staging, d.done.rows, b1 - b0, at);
  staging.entries = 0;
  // The staging's pages past its first kept_entries given back: the next
  // block may not need as many.
  const std::size_t capacity = staging.indices.capacity();
  if (capacity > kept_entries) {
    give_back_pages(staging.indices.data() + kept_entries, (capacity - kept_entries) * sizeof(std::int32_t));
    give_back_pages(staging.values.data() + kept_entries, (capacity - kept_entries) * sizeof(double));
  }
  return TARVIK_OK;
}

// The parked blocks moved to their places: `parked` lists them.
struct parked_moves {
  placing *p;
  const std::size_t *parked;
};

tarvik_status move_parked(void *context, std::size_t, std::size_t unit, const cancel_check &) noexcept {
  auto &m = *static_cast<parked_moves *>(context);
  const placing &p = *m.p;
  const std::size_t block = m.parked[unit];
  const slot &own = p.slots[block];
  const tarvik_sparse &s = *own.staging;
  const std::size_t at = own.start.load(std::memory_order_relaxed) + own.done.entries;
  // A run of rows at a time, of about kept_entries entries, each run's
  // pages given back once moved, so that a block's rows are held twice only
  // for one run.
  const std::size_t end = block_rows(p, block);
  for (std::size_t from = own.done.rows; from < end;) {
    const auto e_from = from == own.done.rows ? std::size_t{0} : static_cast<std::size_t>(s.indptr[from]);
    std::size_t to = from + 1;
    while (to < end && static_cast<std::size_t>(s.indptr[to]) - e_from < kept_entries) ++to;
    const auto e_end = static_cast<std::size_t>(s.indptr[to]);
    move_rows(p, block, s, from, to, e_from, e_end, at);
    give_back_pages(s.indices.data() + e_from, (e_end - e_from) * sizeof(std::int32_t));
    give_back_pages(s.values.data() + e_from, (e_end - e_from) * sizeof(double));
    from = to;
  }
  return TARVIK_OK;
}

}  // namespace

tarvik_status place_rows(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                         const run_settings &run, const placed_arrays &to, std::size_t &entries,
                         std::size_t *threads, std::size_t *parked_blocks) noexcept {
  const std::size_t lanes = run.workers < blocks ? run.workers : blocks;
  std::size_t most_rows = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto rows = static_cast<std::size_t>(bounds[b + 1] - bounds[b]);
    most_rows = rows > most_rows ? rows : most_rows;
  }
  slot *slots = make_array<slot>(blocks + 1);
  lane *lane_array = nullptr;
  void *room = lanes <= SIZE_MAX / sizeof(lane) ? heap::allocate(lanes * sizeof(lane)) : nullptr;
  if (slots == nullptr || room == nullptr) {
    release_array(slots, blocks + 1);
    heap::release(room);
    return TARVIK_OUT_OF_MEMORY;
  }
  lane_array = static_cast<lane *>(room);
  for (std::size_t i = 0; i < lanes; ++i) new (lane_array + i) lane(cuts);
  slots[0].start.store(0, std::memory_order_relaxed);
  slots[0].state.store(start_known, std::memory_order_relaxed);
  if (to.pointer_bytes == 4) {
    static_cast<std::int32_t *>(to.indptr)[0] = 0;
  } else {
    static_cast<std::int64_t *>(to.indptr)[0] = 0;
  }
  placing p{&g, bounds, blocks, &cuts, lane_array, slots, to, most_rows};
  tarvik_status s = run_blocks(run, blocks, {place_block, &p}, threads);
  // The parked blocks, moved on the call's threads: not cancelled, as
  // the last, short step of a call whose rows are all written.
  scratch<std::size_t> parked;
  std::size_t count = 0;
  for (std::size_t b = 0; s == TARVIK_OK && b < blocks; ++b) count += slots[b].staging != nullptr;
  if (s == TARVIK_OK && count > 0) {
    if (parked.reset(count)) {
      count = 0;
      for (std::size_t b = 0; b < blocks; ++b) {
        if (slots[b].staging != nullptr) parked[count++] = b;
      }
      parked_moves m{&p, parked.data()};
      run_settings uncancelled = run;
      uncancelled.cancel = nullptr;
      run_blocks(uncancelled, count, {move_parked, &m});
    } else {
      s = TARVIK_OUT_OF_MEMORY;
    }
  }
  if (s == TARVIK_OK) entries = slots[blocks].start.load(std::memory_order_relaxed);
  if (parked_blocks != nullptr) *parked_blocks = count;
  for (std::size_t b = 0; b <= blocks; ++b) tarvik_sparse_free(slots[b].staging);
  for (std::size_t i = 0; i < lanes; ++i) lane_array[i].~lane();
  heap::release(room);
  release_array(slots, blocks + 1);
  return s;
}

}  // namespace tarvik::graph
