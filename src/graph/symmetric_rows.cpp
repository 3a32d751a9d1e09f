// The union of a whole graph's cut rows with their transpose, on the call's
// threads, in two phases over the blocks of the rows. Most entries of a top
// k are mutual ((q, p) is in row q too, with the same bits), and those add
// nothing; only the others, the lonely ones, are moved:
//   send:   for each entry (p, q), whether p is in row q (a search of row
//           q's columns, which ascend; within a block, once a pair, from
//           its lower row); each lonely one appended as
//           (q, p, s) to the sending block's part for the block of row q
//           (for its group of blocks, where there are many);
//   gather: each block's additions, from every block's part for it in the
//           order of the senders, grouped by row (in column order, as they
//           were sent);
//   merge:  the destination asked for at the sum of the blocks' entries
//           and additions, and each block's rows merged forwards with
//           their additions into its place there, the block's result freed
//           as it is done.
// Nothing is written that another block writes, and no array has a place
// per vertex. Each block's part of the work is fixed, so the result does
// not depend on the threads.
#include "symmetric_rows.h"

#include <algorithm>
#include <cstdint>

#include "cancel.h"
#include "heap.h"
#include "scratch.h"

namespace tarvik::graph {
namespace {

struct lonely_entry {
  std::int32_t row, column;  // (q, p): to be added to row q
  double value;
};

// One sender's lonely entries for one receiver, in the sender's order.
struct part {
  lonely_entry *data = nullptr;
  std::size_t size = 0, room = 0;

  bool append(const lonely_entry &e) noexcept {
    if (size == room) {
      const std::size_t grown = room < 256 ? 256 : room * 2;
      void *moved = heap::reallocate(data, grown * sizeof(lonely_entry));
      if (moved == nullptr) return false;
      data = static_cast<lonely_entry *>(moved);
      room = grown;
    }
    data[size++] = e;
    return true;
  }
};

// Receivers are gathered in at most this many groups, so that the parts
// stay few however many blocks there are: a block reads its group's parts
// and takes its own rows' entries.
constexpr std::size_t most_groups = 64;

struct union_context {
  const std::int32_t *bounds;
  std::size_t blocks, groups;
  tarvik_sparse **results;
  part *parts;  // blocks x groups: [b * groups + g] from b to the blocks of group g

