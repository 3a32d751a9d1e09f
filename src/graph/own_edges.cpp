// The graph's own edges of a handle with lists: for row p, each q of N(p)
// but p, with k = |N(p) & N(q)|. The values come from the same
// similarities() as every other row, so they are the full result's bits.
//
// k is the same for (p, q) and (q, p), so a pair of rows of the block is
// counted once: row p counts its members q > p, and where p is in N(q) too
// the count is kept at p's place in q's list, for row q to take instead of
// counting again.
//
// A pair is counted in one of two ways, which give the same k:
//   windows: where both lists lie within 128 consecutive vertices (as the
//            rows of a graph numbered along its neighbourhoods do), each
//            list as the 128 bits from its least member, the one shifted
//            onto the other, k the ones of their AND;
//   marks:   else N(p) is marked in n bytes and the marks of N(q)'s members
//            read, |N(q)| loads.
// The scratch is O(n) bytes, and a count per member and a window per row
// of a chunk of rows.
#include <algorithm>
#include <cstring>

#include "sparse_cuts.h"

namespace tarvik::graph {
namespace {

// How many members of the list [r, end) are marked (marks are 0 or 1). Four
// sums, for four loads at a time; the list's first len % 4 members are
// read first, masked, so that the rest go four by four.
inline std::int32_t marked(const std::uint8_t *mark, const std::int32_t *r, const std::int32_t *end) noexcept {
  const auto len = static_cast<std::size_t>(end - r);
  if (len < 4) {
    std::int32_t k = 0;
    for (; r != end; ++r) k += mark[*r];
    return k;
  }
  const std::size_t rest = len % 4;
  std::int32_t a = mark[r[0]] & (rest > 0), b = mark[r[1]] & (rest > 1), c = mark[r[2]] & (rest > 2), d = 0;
  for (r += rest; r != end; r += 4) {
    a += mark[r[0]];
    b += mark[r[1]];
    c += mark[r[2]];
    d += mark[r[3]];
  }
  return a + b + c + d;
}

// A list as the bits of the 128 vertices from `base` (its least member);
// base < 0 where its members spread wider.
struct window {
  std::int32_t base = -1;
  std::uint64_t low = 0, high = 0;  // vertices base .. base + 63, base + 64 ..
};

window window_of(const std::int32_t *r, const std::int32_t *end) noexcept {
  window w;
  if (r == end || end[-1] - r[0] >= 128) return w;
  w.base = r[0];
  for (; r != end; ++r) {
    const auto at = static_cast<std::uint32_t>(*r - w.base);
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    w.low |= at < 64 ? bit : 0;
    w.high |= at < 64 ? 0 : bit;
  }
  return w;
}

// The ones of two words, summed (without a pop count instruction, which
// the code for every machine cannot assume).
inline std::int32_t ones(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t m1 = 0x5555555555555555u, m2 = 0x3333333333333333u, m4 = 0x0f0f0f0f0f0f0f0fu;
  a -= (a >> 1) & m1;
  b -= (b >> 1) & m1;
  // Each 4 bits of the sum hold at most 8.
  const std::uint64_t s = ((a & m2) + ((a >> 2) & m2)) + ((b & m2) + ((b >> 2) & m2));
  const std::uint64_t bytes = (s & m4) + ((s >> 4) & m4);
  return static_cast<std::int32_t>((bytes * 0x0101010101010101u) >> 56);
}

// |N(p) & N(q)| from their windows: the one of the higher base shifted
// onto the other (two words shifted by s < 128 as one of 128 bits). q is
// in N(p) and in N(q), so the bases are less than 128 apart.
inline std::int32_t shared_in_windows(const window &p, const window &q) noexcept {
  const bool q_higher = q.base >= p.base;
  const window &low = q_higher ? p : q, &high = q_higher ? q : p;
  const auto s = static_cast<unsigned>(high.base - low.base);
  const unsigned t = s % 64;
  const std::uint64_t moved = high.low << t;
  const std::uint64_t carried = (high.low >> 1) >> (63 - t);  // high.low >> (64 - t), 0 for t = 0
  const bool far = s >= 64;
  const std::uint64_t at_low = far ? 0 : moved, at_high = far ? moved : (high.high << t) | carried;
  return ones(low.low & at_low, low.high & at_high);
}

}  // namespace

tarvik_status own_edges_from_lists(const tarvik_graph &g, std::size_t r0, std::size_t r1, row_writer &writer,
                                   const cancel_check &cancel) noexcept {
  const kernels::neighbour_sets &sets = g.sets;
  const kernels::simd_ops &ops = g.isa->kernels;
  const std::size_t n = sets.n;
  const std::int32_t *members = sets.members.data();
  // The rows go in chunks of `chunk`, and a count is kept for a later row
  // of the same chunk: the chunk's scratch stays in the caches, and the
  // pairs of two chunks (of a graph numbered along its neighbourhoods, a
  // few) are counted twice.
  constexpr std::size_t chunk = sparse_check_rows;
  std::size_t most_members = 1;
  for (std::size_t c0 = r0; c0 < r1; c0 += chunk) {
    const std::size_t c1 = std::min(r1, c0 + chunk);
    most_members = std::max(most_members, sets.offsets[c1] - sets.offsets[c0]);
  }
  scratch<std::uint8_t> marks(n, true);
  scratch<std::int32_t> cols(n), shared(n), degree(n);
  scratch<double> values(n);
  // kept[e - first]: the count of the pair at member place e of a row of
  // the chunk, counted by an earlier row; 0 where none was (a pair counted
  // shares at least q). next[q - c0]: the place in N(q) of the next lower
  // member that may bring its count. The lower members bring theirs in
  // ascending order, so each place is passed once.
  scratch<std::int32_t> kept(most_members);
  scratch<std::size_t> next(chunk);
  scratch<window> windows(chunk);
  if (!marks.ok() || !cols.ok() || !shared.ok() || !degree.ok() || !values.ok() || !kept.ok() || !next.ok() ||
      !windows.ok()) {
    return TARVIK_OUT_OF_MEMORY;
  }
  std::uint8_t *mark = marks.data();
  for (std::size_t c0 = r0; c0 < r1; c0 += chunk) {
    if (cancel.raised()) return TARVIK_CANCELLED;
    const std::size_t c1 = std::min(r1, c0 + chunk), first = sets.offsets[c0];
    std::memset(kept.data(), 0, (sets.offsets[c1] - first) * sizeof(std::int32_t));
    for (std::size_t q = c0; q < c1; ++q) {
      next[q - c0] = sets.offsets[q];
      windows[q - c0] = window_of(sets.begin(q), sets.end(q));
    }
    for (std::size_t p = c0; p < c1; ++p) {
      const std::int32_t *begin = sets.begin(p), *end = sets.end(p);
      const window &own = windows[p - c0];
      const bool in_window = own.base >= 0;
      // The members' lists of the rows ahead, which lie anywhere, are asked
      // for early where they are read by their marks: the offsets two rows
      // ahead, the lists one row ahead.
      if (!in_window) {
        if (p + 2 < r1) {
          for (const std::int32_t *q = sets.begin(p + 2); q != sets.end(p + 2); ++q) {
            __builtin_prefetch(sets.offsets.data() + *q);
          }
        }
        if (p + 1 < r1) {
          for (const std::int32_t *q = sets.begin(p + 1); q != sets.end(p + 1); ++q) {
            if (static_cast<std::size_t>(*q) > p + 1) __builtin_prefetch(sets.begin(*q));
          }
        }
      }
      const auto self = static_cast<std::int32_t>(p);
      // p is in N(p): the members below it, then those above.
      const std::int32_t *middle = begin;
      for (const std::int32_t *r = begin; r != end; ++r) {
        mark[*r] = 1;
        middle += *r < self;
      }
      // Members ascend, so the row comes out in column order; where no top
      // k is chosen it goes straight into the result.
      std::int32_t *row_cols = cols.data();
      double *row_values = values.data();
      const auto count = static_cast<std::size_t>(end - begin) - 1;
      if (writer.in_place() && !writer.room(count, row_cols, row_values)) return TARVIK_OUT_OF_MEMORY;
      const std::int32_t *own_kept = kept.data() + (sets.offsets[p] - first);
      const auto shared_with = [&](std::int32_t q) noexcept {
        const auto row = static_cast<std::size_t>(q);
        if (in_window && row >= c0 && row < c1 && windows[row - c0].base >= 0) {
          return shared_in_windows(own, windows[row - c0]);
        }
        return marked(mark, sets.begin(row), sets.end(row));
      };
      std::size_t i = 0;
      for (const std::int32_t *r = begin; r != middle; ++r, ++i) {
        const std::int32_t q = *r;
        std::int32_t k = own_kept[i];
        if (k == 0) k = shared_with(q);
        row_cols[i] = q;
        shared[i] = k;
        degree[i] = sets.degree[q];
      }
      for (const std::int32_t *r = middle + 1; r < end; ++r, ++i) {
        const std::int32_t q = *r;
        const std::int32_t k = shared_with(q);
        // Brought to row q, where p is in N(q): the lower members of N(q)
        // that bring none are passed over.
        if (static_cast<std::size_t>(q) < c1) {
          std::size_t &at = next[static_cast<std::size_t>(q) - c0];
          while (members[at] < self) ++at;  // q is in N(q), above p: it ends there
          if (members[at] == self) kept[at++ - first] = k;
        }
        row_cols[i] = q;
        shared[i] = k;
        degree[i] = sets.degree[q];
      }
      for (const std::int32_t *r = begin; r != end; ++r) mark[*r] = 0;
      ops.similarities(shared.data(), sets.degree[p], degree.data(), count, row_values);
      if (writer.in_place()) {
        writer.commit(p - r0, count);
      } else if (!writer.emit(p - r0, row_cols, row_values, count)) {
        return TARVIK_OUT_OF_MEMORY;
      }
    }
  }
  return TARVIK_OK;
}

}  // namespace tarvik::graph
