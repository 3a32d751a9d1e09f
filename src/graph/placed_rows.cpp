// Rows placed as they are written. Blocks are handed out in row order. A
// block that starts once every block before it has finished at its place
// knows its own place, and writes there. Any other block (on several
// threads, every block started while an earlier one still runs) writes in
// its own room: from first[b], the room of the blocks before it, which no
// other block's rows reach. Rows at their place or in a room go through a
// thread's small staging, moved on every drain (sparse_cuts.h), so that
// they stay in the core's cache and reach memory once.
//
// Rooms hold a bound on their rows, and where the rows prove to fill less
// than half of it (counted over the blocks finished so far; a cut or rows
// whose candidates repeat), a block moved out of its room would cross as
// much memory again as it holds. Such a block, when its place is not known,
// is spilled instead: written into a result of its own.
//
// Once every block has finished, the blocks written in their room that lie
// past their place, and the spilled ones, are moved to their places on the
// call's threads, in pieces in the order of their places. A piece from a
// room reads its entries into its thread's buffer, says so, waits for the
// earlier pieces whose entries lie where it writes to have been read, and
// writes. Reads never wait, so the pieces finish whatever the threads.
// Every block's room is at least its entries, so that a block's place never
// lies above its room, and the pieces from rooms only move down.
#include "placed_rows.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "heap.h"
#include "large_pages.h"

namespace tarvik::graph {
namespace {

// A thread's staging room to begin with: the rows of two drains.
constexpr std::size_t staging_entries = 2 * drain_entries;

// The entries of a piece of a move: its indices and values fit a core's
// cache.
constexpr std::size_t piece_entries = std::size_t{1} << 15;

// One thread's staging, writer and scratch, made on its first block and
// kept for the call.
struct lane {
  explicit lane(const row_cuts &cuts) noexcept : writer(none, cuts) {}
  ~lane() { heap::release(buffer); }
  tarvik_sparse none;  // the writer's target between blocks
  tarvik_sparse staging;
  row_writer writer;
  list_scratch lists;
  unsigned char *buffer = nullptr;  // a piece's entries while it moves
  bool ready = false;
};

struct placing {
  const tarvik_graph *g;
  const std::int32_t *bounds;
  const row_cuts *cuts;
  const std::size_t *first;  // each block's room, from block_room()
  lane *lanes;
  std::size_t lane_count;
  std::size_t *start;     // where each block was written at its place or in its room
  std::size_t *length;    // and its entries
  tarvik_sparse **spill;  // or the result a spilled block was written into
  placed_arrays to;
  std::size_t most_rows;  // of any block
  // Blocks [0, placed_blocks) have finished at their place, ending at
  // placed_end: the end is stored first, the count after it (release).
  std::atomic<std::size_t> placed_blocks{0};
  std::atomic<std::size_t> placed_end{0};
  // The entries and rooms of the blocks finished so far.
  std::atomic<std::size_t> finished_entries{0}, finished_room{0};
};

// Rows [from, end) of a block (local row0 + i), whose entries are those of
// the staging from its first, placed where that entry goes: at `at`.
template <class Pointer, class Index>
void move_as(const placed_arrays &to, std::size_t row0, const tarvik_sparse &s, std::size_t from, std::size_t end,
             std::size_t at) noexcept {
  auto *indptr = static_cast<Pointer *>(to.indptr);
  for (std::size_t i = from; i < end; ++i) {
    indptr[row0 + i + 1] = static_cast<Pointer>(at + static_cast<std::size_t>(s.indptr[i + 1]));
  }
  copy_indices(static_cast<Index *>(to.indices) + at, s.indices.data(), s.entries);
  if (s.entries > 0) std::memcpy(to.values + at, s.values.data(), s.entries * sizeof(double));
}

void move_rows(const placing &p, std::size_t block, const tarvik_sparse &s, std::size_t from, std::size_t end,
               std::size_t at) noexcept {
  const auto row0 = static_cast<std::size_t>(p.bounds[block] - p.bounds[0]);
  const placed_arrays &to = p.to;
  if (to.pointer_bytes == 4) {
    move_as<std::int32_t, std::int32_t>(to, row0, s, from, end, at);
  } else if (to.index_bytes == 4) {
    move_as<std::int64_t, std::int32_t>(to, row0, s, from, end, at);
  } else {
    move_as<std::int64_t, std::int64_t>(to, row0, s, from, end, at);
  }
}

// The block in progress on a thread: where it writes, and its rows and
// entries already there.
struct block_drain {
  placing *p;
  std::size_t block;
  std::size_t at;
  std::size_t rows = 0, entries = 0;