  std::size_t group_of(std::size_t block) const noexcept { return block * groups / blocks; }
};

// The block that holds row q.
std::size_t block_of(const union_context &c, std::size_t near, std::int32_t q) noexcept {
  if (q >= c.bounds[near] && q < c.bounds[near + 1]) return near;
  return static_cast<std::size_t>(std::upper_bound(c.bounds, c.bounds + c.blocks + 1, q) - c.bounds) - 1;
}

// The place of column p in the ascending columns [r, r + m), or null.
const std::int32_t *place_of(const std::int32_t *r, std::size_t m, std::int32_t p) noexcept {
  if (m == 0) return nullptr;
  // The last column <= p, if any, stays within [r, r + m).
  while (m > 1) {
    const std::size_t half = m / 2;
    r = r[half] <= p ? r + half : r;
    m -= half;
  }
  return *r == p ? r : nullptr;
}

tarvik_status send_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &c = *static_cast<union_context *>(context);
  const tarvik_sparse &r = *c.results[block];
  const std::int32_t *cols = r.indices.data();
  const double *values = r.values.data();
  part *parts = c.parts + block * c.groups;
  const auto p0 = c.bounds[block], p1 = c.bounds[block + 1];
  // Within the block, a pair is looked up once, from its lower row: where
  // row q > p holds p, that entry of row q is marked mutual, and row q
  // later takes an unmarked entry (q, p) for a lonely one.
  scratch<std::uint8_t> mutual(r.entries + 1, true);
  if (!mutual.ok()) return TARVIK_OUT_OF_MEMORY;
  for (std::size_t i = 0; i < r.rows; ++i) {
    if (i % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    const std::int32_t p = p0 + static_cast<std::int32_t>(i);
    for (auto e = static_cast<std::size_t>(r.indptr[i]); e < static_cast<std::size_t>(r.indptr[i + 1]); ++e) {
      const std::int32_t q = cols[e];
      bool lonely;
      std::size_t b = block;
      if (q >= p0 && q < p1) {
        if (q < p) {
          lonely = mutual[e] == 0;
        } else {
          const auto row = static_cast<std::size_t>(q - p0);
          const auto from = static_cast<std::size_t>(r.indptr[row]);
          const std::int32_t *at = place_of(cols + from, static_cast<std::size_t>(r.indptr[row + 1]) - from, p);
          if (at != nullptr) mutual[static_cast<std::size_t>(at - cols)] = 1;
          lonely = at == nullptr;
        }
      } else {
        b = block_of(c, block, q);
        const tarvik_sparse &s = *c.results[b];
        const auto row = static_cast<std::size_t>(q - c.bounds[b]);
        const auto from = static_cast<std::size_t>(s.indptr[row]);
        lonely = place_of(s.indices.data() + from, static_cast<std::size_t>(s.indptr[row + 1]) - from, p) == nullptr;
      }
      if (lonely && !parts[c.group_of(b)].append({q, p, values[e]})) return TARVIK_OUT_OF_MEMORY;
    }
  }
  return TARVIK_OK;
}

struct addition {
  std::int32_t column;
  double value;
};

// A block's additions, from the senders' parts for its group, one after
// another, grouped by row: at[i] the first of row i's. The senders' parts
// come in the order of their rows, and each in its rows' order, so each
// row's additions ascend already.
struct gathered {
  scratch<std::size_t> at;
  scratch<addition> added;
  std::size_t more = 0;
};

tarvik_status gather(const union_context &c, std::size_t block, std::size_t rows, gathered &g) noexcept {
  const std::int32_t p0 = c.bounds[block], p1 = c.bounds[block + 1];
  const part *parts = c.parts + c.group_of(block);
  if (!g.at.reset(rows + 1, true)) return TARVIK_OUT_OF_MEMORY;
  std::size_t *at = g.at.data();
  for (std::size_t from = 0; from < c.blocks; ++from) {
    const part &got = parts[from * c.groups];
    for (std::size_t j = 0; j < got.size; ++j) {
      const std::int32_t q = got.data[j].row;
      if (q >= p0 && q < p1) ++at[static_cast<std::size_t>(q - p0) + 1];
    }
  }
  for (std::size_t i = 0; i < rows; ++i) at[i + 1] += at[i];
  g.more = at[rows];
  if (g.more == 0) return TARVIK_OK;
  scratch<std::size_t> next(rows);
  if (!next.ok() || !g.added.reset(g.more)) return TARVIK_OUT_OF_MEMORY;
  std::copy(at, at + rows, next.data());
  for (std::size_t from = 0; from < c.blocks; ++from) {
    const part &got = parts[from * c.groups];
    for (std::size_t j = 0; j < got.size; ++j) {
      const lonely_entry &a = got.data[j];
      if (a.row >= p0 && a.row < p1) g.added[next[static_cast<std::size_t>(a.row - p0)]++] = {a.column, a.value};
    }
  }
  return TARVIK_OK;
}

struct into_context {
  union_context *c;
  gathered *blocks;
  const std::size_t *first;  // each block's first entry in the destination
  placed_arrays to;
};

tarvik_status gather_block(void *context, std::size_t, std::size_t block, const cancel_check &) noexcept {
  auto &x = *static_cast<into_context *>(context);
  return gather(*x.c, block, x.c->results[block]->rows, x.blocks[block]);
}

// Block b's rows merged with their additions, forwards, into the
// destination from its first entry; its result freed after.
template <class Pointer, class Index>
tarvik_status merge_into(into_context &x, std::size_t block, const cancel_check &cancel) noexcept {
  tarvik_sparse *&r = x.c->results[block];
  const gathered &g = x.blocks[block];
  const std::size_t row0 = static_cast<std::size_t>(x.c->bounds[block] - x.c->bounds[0]);
  auto *indptr = static_cast<Pointer *>(x.to.indptr) + row0 + 1;
  auto *indices = static_cast<Index *>(x.to.indices);
  double *values = x.to.values;
  const std::int32_t *cols = r->indices.data();
  const double *own = r->values.data();
  std::size_t out = x.first[block];
  for (std::size_t i = 0; i < r->rows; ++i) {
    if (i % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
    auto e = static_cast<std::size_t>(r->indptr[i]);
    const auto e1 = static_cast<std::size_t>(r->indptr[i + 1]);
    std::size_t t = g.at[i];
    const std::size_t t1 = g.at[i + 1];
    // A row's own columns and its additions are never the same column.
    while (e < e1 || t < t1) {
      if (t == t1 || (e < e1 && cols[e] < g.added[t].column)) {
        indices[out] = static_cast<Index>(cols[e]);
        values[out++] = own[e++];
      } else {
        indices[out] = static_cast<Index>(g.added[t].column);
        values[out++] = g.added[t++].value;
      }
    }
    indptr[i] = static_cast<Pointer>(out);
  }
  tarvik_sparse_free(r);
  r = nullptr;
  return TARVIK_OK;
}

tarvik_status merge_into_block(void *context, std::size_t, std::size_t block, const cancel_check &cancel) noexcept {
  auto &x = *static_cast<into_context *>(context);
  if (x.to.pointer_bytes == 4) return merge_into<std::int32_t, std::int32_t>(x, block, cancel);
  if (x.to.index_bytes == 4) return merge_into<std::int64_t, std::int32_t>(x, block, cancel);
  return merge_into<std::int64_t, std::int64_t>(x, block, cancel);
}

}  // namespace

tarvik_status symmetric_union_into(const tarvik_graph &, const run_settings &run, const std::int32_t *bounds,
                                   std::size_t blocks, tarvik_sparse **results, union_destination into,
                                   std::size_t &entries) noexcept {
  const std::size_t groups = std::min(blocks, most_groups);
  scratch<part> parts(blocks * groups, true);  // zero: empty parts
  gathered *each = make_array<gathered>(blocks);
  scratch<std::size_t> first(blocks + 1);
  tarvik_status s = parts.ok() && each != nullptr && first.ok() ? TARVIK_OK : TARVIK_OUT_OF_MEMORY;
  union_context c{bounds, blocks, groups, results, parts.data()};
  into_context x{&c, each, first.data(), {}};
  if (s == TARVIK_OK) s = run_blocks(run, blocks, {send_block, &c});
  if (s == TARVIK_OK) s = run_blocks(run, blocks, {gather_block, &x});
  if (s == TARVIK_OK) {
    first[0] = 0;
    for (std::size_t b = 0; b < blocks; ++b) first[b + 1] = first[b] + results[b]->entries + each[b].more;
    entries = first[blocks];
    s = into.make(into.context, entries, x.to);
  }
  if (s == TARVIK_OK) {
    if (x.to.pointer_bytes == 4) {
      static_cast<std::int32_t *>(x.to.indptr)[0] = 0;
    } else {
      static_cast<std::int64_t *>(x.to.indptr)[0] = 0;
    }
    s = run_blocks(run, blocks, {merge_into_block, &x});
  }
  release_array(each, blocks);
  if (parts.ok()) {
    for (std::size_t i = 0; i < blocks * groups; ++i) heap::release(parts[i].data);
  }
  return s;
}

}  // namespace tarvik::graph
