// The cut of one sparse row: its candidates (columns ascending, values > 0)
// kept where value >= a threshold, then the top k of those in the row's
// order: the larger value first; among equal values the lower key (a key
// per column, or the column itself); among equal keys the lower column.
// What is kept stays in column order.
//
// The work is proportional to the row's candidates: the k-th largest of
// the maxima of disjoint groups of candidates is a floor that the k-th
// best cannot be below (those maxima are candidates), so one pass keeps
// only what reaches it; the k-th value of the few left is then selected,
// and a last pass keeps what is above it and, of the ties at it, those
// first in the row's order. The passes over a row's candidates have a
// plain form and, on x86-64 CPUs with AVX-512, one with 8 values a step;
// both give the same rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa/instruction_set.h"
#include "scratch.h"

namespace tarvik::graph {

struct row_loops;  // the passes over a row's candidates, one set per form

class row_select {
 public:
  // top_k < 0: no limit; min_value null: no threshold; tie_key null: the
  // column is the key, else n keys, one per column. Rows have at most n - 1
  // candidates. False if the heap refuses the scratch (O(n + k)).
  // The passes are those of `isa` (which this CPU runs), by default the
  // graph library's.
  bool configure(std::int64_t top_k, const double *min_value, const std::int32_t *tie_key,
                 std::size_t n) noexcept;
  bool configure(std::int64_t top_k, const double *min_value, const std::int32_t *tie_key, std::size_t n,
                 const kernels::isa_descriptor &isa) noexcept;

  // The passes chosen: "avx512" or "plain".
  const char *passes() const noexcept;

  // Whether a row always comes through whole.
  bool keeps_all() const noexcept { return top_k_ < 0 && min_value_ == nullptr; }

  // Cuts the row's `count` candidates in place: what is kept moves to the
  // front of cols and values, in column order; returns how many.
  std::size_t cut(std::int32_t *cols, double *values, std::size_t count) noexcept;


 private:
  std::size_t threshold(std::int32_t *cols, double *values, std::size_t count, double floor) const noexcept;
  std::size_t best_one(std::int32_t *cols, double *values, std::size_t count) const noexcept;
  std::size_t best_k(std::int32_t *cols, double *values, std::size_t count) noexcept;

  const row_loops *loops_ = nullptr;
  std::int64_t top_k_ = -1;
  const double *min_value_ = nullptr;
  const std::int32_t *tie_key_ = nullptr;
  std::size_t k_ = 0;  // the k that rows are cut to, where one can pass it
  scratch<double> maxima_;       // k > 32: the groups' maxima
  scratch<double> order_;        // n: the values that reach the floor, reordered to select the k-th
  scratch<double> spare_;        // n: the other buffer of that select
  scratch<std::int32_t> keys_;   // n, with tie keys: the keys of the ties
  scratch<std::int32_t> spare_keys_;  // n, with tie keys: the other buffer of their select
};

}  // namespace tarvik::graph
