// The queries on a finished handle, behind the C functions; arguments
// already checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cancel.h"
#include "graph.h"
#include "growing_array.h"
#include "heap.h"
#include "large_pages.h"
#include "kernels/dense_similarity.h"
#include "kernels/sparse_similarity.h"

namespace tarvik::graph {

// Whether a pointer is aligned as its element type (null is).
template <class T>
bool aligned(const T *p) noexcept {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// `count` value-initialised T on the heap (null if refused), and their
// release (null is ignored).
template <class T>
T *make_array(std::size_t count) noexcept {
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  void *block = heap::allocate(count * sizeof(T));
  if (block == nullptr) return nullptr;
  T *items = static_cast<T *>(block);
  for (std::size_t i = 0; i < count; ++i) new (items + i) T();
  return items;
}

template <class T>
void release_array(T *items, std::size_t count) noexcept {
  if (items == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) items[i].~T();
  heap::release(items);
}

// A result's array: grown in place where the heap can remap it (large
// blocks, as results are), so that it is neither copied nor faulted in twice
// as it grows. Its rows are written once, in order, so it stays on the
// system's small pages, whose first touch costs the same every time (a
// large page may first wait for the system to assemble one).
template <class T>
using result_array = growing_array<T>;

}  // namespace tarvik::graph

struct tarvik_sparse {
  std::size_t rows = 0, columns = 0, entries = 0;
  tarvik::scratch<std::int64_t> indptr;  // rows + 1
  tarvik::graph::result_array<std::int32_t> indices;
  tarvik::graph::result_array<double> values;
};

// The whole-matrix write with every part's scratch taken up front.
struct tarvik_matrix_writer {
  const tarvik_graph *graph = nullptr;
  std::size_t parts = 0;
  tarvik::scratch<std::int32_t> bounds;  // sparse: the parts' rows
  // One workspace per part, of the kind the handle counts with.
  tarvik::kernels::dense_workspace *dense = nullptr;
  tarvik::kernels::sparse_workspace *sparse = nullptr;
  int buffer = TARVIK_BUFFER_ANY;  // what the buffer holds before the write
  ~tarvik_matrix_writer();
};

namespace tarvik::graph {

tarvik_status make_matrix_writer(const tarvik_graph &g, std::size_t parts, tarvik_matrix_writer *&out,
                                 int buffer = TARVIK_BUFFER_ANY) noexcept;
void write_prepared_part(tarvik_matrix_writer &w, double *m, std::size_t part) noexcept;

// Part `part` of `parts` of the whole matrix, through the workspace of the
// handle's way of counting (`dense` or `sparse`); `bounds`, the parts' rows
// when counting by lists (partition()). With `cancel`, bit rows look at its
// flags before each tile; false when they stopped the part.
bool write_part(const tarvik_graph &g, double *m, std::size_t part, std::size_t parts, const std::int32_t *bounds,
                kernels::dense_workspace *dense, kernels::sparse_workspace *sparse,
                kernels::scatter_rows scatter = {}, const cancel_check *cancel = nullptr) noexcept;
// The rows of m a write may scatter into, as far as the writer can vouch
// for them, for a buffer state (TARVIK_BUFFER_*).
kernels::scatter_rows scatter_for(const tarvik_graph &g, const double *m, int buffer) noexcept;

tarvik_status dense_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, double *out,
                         std::size_t stride) noexcept;
tarvik_status write_matrix_part(const tarvik_graph &g, double *m, std::size_t part, std::size_t parts) noexcept;

// The counting work of rows [r0, r1).
std::int64_t work(const tarvik_graph &g, std::size_t r0, std::size_t r1) noexcept;
tarvik_status partition(const tarvik_graph &g, std::size_t blocks, std::int32_t *bounds) noexcept;
// Rows [r0, r1) in `blocks` consecutive ranges of about equal work (bounds:
// blocks + 1 entries, from r0 to r1); for bit rows, of whole row blocks.
tarvik_status partition_range(const tarvik_graph &g, std::size_t r0, std::size_t r1, std::size_t blocks,
                              std::int32_t *bounds) noexcept;

// How the rows of a handle with lists were put in column order: by reading
// the counts of their span in order, from bits, or by sorting their list.
struct sparse_rows_report {
  std::size_t in_span_order = 0, from_bits = 0, sorted_lists = 0;
  bool wide_counts = false;  // counted in 32-bit cells (a degree past 65535)
};

// top_k < 0: no limit; min_value null: no threshold. TARVIK_CANCELLED when
// `cancel` is raised (every sparse_check_rows rows, or 64 of a dense handle).
tarvik_status sparse_rows(const tarvik_graph &g, std::size_t r0, std::size_t r1, std::int64_t top_k,
                          const double *min_value, tarvik_sparse *&out,
                          sparse_rows_report *report = nullptr, const cancel_check &cancel = {}) noexcept;

}  // namespace tarvik::graph