  // Whether `count` more entries fit below the next block's room.
  bool fits(std::size_t count) const noexcept {
    const std::size_t end = p->first[block + 1], here = at + entries;
    return here <= end && count <= end - here;
  }
};

void drain(void *context, tarvik_sparse &staging, std::size_t rows) noexcept {
  auto &d = *static_cast<block_drain *>(context);
  if (!d.fits(staging.entries)) return;  // left to the block's end, which fails
  move_rows(*d.p, d.block, staging, d.rows, rows, d.at + d.entries);
  d.entries += staging.entries;
  d.rows = rows;
  staging.entries = 0;
}

bool make_ready(lane &l, const placing &p) noexcept {
  if (l.ready) return true;
  if (!l.writer.allocate(p.g->n())) return false;
  if (!p.cuts->edges_only && !l.lists.allocate(*p.g)) return false;
  if (!l.staging.indptr.reset(p.most_rows + 1) || !l.staging.indices.reserve(staging_entries) ||
      !l.staging.values.reserve(staging_entries)) {
    return false;
  }
  l.ready = true;
  return true;
}

tarvik_sparse *make_spill(std::size_t rows, std::size_t room) noexcept {
  void *block = heap::allocate(sizeof(tarvik_sparse));
  if (block == nullptr) return nullptr;
  auto *r = new (block) tarvik_sparse();
  // The room's bound at once (address space: only what is written is
  // touched); if the heap refuses, it grows as it goes.
  if (!r->indptr.reset(rows + 1) || !(r->indices.reserve(room) || r->indices.reserve(1)) ||
      !(r->values.reserve(room) || r->values.reserve(1))) {
    tarvik_sparse_free(r);
    return nullptr;
  }
  r->rows = rows;
  r->indptr[0] = 0;
  return r;
}

std::size_t room_of(const placing &p, std::size_t block) noexcept { return p.first[block + 1] - p.first[block]; }

void count_finished(placing &p, std::size_t block) noexcept {
  p.finished_entries.fetch_add(p.length[block], std::memory_order_relaxed);
  p.finished_room.fetch_add(room_of(p, block), std::memory_order_relaxed);
}

tarvik_status place_block(void *context, std::size_t worker, std::size_t block, const cancel_check &cancel) noexcept {
  auto &p = *static_cast<placing *>(context);
  lane &l = p.lanes[worker];
  if (!make_ready(l, p)) return TARVIK_OUT_OF_MEMORY;
  const auto b0 = static_cast<std::size_t>(p.bounds[block]), b1 = static_cast<std::size_t>(p.bounds[block + 1]);
  const bool at_place = p.placed_blocks.load(std::memory_order_acquire) == block;
  if (!at_place) {
    const std::size_t room = p.finished_room.load(std::memory_order_relaxed);
    if (room > 0 && p.finished_entries.load(std::memory_order_relaxed) < room / 2) {
      tarvik_sparse *own = make_spill(b1 - b0, room_of(p, block));
      if (own == nullptr) return TARVIK_OUT_OF_MEMORY;
      l.writer.restart(*own, {});
      const tarvik_status s = write_rows(*p.g, b0, b1, p.cuts->edges_only, l.writer, &l.lists, nullptr, cancel);
      l.writer.restart(l.none, {});
      p.spill[block] = own;  // freed with the call's others, whatever the status
      if (s != TARVIK_OK) return s;
      if (own->entries > room_of(p, block)) return TARVIK_OUT_OF_MEMORY;  // past its room
      p.start[block] = p.first[block];  // not in the arrays: only for the record
      p.length[block] = own->entries;
      count_finished(p, block);
      return TARVIK_OK;
    }
  }
  tarvik_sparse &staging = l.staging;
  block_drain d{&p, block, at_place ? p.placed_end.load(std::memory_order_relaxed) : p.first[block]};
  staging.entries = 0;
  staging.indptr[0] = 0;
  l.writer.restart(staging, {drain, &d});
  const tarvik_status s = write_rows(*p.g, b0, b1, p.cuts->edges_only, l.writer, &l.lists, nullptr, cancel);
  l.writer.restart(l.none, {});
  if (s != TARVIK_OK) return s;
  if (!d.fits(staging.entries)) return TARVIK_OUT_OF_MEMORY;
  move_rows(p, block, staging, d.rows, b1 - b0, d.at + d.entries);
  p.start[block] = d.at;
  p.length[block] = d.entries + staging.entries;
  staging.entries = 0;
  if (at_place) {
    p.placed_end.store(d.at + p.length[block], std::memory_order_relaxed);
    p.placed_blocks.store(block + 1, std::memory_order_release);
  }
  count_finished(p, block);
  return TARVIK_OK;
}

// ---- The moves ------------------------------------------------------------

// A piece of a block in a room that overlaps its place, or a whole block:
// spilled, or in a room that lies wholly above its place. A whole block is
// moved by one thread, straight from where it lies, so that the pages its
// move faults in lie apart from other threads' (threads faulting pages side
// by side wait on one another for the page table); it says it has been read
// once it has moved.
struct piece {
  std::size_t block;
  std::size_t from, end;  // the block's entries
  bool whole;
  bool spilled;
  // Where its entries lie before the move, in the arrays (not a spilled
  // block's): these ascend from piece to piece.
  std::size_t source_begin, source_end;
  std::atomic<int> read{0};
};

struct moves {
  placing *p;
  piece *pieces;
  const std::size_t *place;  // each block's place
  std::size_t entries;       // the end of the last place
};

void wait_for(const std::atomic<int> &flag) noexcept {
  for (unsigned spins = 0; flag.load(std::memory_order_acquire) == 0; ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

// Waits until the earlier pieces whose entries lie in [target, target +
// count) have been read.
void wait_for_readers(const piece *pieces, std::size_t unit, std::size_t target, std::size_t count) noexcept {
  for (std::size_t v = unit; v-- > 0;) {
    const piece &w = pieces[v];
    if (w.spilled) continue;
    if (w.source_end <= target) return;  // and so every one before it
    if (w.source_begin < target + count) wait_for(w.read);
  }
}

// The offsets of a block's rows, for its place: moved down with it from
// its room, or from its spill.
template <class Pointer>
void place_offsets(const placing &p, std::size_t block, std::size_t place) noexcept {
  const auto row0 = static_cast<std::size_t>(p.bounds[block] - p.bounds[0]);
  const auto rows = static_cast<std::size_t>(p.bounds[block + 1] - p.bounds[block]);
  Pointer *indptr = static_cast<Pointer *>(p.to.indptr) + row0 + 1;
  if (const tarvik_sparse *own = p.spill[block]) {
    for (std::size_t i = 0; i < rows; ++i) {
      indptr[i] = static_cast<Pointer>(place + static_cast<std::size_t>(own->indptr[i + 1]));
    }
  } else {
    const std::size_t shift = p.start[block] - place;
    for (std::size_t i = 0; i < rows; ++i) {
      indptr[i] = static_cast<Pointer>(static_cast<std::size_t>(indptr[i]) - shift);
    }
  }
}

// A spilled block's entries [from, from + count) to `target`, a piece's
// worth at a time, each one's pages given back once moved.
template <class Index>
bool move_spilled(const placing &p, const tarvik_sparse &own, std::size_t from, std::size_t count,
                  std::size_t target, const cancel_check &cancel) noexcept {
  for (std::size_t done = 0; done < count;) {
    if (done > 0 && cancel.raised()) return false;
    const std::size_t e = from + done, run = count - done < piece_entries ? count - done : piece_entries;
    copy_indices(static_cast<Index *>(p.to.indices) + target + done, own.indices.data() + e, run);
    std::memcpy(p.to.values + target + done, own.values.data() + e, run * sizeof(double));
    give_back_pages(own.indices.data() + e, run * sizeof(std::int32_t));
    give_back_pages(own.values.data() + e, run * sizeof(double));
    done += run;
  }
  return true;
}

void place_block_offsets(const placing &p, std::size_t block, std::size_t place) noexcept {
  if (p.to.pointer_bytes == 4) {
    place_offsets<std::int32_t>(p, block, place);
  } else {
    place_offsets<std::int64_t>(p, block, place);
  }
}

// The pages of entries [from, end) of the arrays that lie past every place,
// given back now, on the call's threads, rather than by the caller's trim.
void give_back_unused(const moves &m, std::size_t from, std::size_t end) noexcept {
  const placing &p = *m.p;
  const std::size_t unused = from > m.entries ? from : m.entries;
  if (end <= unused) return;
  const auto index_bytes = static_cast<std::size_t>(p.to.index_bytes);
  give_back_pages(static_cast<unsigned char *>(p.to.indices) + unused * index_bytes, (end - unused) * index_bytes);
  give_back_pages(p.to.values + unused, (end - unused) * sizeof(double));
}

// Entries [source, source + count) to `target`, which they do not overlap,
// a piece's worth at a time; false where the call's flags stopped it.
bool move_far(const moves &m, std::size_t source, std::size_t target, std::size_t count,
              const cancel_check &cancel) noexcept {
  const placing &p = *m.p;
  const auto index_bytes = static_cast<std::size_t>(p.to.index_bytes);
  auto *const indices = static_cast<unsigned char *>(p.to.indices);
  for (std::size_t done = 0; done < count;) {
    if (done > 0 && cancel.raised()) return false;
    const std::size_t run = count - done < piece_entries ? count - done : piece_entries;
    std::memcpy(indices + (target + done) * index_bytes, indices + (source + done) * index_bytes, run * index_bytes);
    std::memcpy(p.to.values + target + done, p.to.values + source + done, run * sizeof(double));
    give_back_unused(m, source + done, source + done + run);
    done += run;
  }
  return true;
}

tarvik_status move_piece(void *context, std::size_t worker, std::size_t unit, const cancel_check &cancel) noexcept {
  auto &m = *static_cast<moves *>(context);
  placing &p = *m.p;
  piece &own = m.pieces[unit];
  const std::size_t block = own.block, from = own.from, count = own.end - own.from;
  const std::size_t target = m.place[block] + from;
  const auto index_bytes = static_cast<std::size_t>(p.to.index_bytes);
  auto *const indices = static_cast<unsigned char *>(p.to.indices);
  const tarvik_sparse *spilled = p.spill[block];
  unsigned char *buffer = p.lanes[worker].buffer;
  if (own.whole && spilled == nullptr) {
    wait_for_readers(m.pieces, unit, target, count);
    const bool moved = move_far(m, p.start[block] + from, target, count, cancel);
    own.read.store(1, std::memory_order_release);  // stopped or not: no later piece waits for it in vain
    if (!moved) return TARVIK_CANCELLED;
    if (from == 0) place_block_offsets(p, block, m.place[block]);
    return TARVIK_OK;
  }
  if (spilled == nullptr) {
    const std::size_t source = p.start[block] + from;
    std::memcpy(buffer, indices + source * index_bytes, count * index_bytes);
    std::memcpy(buffer + count * index_bytes, p.to.values + source, count * sizeof(double));
    own.read.store(1, std::memory_order_release);
    give_back_unused(m, source, source + count);
  }
  // The earlier pieces whose entries lie where this one writes.
  wait_for_readers(m.pieces, unit, target, count);
  if (spilled != nullptr) {
    const bool moved = index_bytes == 4 ? move_spilled<std::int32_t>(p, *spilled, from, count, target, cancel)
                                        : move_spilled<std::int64_t>(p, *spilled, from, count, target, cancel);
    if (!moved) return TARVIK_CANCELLED;
  } else {
    std::memcpy(indices + target * index_bytes, buffer, count * index_bytes);
    std::memcpy(p.to.values + target, buffer + count * index_bytes, count * sizeof(double));
  }
  if (from == 0) place_block_offsets(p, block, m.place[block]);
  return TARVIK_OK;
}

// Whether block b, which moves, moves as one piece: spilled, or in a room
// that lies wholly above its place (as an empty block's does).
bool moved_whole(const placing &p, std::size_t b, std::size_t place) noexcept {
  return p.spill[b] != nullptr || p.start[b] - place >= p.length[b];
}

// The blocks that lie past their place moved down to it; `moved` receives
// how many. The call's flags are looked at before each piece and within a
// whole block's move, a piece's worth at a time: a piece handed out waits
// only for earlier ones, which are under way, and a whole block stopped
// part way says it has been read, so that no thread waits in vain.
tarvik_status move_blocks(placing &p, std::size_t blocks, const run_settings &run, std::size_t &entries,
                          std::size_t &moved) noexcept {
  scratch<std::size_t> place(blocks);
  if (!place.ok()) return TARVIK_OUT_OF_MEMORY;
  // A block moves where it was spilled or written elsewhere than its place.
  const auto moves_block = [&](std::size_t b) { return p.spill[b] != nullptr || p.start[b] != place[b]; };
  std::size_t end = 0, count = 0;
  moved = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    place[b] = end;
    end += p.length[b];
    if (moves_block(b)) {
      ++moved;
      count += moved_whole(p, b, place[b]) ? 1 : (p.length[b] + piece_entries - 1) / piece_entries;
    }
  }
  entries = end;
  if (moved == 0) return TARVIK_OK;
  piece *pieces = make_array<piece>(count);
  if (pieces == nullptr) return TARVIK_OUT_OF_MEMORY;
  std::size_t u = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!moves_block(b)) continue;
    const bool spilled = p.spill[b] != nullptr;
    const bool whole = moved_whole(p, b, place[b]);
    std::size_t from = 0;
    do {
      const std::size_t to = !whole && from + piece_entries < p.length[b] ? from + piece_entries : p.length[b];
      pieces[u].block = b;
      pieces[u].from = from;
      pieces[u].end = to;
      pieces[u].whole = whole;
      pieces[u].spilled = spilled;
      pieces[u].source_begin = p.start[b] + from;
      pieces[u].source_end = p.start[b] + to;
      ++u;
      from = to;
    } while (from < p.length[b]);
  }
  const std::size_t lanes = p.lane_count < count ? p.lane_count : count;
  const std::size_t buffer_bytes = piece_entries * (static_cast<std::size_t>(p.to.index_bytes) + sizeof(double));
  tarvik_status s = TARVIK_OK;
  for (std::size_t i = 0; i < lanes && s == TARVIK_OK; ++i) {
    if (p.lanes[i].buffer == nullptr) {
      p.lanes[i].buffer = static_cast<unsigned char *>(heap::allocate(buffer_bytes));
      if (p.lanes[i].buffer == nullptr) s = TARVIK_OUT_OF_MEMORY;
    }
  }
  if (s == TARVIK_OK) {
    moves m{&p, pieces, place.data(), end};
    run_settings on_lanes = run;
    on_lanes.workers = lanes;
    s = run_blocks(on_lanes, count, {move_piece, &m});
  }
  release_array(pieces, count);
  return s;
}

}  // namespace

