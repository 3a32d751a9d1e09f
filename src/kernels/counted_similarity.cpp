#include "counted_similarity.h"

#include <algorithm>

#include "dense_similarity.h"
#include "heap.h"
#include "sparse_similarity.h"

namespace tarvik::kernels {
namespace {

// The transpose's chunks: 15 vertices and the number of the next chunk.
constexpr std::size_t chunk_words = 16;
constexpr std::size_t chunk_members = chunk_words - 1;
constexpr std::size_t most_chunks = INT32_MAX;

// The writer gathers the pairs that later runs hold for a block of runs at
// a time: consecutive runs while they are named at most 2n times in all
// (16n bytes of pairs, a quarter of a megabyte at order 8,000), or one run
// named more often.
std::size_t block_end(const std::int32_t *named, std::size_t p0, std::size_t n) noexcept {
  const std::size_t budget = 2 * n;
  std::size_t sum = static_cast<std::size_t>(named[p0]);
  std::size_t p1 = p0 + 1;
  while (p1 < n && sum + static_cast<std::size_t>(named[p1]) <= budget) {
    sum += static_cast<std::size_t>(named[p1++]);
  }
  return p1;
}

}  // namespace

bool counting_while_reading_pays(const cost_model &costs) noexcept {
  return costs.counted_increment_ns + costs.counted_pair_ns < 2 * costs.increment_ns;
}

void counted_reader::begin(std::size_t n, std::size_t list_limit, const isa_descriptor &isa) noexcept {
  n_ = n;
  list_limit_ = list_limit;
  isa_ = &isa;
  runs_ = 0;
  stored_ = 0;
  chunk_count_ = 0;
  counting_ns_ = 0;
  writing_ns_ = 0;
  // One byte per matrix entry, in pairs.
  pair_limit_ = n * n / sizeof(counted_pair);
  const std::size_t rows = (n + tile_rows - 1) / tile_rows * tile_rows;
  const std::size_t words = (n + 63) / 64;
  if (!counts_.reset(n, true) || !touched_.reset(n) || !marks_.reset(words, true) ||
      !in_degree_.reset(n, true) || !head_.reset(n) || !tail_.reset(n) || !offsets_.reset(n + 1) ||
      !named_.reset(rows, true)) {
    stop(counted_read::refused);
    return;
  }
  offsets_[0] = 0;
  // What the dense strategy costs at the least, whatever the degrees (those
  // of named_, all zero, give the cheapest column sums): once counting has
  // cost more than this, it cannot pay.
  dense_floor_ns_ = dense_cost_ns(n, named_.data(), isa.kernels, isa.costs);
  outcome_ = counted_read::not_tried;
  counting_ = true;
}

bool counted_reader::listen(void *reader, const neighbour_sets &sets, std::size_t p) noexcept {
  auto &self = *static_cast<counted_reader *>(reader);
  if (!self.counting_) return false;
  if (sets.offsets[p + 1] > self.list_limit_) {
    // Bit rows are next: let go first, so that the two are never held at once.
    self.stop(counted_read::outgrown);
    return false;
  }
  if (!self.count_run(sets, p) || !self.add_to_transpose(sets, p)) return false;
  ++self.runs_;
  return true;
}

bool counted_reader::count_run(const neighbour_sets &sets, std::size_t p) noexcept {
  const cost_model &costs = isa_->costs;
  std::int32_t *counts = counts_.data();
  std::int32_t *touched = touched_.data();
  const std::int32_t *in_degree = in_degree_.data();
  // The first chunk of every r in N(p) asked for at once: the reading pass
  // has pushed them out of the caches since the last run that named r.
  std::size_t increments = 0;
  for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
    increments += static_cast<std::size_t>(in_degree[*r]);
    if (in_degree[*r] != 0) __builtin_prefetch(chunks_.data() + head_[*r] * chunk_words);
  }
  // k(p, q) for every q < p that shares something with p: one increment
  // per r in N(p) and q < p with r in N(q). Branch-free, as in the sparse
  // writer: the slot past the live ones is written every time and kept only
  // on a first touch (live <= increments so far < p <= n).
  std::size_t live = 0;
  for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
    std::size_t left = static_cast<std::size_t>(in_degree[*r]);
    std::size_t chunk = head_[*r];
    while (left > 0) {
      const std::int32_t *members = chunks_.data() + chunk * chunk_words;
      const std::size_t take = left < chunk_members ? left : chunk_members;
      for (std::size_t i = 0; i < take; ++i) {
        const std::int32_t q = members[i];
        touched[live] = q;
        live += counts[q]++ == 0;
      }
      left -= take;
      chunk = static_cast<std::uint32_t>(members[chunk_members]);
    }
  }
  counting_ns_ += static_cast<double>(sets.end(p) - sets.begin(p)) * costs.counted_member_ns +
                  static_cast<double>(increments) * costs.counted_increment_ns +
                  static_cast<double>(live) * costs.counted_pair_ns;
  // Checked before the store grows: the exact need, against n * n bytes.
  const bool priced_out = !(counting_ns_ <= dense_floor_ns_);
  if (priced_out || stored_ + live > pair_limit_ || !pairs_.reserve(stored_ + live, pair_limit_)) {
    stop(priced_out ? counted_read::dearer
         : stored_ + live > pair_limit_ ? counted_read::over_cap
                                        : counted_read::refused);
    return false;
  }
  // The pairs in column order: few are sorted, many are taken from their
  // marks word by word.
  counted_pair *out = pairs_.data() + stored_;
  std::int32_t *named = named_.data();
  const auto put = [&](std::int32_t q) {
    *out++ = counted_pair{q, counts[q]};
    counts[q] = 0;
    ++named[q];
  };
  const std::size_t words = (p + 63) / 64;
  if (live * 32 < words) {
    std::sort(touched, touched + live);
    for (std::size_t i = 0; i < live; ++i) put(touched[i]);
  } else {
    std::uint64_t *marks = marks_.data();
    for (std::size_t i = 0; i < live; ++i) {
      marks[touched[i] / 64] |= std::uint64_t{1} << (touched[i] % 64);
    }
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t word = marks[w];
      if (word == 0) continue;
      marks[w] = 0;
      for (; word != 0; word &= word - 1) {
        put(static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))));
      }
    }
  }
  stored_ += live;
  offsets_[p + 1] = stored_;
  return true;
}

