// The dense strategy: shared counts of every pair, one tile of row pairs at
// a time, each tile's values written to its place and its mirror. The
// counts come from AND and population count of bit rows, or, where the
// instruction set has them and they are cheaper, from column sums: for
// row i, the sum over its neighbours r (or over its non-neighbours, taken
// from the degrees) of the transposed bit rows of r.
#pragma once

#include "graph/cancel.h"
#include "isa/instruction_set.h"
#include "neighbour_sets.h"
#include "scratch.h"

namespace tarvik::kernels {

struct dense_workspace {
  scratch<std::int32_t> counts;  // tile_rows * tile_rows
  scratch<double> values;        // tile_rows * tile_rows
  scratch<double> mirror;        // tile_rows * tile_rows: values transposed
  bool allocate() noexcept;
};

// The transposed bit rows the column sums add, and the columns' degrees,
// built once from the bits form and only read after: group g's words of
// row r at slab[(g * rows + r) * group_words]. As large as the bit rows.
struct column_slab {
  scratch<std::uint64_t> slab;          // used_groups * rows * group_words
  scratch<std::int32_t> column_degree;  // used_groups * group_columns, zero past n
  bool ok() const noexcept { return slab.ok(); }
  // False if the heap refuses.
  bool build(const neighbour_sets &sets) noexcept;
  // The same in steps: the room (false if refused), then the columns of
  // column blocks [first_block, end_block) of 64 columns each; distinct
  // ranges write distinct words, so threads may fill them at once. Built
  // once every block is filled.
  bool allocate(const neighbour_sets &sets) noexcept;
  void fill(const neighbour_sets &sets, std::size_t first_block, std::size_t end_block) noexcept;
};

// Whether the dense strategy counts these sets by column sums (so that a
// handle may build their slab once).
bool counts_by_columns(const neighbour_sets &sets, const isa_descriptor &isa) noexcept;

// Overwrites the whole matrix with the similarities of `sets` (bits form),
// or, given a range of row blocks [first_block, end_block) of tile_rows
// rows each, every tile (bi, bj >= bi) of those blocks and its mirror:
// distinct block ranges write distinct entries, each pair counted once, so
// threads may write them at once, each with its own workspace.
// With `stream`, the output bypasses the caches.
// Without a slab (none given, and the scratch for one refused) the row
// pairs are counted.
// The column sums read `shared` where given, else a slab of their own.
// Returns whether the counts came from column sums.
bool write_dense(double *m, const neighbour_sets &sets, const isa_descriptor &isa,
                 dense_workspace &work, bool stream, std::size_t first_block = 0,
                 std::size_t end_block = SIZE_MAX, const column_slab *shared = nullptr) noexcept;

// A run of upper-triangle tiles in row-major order: from tile (first_block,
// first_column) up to, not including, tile (end_block, end_column), where
// a row block's tiles are (bi, bj) for bj = bi .. blocks - 1 and
// (b, b) stands for the start of row block b.
struct tile_span {
  std::size_t first_block, first_column, end_block, end_column;
};

// What a write of tiles did: whether its counts came from column sums, and
// whether it wrote every tile (false: the flags stopped it).
struct tiles_written {
  bool by_columns = false;
  bool complete = true;
};

// write_dense for the tiles of `span` only: distinct spans write distinct
// entries. Counted by column sums where `by_columns` (counts_by_columns()
// of the sets, which the caller may have at hand) and their scratch is
// granted. With `cancel`, its flags are looked at before each tile (and
// each group of column sums), and the write stops once they are raised.
tiles_written write_dense_tiles(double *m, const neighbour_sets &sets, const isa_descriptor &isa,
                                dense_workspace &work, bool stream, tile_span span, const column_slab *shared,
                                bool by_columns, const graph::cancel_check *cancel = nullptr) noexcept;

// Part `part` of `parts` (0 <= part < parts) of the tiles of a matrix of
// `blocks` row blocks: consecutive spans, together every tile once, each
// starting at a row block's first tile or at a column block that is a
// multiple of `align`, of about equal numbers of the units these places cut
// the row blocks into (tiles when align is 1; groups of column sums when it
// is their width, a group costing about the same however many of its tiles
// lie above the diagonal).
tile_span part_tiles(std::size_t blocks, std::size_t align, std::size_t part, std::size_t parts) noexcept;

// The same for the whole matrix of `sets`, split inside a row block only
// where no group of column sums is shared between two parts (when they
// count: `by_columns`, as counts_by_columns() says).
tile_span dense_part_tiles(const neighbour_sets &sets, bool by_columns, std::size_t part, std::size_t parts) noexcept;

// Runs [r0, r1) of the similarities, run p to out + (p - r0) * stride (n
// entries, diagonal +0.0), counted by row pairs and nothing mirrored.
void write_dense_rows(double *out, std::size_t stride, std::size_t r0, std::size_t r1,
                      const neighbour_sets &sets, const isa_descriptor &isa, dense_workspace &work) noexcept;

// dense_cost_ns(), and whether the model prices column sums below row
// pairs for these degrees (rows entries) where the table can take them
// (counts_by_columns()), from one pass over the degrees.
struct dense_price {
  double ns;
  bool by_columns;
};
dense_price price_dense(std::size_t n, const std::int32_t *degree, const cost_model &costs) noexcept;

// Estimated time of write_dense, storing its tiles included, in nanoseconds,
// from the degrees (rows entries), or before they are known (null) for the
// dearest degrees.
double dense_cost_ns(std::size_t n, const std::int32_t *degree, const simd_ops &ops,
                     const cost_model &costs) noexcept;

}  // namespace tarvik::kernels