bool block_room(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                std::size_t *first) noexcept {
  if (g.dense || !g.work_prefix.ok()) return false;
  const kernels::neighbour_sets &sets = g.sets;
  const std::uint64_t n = g.n(), k = cuts.top_k < 0 ? UINT64_MAX : static_cast<std::uint64_t>(cuts.top_k);
  // A row's entries at most: one per off-diagonal increment (or member),
  // at most n - 1, and with top_k at most k.
  const auto row_room = [&](std::size_t p) {
    const auto members = static_cast<std::uint64_t>(sets.offsets[p + 1] - sets.offsets[p]);
    const auto work = static_cast<std::uint64_t>(g.work_prefix[p + 1] - g.work_prefix[p]);
    std::uint64_t room = cuts.edges_only ? members : work - members;
    if (n > 0 && room > n - 1) room = n - 1;
    return room < k ? room : k;
  };
  std::uint64_t total = 0;
  first[0] = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto r0 = static_cast<std::size_t>(bounds[b]), r1 = static_cast<std::size_t>(bounds[b + 1]);
    if (cuts.top_k < 0) {
      // Without top_k, from the block's ends: its rows' increments (or
      // members), or rows x (n - 1) where less; both bound its entries.
      const auto members = static_cast<std::uint64_t>(sets.offsets[r1] - sets.offsets[r0]);
      const auto work = static_cast<std::uint64_t>(g.work_prefix[r1] - g.work_prefix[r0]);
      std::uint64_t room = cuts.edges_only ? members : work - members;
      const std::uint64_t most = n > 0 ? (r1 - r0) * (n - 1) : 0;
      total += room < most ? room : most;
    } else {
      for (std::size_t p = r0; p < r1; ++p) total += row_room(p);
    }
    if (total > SIZE_MAX) return false;
    first[b + 1] = static_cast<std::size_t>(total);
  }
  return true;
}