bool counted_reader::add_to_transpose(const neighbour_sets &sets, std::size_t p) noexcept {
  std::int32_t *in_degree = in_degree_.data();
  for (const std::int32_t *r = sets.begin(p); r != sets.end(p); ++r) {
    const auto had = static_cast<std::size_t>(in_degree[*r]);
    const std::size_t slot = had % chunk_members;
    if (slot == 0) {
      if (chunk_count_ >= most_chunks) {
        stop(counted_read::over_cap);
        return false;
      }
      if (!chunks_.reserve((chunk_count_ + 1) * chunk_words, most_chunks * chunk_words)) {
        stop(counted_read::refused);
        return false;
      }
      const auto chunk = static_cast<std::uint32_t>(chunk_count_++);
      if (had == 0) {
        head_[*r] = chunk;
      } else {
        chunks_[tail_[*r] * chunk_words + chunk_members] = static_cast<std::int32_t>(chunk);
      }
      tail_[*r] = chunk;
    }
    chunks_[tail_[*r] * chunk_words + slot] = static_cast<std::int32_t>(p);
    in_degree[*r] = static_cast<std::int32_t>(had + 1);
  }
  return true;
}

bool counted_reader::complete(const neighbour_sets &sets, double dense_ns) noexcept {
  if (!counting_) return false;
  if (runs_ != n_ || !sets.has_lists()) {
    stop(counted_read::outgrown);
    return false;
  }
  // The transpose has served; the store keeps only what it holds.
  chunks_.clear();
  in_degree_.clear();
  head_.clear();
  tail_.clear();
  marks_.clear();
  pairs_.shrink(stored_);
  const std::int32_t *named = named_.data();
  block_pairs_ = 0;
  for (std::size_t p0 = 0, p1; p0 < n_; p0 = p1) {
    p1 = block_end(named, p0, n_);
    std::size_t sum = 0;
    for (std::size_t p = p0; p < p1; ++p) sum += static_cast<std::size_t>(named[p]);
    if (sum > block_pairs_) block_pairs_ = sum;
  }
  if (pairs_.capacity() + block_pairs_ > pair_limit_) {
    stop(counted_read::over_cap);
    return false;
  }
  if (!block_.reset(block_pairs_ > 0 ? block_pairs_ : 1) || !cursor_.reset(n_) || !run_.reset(n_, true)) {
    stop(counted_read::refused);
    return false;
  }
  const cost_model &costs = isa_->costs;
  writing_ns_ = 0;
  for (std::size_t p = 0; p < n_; ++p) {
    const double entries = static_cast<double>(offsets_[p + 1] - offsets_[p] + static_cast<std::size_t>(named[p]));
    writing_ns_ += run_finish_ns(entries, n_, costs);
  }
  if (!(writing_ns_ < dense_ns)) {
    stop(counted_read::dearer);
    return false;
  }
  outcome_ = counted_read::ran;
  return true;
}

