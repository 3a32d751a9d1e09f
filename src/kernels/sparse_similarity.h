// The sparse strategy: the shared counts of run p are accumulated from the
// reverse sets of p's neighbours, so only pairs that share a neighbour cost
// a count; the run is then built in cache and written out in one stream,
// +0.0 wherever nothing is shared.
#pragma once

#include "isa/instruction_set.h"
#include "neighbour_sets.h"
#include "scratch.h"

namespace tarvik::kernels {

struct sparse_workspace {
  // counts (n, zero between runs) and touched (n) share one block, offset so
  // that an entry of one never sits a multiple of 4 KiB from the same entry
  // of the other (loads of counts would otherwise wait on touched's stores).
  scratch<std::int32_t> block;
  std::int32_t *counts = nullptr;
  std::int32_t *touched = nullptr;
  scratch<double> run;            // n, zero between runs

  // Heavy vertices r (large in-degree) add their reverse set as a bitmap in
  // one vector pass rather than one count at a time, where the instruction
  // set has that pass: heavy_slot[r] is r's bitmap number or -1.
  scratch<std::int32_t> heavy_slot;
  scratch<std::uint64_t> heavy_bits;
  std::size_t heavy_words = 0;

  bool allocate(const neighbour_sets &sets, const reverse_sets &reverse,
                const std::int32_t *in_degree, const isa_descriptor &isa) noexcept;
};

// Writes runs [r0, r1) of the similarities of `sets` (lists form), run p
// to out + (p - r0) * stride (n entries); `reverse` is its transpose. With
// `stream`, runs bypass the caches on the way out. Each run is counted on
// its own, so distinct row ranges may be written by distinct threads, each
// with its own workspace.
// Returns how many runs were finished through their touched entries (the
// rest were finished whole).
//
// A run finished through its touched entries is stored whole, unless
// `scatter` vouches for its row of out: then only the touched entries (the
// diagonal and every member of N(p) among them) are stored, with plain
// stores, and the rest of the row is left as it is, +0.0 as promised.
struct scatter_rows {
  bool all = false;                       // every row of out holds +0.0
  const std::uint8_t *plain = nullptr;    // else row p holds +0.0 outside N(p) and p where plain[p]
  bool vouches(std::size_t p) const noexcept { return all || (plain != nullptr && plain[p] != 0); }
};
std::size_t write_sparse(double *out, std::size_t stride, std::size_t r0, std::size_t r1,
                         const neighbour_sets &sets, const reverse_sets &reverse, const isa_descriptor &isa,
                         sparse_workspace &work, bool stream, scatter_rows scatter = {}) noexcept;

// Estimated time of write_sparse beyond streaming the output, in
// nanoseconds, from the sets (lists form) and their in-degrees.
double sparse_cost_ns(const neighbour_sets &sets, const std::int32_t *in_degree,
                      const isa_descriptor &isa) noexcept;

// The rule by which write_sparse finishes a run of n entries whose counts
// took `increments` increments (or, for a run built from stored pairs, has
// that many touched entries): through its touched entries rather than
// whole, and the estimated time of that finish, in nanoseconds.
bool finishes_touched(double increments, std::size_t n, const cost_model &costs) noexcept;
double run_finish_ns(double increments, std::size_t n, const cost_model &costs) noexcept;

// A count of list members beyond which the sparse strategy is taken to cost
// more than `dense_ns`, whatever the in-degrees.
std::size_t sparse_member_limit(std::size_t n, double dense_ns, const isa_descriptor &isa) noexcept;

}  // namespace tarvik::kernels