tarvik_status place_rows(const tarvik_graph &g, const std::int32_t *bounds, std::size_t blocks, const row_cuts &cuts,
                         const run_settings &run, const std::size_t *first, const placed_arrays &to,
                         std::size_t &entries, std::size_t *threads, std::size_t *moved,
                         std::size_t *spilled) noexcept {
  const std::size_t lanes = run.workers < blocks ? run.workers : blocks;
  std::size_t most_rows = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto rows = static_cast<std::size_t>(bounds[b + 1] - bounds[b]);
    most_rows = rows > most_rows ? rows : most_rows;
  }
  scratch<std::size_t> start(blocks), length(blocks);
  scratch<tarvik_sparse *> spill(blocks, true);
  void *room = lanes <= SIZE_MAX / sizeof(lane) ? heap::allocate(lanes * sizeof(lane)) : nullptr;
  if (!start.ok() || !length.ok() || !spill.ok() || room == nullptr) {
    heap::release(room);
    return TARVIK_OUT_OF_MEMORY;
  }
  auto *lane_array = static_cast<lane *>(room);
  for (std::size_t i = 0; i < lanes; ++i) new (lane_array + i) lane(cuts);
  if (to.pointer_bytes == 4) {
    static_cast<std::int32_t *>(to.indptr)[0] = 0;
  } else {
    static_cast<std::int64_t *>(to.indptr)[0] = 0;
  }
  placing p{&g, bounds, &cuts, first, lane_array, lanes, start.data(), length.data(), spill.data(), to, most_rows};
  tarvik_status s = run_blocks(run, blocks, {place_block, &p}, threads);
  std::size_t blocks_moved = 0;
  if (s == TARVIK_OK) s = move_blocks(p, blocks, run, entries, blocks_moved);
  if (moved != nullptr) *moved = blocks_moved;
  if (spilled != nullptr) {
    *spilled = 0;
    for (std::size_t b = 0; b < blocks; ++b) *spilled += spill[b] != nullptr;
  }
  for (std::size_t b = 0; b < blocks; ++b) tarvik_sparse_free(spill[b]);
  for (std::size_t i = 0; i < lanes; ++i) lane_array[i].~lane();
  heap::release(room);
  return s;
}

}  // namespace tarvik::graph