std::size_t counted_reader::write(double *m, const neighbour_sets &sets, bool stream) noexcept {
  const simd_ops &ops = isa_->kernels;
  const std::size_t n = n_;
  const std::int32_t *degree = sets.degree.data();
  const std::int32_t *named = named_.data();
  const counted_pair *pairs = pairs_.data();
  const std::size_t *offsets = offsets_.data();
  std::size_t *cursor = cursor_.data();
  std::int32_t *counts = counts_.data();
  std::int32_t *touched = touched_.data();
  counted_pair *block = block_.data();
  double *run = run_.data();
  for (std::size_t c = 0; c < n; ++c) cursor[c] = offsets[c];
  std::size_t touched_runs = 0;
  for (std::size_t p0 = 0, p1; p0 < n; p0 = p1) {
    p1 = block_end(named, p0, n);
    // The pairs (c, p) of runs c > p for the runs p of the block, each run's
    // ascending at block[start(p) .. start(p) + named[p]): every run's
    // pairs before column p0 were taken by the blocks before.
    std::size_t fill = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      touched[p - p0] = static_cast<std::int32_t>(fill);
      fill += static_cast<std::size_t>(named[p]);
    }
    constexpr std::size_t ahead = 16;
    for (std::size_t c = p0 + 1; c < n; ++c) {
      if (c + ahead < n) __builtin_prefetch(pairs + cursor[c + ahead]);
      std::size_t e = cursor[c];
      for (const std::size_t end = offsets[c + 1]; e < end; ++e) {
        const auto q = static_cast<std::size_t>(pairs[e].column);
        if (q >= p1) break;
        block[touched[q - p0]++] = counted_pair{static_cast<std::int32_t>(c), pairs[e].count};
      }
      cursor[c] = e;
    }
    std::size_t start = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t later = static_cast<std::size_t>(named[p]);
      double *m_p = m + p * n;
      // Both halves of run p's pairs into counts, listed in touched (which
      // held the block's fill marks, of no use from here on).
      std::size_t live = 0;
      for (std::size_t e = offsets[p]; e < offsets[p + 1]; ++e) {
        counts[pairs[e].column] = pairs[e].count;
        touched[live++] = pairs[e].column;
      }
      for (std::size_t e = start; e < start + later; ++e) {
        counts[block[e].column] = block[e].count;
        touched[live++] = block[e].column;
      }
      start += later;
      if (finishes_touched(static_cast<double>(live), n, isa_->costs)) {
        ++touched_runs;
        ops.finish_touched(counts, degree, degree[p], touched, live, run);
        ops.store_run(m_p, run, n, stream);
        for (std::size_t i = 0; i < live; ++i) run[touched[i]] = 0.0;
      } else {
        ops.finish_run(counts, degree, degree[p], n, m_p, stream);
      }
    }
  }
  ops.finish_stores();
  return touched_runs;
}

void counted_reader::stop(counted_read why) noexcept {
  outcome_ = why;
  counting_ = false;
  release();
}

void counted_reader::release() noexcept {
  counts_.clear();
  touched_.clear();
  marks_.clear();
  chunks_.clear();
  in_degree_.clear();
  head_.clear();
  tail_.clear();
  pairs_.clear();
  offsets_.clear();
  named_.clear();
  block_.clear();
  cursor_.clear();
  run_.clear();
}

}  // namespace tarvik::kernels
