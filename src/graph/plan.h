// Every choice of how a similarity is computed, in one place, for the
// one-call export (src/kernels/similarity.cpp) and for a handle (its
// builder and its whole calls) alike:
//   - the way of counting: neighbour lists with their transpose, or bit
//     rows (by row pairs or by column sums), from the cost model of the
//     instruction set and the degrees;
//   - how many members lists may hold while a dense matrix is read;
//   - a whole call's builder parts, pieces and blocks.
// Each choice is reported, so that tests can see which was made and why.
// (Counting the shared neighbours while the matrix is read was a third way
// for the export: measured slower than the lists on every instruction set,
// it is gone.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/isa/instruction_set.h"
#include "kernels/neighbour_sets.h"

struct tarvik_graph;

namespace tarvik::kernels {
enum class strategy;
}

namespace tarvik::plan {

enum class counting { none, lists, bit_rows };

// Why a way was chosen.
enum class reason {
  none,
  forced,   // asked for (tests)
  members,  // more members than lists can pay for, whatever their in-degrees
  cost,     // the model's prices compared, for these degrees and in-degrees
  no_bits,  // bit rows are neither at hand nor affordable: lists
  refused,  // the heap refused the other way's scratch
};

struct choice {
  counting way = counting::none;
  reason why = reason::none;
  double dense_ns = 0;    // the bit rows' price for the degrees
  double sparse_ns = -1;  // the lists' price for the in-degrees (negative: not priced)
  bool columns_cheaper = false;  // bit rows: column sums priced below row pairs
};

// The members that lists may hold while a dense matrix of order n is read
// before the sets move to bit rows for good (the export's read, and the
// room of a dense builder's lists): below the member limit of the dearest
// degrees, and below the size of the bit rows. 0 when bit rows are asked
// for, SIZE_MAX when lists are.
std::size_t reading_list_limit(std::size_t n, const kernels::isa_descriptor &isa,
                               kernels::strategy requested) noexcept;

// Whether bit rows may be added to sets held as lists: while they stay
// within twice the lists' own bytes (beyond that, a graph is too sparse for
// them to pay, and too large for them to be had).
bool bits_affordable(const kernels::neighbour_sets &sets) noexcept;

// The choice from the degrees alone, where they settle it: bit rows when
// asked for, when lists cannot be had (a read that gave them up), or
// (where bits_possible) when the members are more than lists can pay for;
// lists when asked for or when !bits_possible. Otherwise way is none, and
// the in-degrees decide.
choice choose_by_degrees(const kernels::neighbour_sets &sets, const kernels::isa_descriptor &isa,
                         kernels::strategy requested, bool lists_possible, bool bits_possible) noexcept;

// The room of a dense builder's lists, filled as its parts are linked: the
// members lists are kept for while reading, and the diagonal's.
std::size_t dense_list_room(std::size_t n, const kernels::isa_descriptor &isa) noexcept;

// The rest of the choice, from the in-degrees of the lists: bit rows where
// their price is below the lists'.
void choose_by_in_degrees(choice &c, const kernels::neighbour_sets &sets, const std::int32_t *in_degree,
                          const kernels::isa_descriptor &isa) noexcept;

// The choice turned to the other way, because the heap refused the scratch
// of the one chosen.
void refused(choice &c, counting instead) noexcept;

// ---- A handle's whole calls -------------------------------------------------

// A whole call's split: `pieces` of the work (between which the flags are
// read) grouped into `blocks` of consecutive pieces (handed to threads).
struct split {
  std::size_t pieces = 1, blocks = 1;
};

// Blocks for `rows` rows on `workers` workers: at most 4 per worker, each
// of at least 256 rows where there are that many; at least 1.
std::size_t block_count(std::size_t rows, std::size_t workers) noexcept;

// Builder parts for a build of order n on `workers` workers: for CSR, whose
// linking walks the rows once per part, at most 2 per worker, each of at
// least 256 rows where there are that many; for a dense matrix, one part
// per 64 rows, so that reading looks at the flags every 64 rows.
std::size_t build_parts(std::size_t n, bool csr, std::size_t workers) noexcept;

// Blocks of a build's reading and linking, for its parts: one per part of
// a dense matrix (64 rows each), and for CSR the blocks of the call.
std::size_t build_blocks(std::size_t n, std::size_t parts, bool csr, std::size_t workers) noexcept;

// The whole matrix of a handle, each piece a block of its own (the threads
// take them in turn): bit rows by row pairs in four runs of tiles per row
// block, by column sums in row blocks of tiles, where the handle has their
// slab, else as many pieces as blocks of the call (each piece builds one);
// lists in pieces of about 64 rows balanced by work. The dense pieces are
// of about equal numbers of tiles (or groups of column sums).
split plan_matrix(const tarvik_graph &g, std::size_t workers) noexcept;

// Blocks of a sparse query of `rows` rows: bit rows in whole row blocks.
std::size_t plan_sparse_blocks(const tarvik_graph &g, std::size_t rows, std::size_t workers) noexcept;

}  // namespace tarvik::plan
