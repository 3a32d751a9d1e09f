// Counting while the matrix is read: the sparse strategy with its counting
// moved into the reading pass. The export is in place, so every run is read
// before anything is written; once run p's list N(p) is known, the counts
// k(p, q) for every q < p follow from the transpose of the runs read so far
// (each pair counted once: k(q, p) = k(p, q)), and are kept as sparse pairs
// (column, count) in column order. The writing pass then only gathers each
// run's pairs, those of its own run (q < p) and those of later runs that
// name it (q > p), and streams the values out.
//
// The stored pairs and the writer's block of transposed pairs are held to
// one byte per matrix entry, n * n bytes in all; past that, or when the heap
// refuses, or when the model prices the dense strategy below what counting
// has cost so far, the reader lets go of everything it holds and the read
// goes on as it would have without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growing_array.h"
#include "isa/instruction_set.h"
#include "neighbour_sets.h"
#include "scratch.h"

namespace tarvik::kernels {

// What became of counting while reading, in one call.
enum class counted_read {
  not_tried,  // not asked for (a strategy was forced), or priced out
              // before the read (counting_while_reading_pays)
  ran,        // the call's values came from it
  over_cap,   // the stored pairs would outgrow n * n bytes
  refused,    // the heap refused its scratch
  dearer,     // the model priced the dense strategy below it
  outgrown,   // the lists outgrew their limit, and the sets moved to bits
};

// A pair's count as stored: the other vertex and k.
struct counted_pair {
  std::int32_t column;
  std::int32_t count;
};

// Whether the model prices counting while reading below the sparse
// writer's own counting, before anything is read: an increment while
// reading and the pair it may store, against the two increments (k(p, q)
// and k(q, p)) that it spares the writer.
bool counting_while_reading_pays(const cost_model &costs) noexcept;

class counted_reader {
 public:
  // Ready to count the runs of an order-n matrix (n >= 1) as they are read
  // into lists of at most `list_limit` members in all, unless its scratch
  // is refused (outcome() then says so). Once the lists pass that limit
  // (the sets are about to move to bits), everything is released.
  void begin(std::size_t n, std::size_t list_limit, const isa_descriptor &isa) noexcept;

  // The listener for read_neighbour_sets(): counts run p against the runs
  // before it; false once counting has stopped for good.
  static bool listen(void *reader, const neighbour_sets &sets, std::size_t p) noexcept;

  // After the read, whether every run was counted and the writer's scratch
  // fits beside the stored pairs, and the model prices the writing pass
  // below `dense_ns`. If not, everything is released and outcome() says why.
  bool complete(const neighbour_sets &sets, double dense_ns) noexcept;

  // Overwrites the matrix from the stored pairs (after complete()); with
  // `stream`, the runs bypass the caches. Returns the runs finished through
  // their touched entries.
  std::size_t write(double *m, const neighbour_sets &sets, bool stream) noexcept;

  // Releases every block held.
  void release() noexcept;

  counted_read outcome() const noexcept { return outcome_; }
  // The model's prices: what counting cost while reading, and what writing
  // costs (after complete()).
  double counting_ns() const noexcept { return counting_ns_; }
  double writing_ns() const noexcept { return writing_ns_; }
  // The stored pairs (each pair once).
  std::size_t pairs() const noexcept { return stored_; }

 private:
  bool count_run(const neighbour_sets &sets, std::size_t p) noexcept;
  bool add_to_transpose(const neighbour_sets &sets, std::size_t p) noexcept;
  void stop(counted_read why) noexcept;

  std::size_t n_ = 0;
  const isa_descriptor *isa_ = nullptr;
  counted_read outcome_ = counted_read::not_tried;
  bool counting_ = false;
  std::size_t runs_ = 0;  // runs counted so far
  double dense_floor_ns_ = 0;
  double counting_ns_ = 0;
  double writing_ns_ = 0;
  std::size_t pair_limit_ = 0;  // n * n bytes, in pairs
  std::size_t list_limit_ = 0;

  // Per vertex: the count (zero between runs), and the runs' scratch.
  scratch<std::int32_t> counts_;
  scratch<std::int32_t> touched_;
  scratch<std::uint64_t> marks_;  // bit q for every touched q < p
  // The transpose of the runs read so far, in chunks of chunk_members
  // vertices and the next chunk's number: chunk c at chunks_[c * 16].
  growing_array<std::int32_t> chunks_;
  std::size_t chunk_count_ = 0;
  scratch<std::int32_t> in_degree_;  // so far
  scratch<std::uint32_t> head_, tail_;

  // Run p's pairs (q < p), ascending, at pairs_[offsets_[p] .. offsets_[p + 1]),
  // and the number of later runs naming each vertex (rows entries, zero past
  // n, so that it serves as a degree array too).
  growing_array<counted_pair> pairs_;
  std::size_t stored_ = 0;
  scratch<std::size_t> offsets_;
  scratch<std::int32_t> named_;

  // The writer's: a block of runs' pairs from later runs, and each run's
  // next unread pair.
  scratch<counted_pair> block_;
  std::size_t block_pairs_ = 0;
  scratch<std::size_t> cursor_;
  scratch<double> run_;
};

}  // namespace tarvik::kernels
