// NEON (Advanced SIMD) on aarch64, where it is part of the base architecture.
// Reached only after dispatch has seen HWCAP_ASIMD. No fused multiply-add is
// written here, and the file is built without contraction, so every product
// and quotient is the one IEEE 754 operation of the scalar code. The bitmap
// pass, the column sums, the touched finish and the mirror are the portable
// forms compiled for it.
#include <arm_neon.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "instruction_set.h"

// The bit rows below are assembled by reading vector bytes as one 64-bit lane.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the NEON kernels assume little-endian");

// What the base aarch64 architecture, little-endian, defines.
static_assert(
#if defined(__ARM_NEON) && defined(__AARCH64EL__)
    true,
#else
    false,
#endif
    "neon.cpp is built for little-endian aarch64");

namespace tarvik::kernels::neon {
namespace {

namespace portable {
#include "portable_kernels.inc"
}  // namespace portable

using portable::count_tile_by_blocks;
using portable::pair_similarity;
using portable::store_run_streaming;

// x > 0.0 in both lanes, from quiet predicates only, as std::isgreater is
// (FCMGT signals invalid for a quiet NaN): the bits as a signed integer
// above zero (sign clear, not +0.0), x == x (not NaN), and not x == 0.0,
// which is true for a subnormal when the caller flushes denormals.
inline uint64x2_t positive_lanes(float64x2_t x) {
  const uint64x2_t above_as_bits = vcgtzq_s64(vreinterpretq_s64_f64(x));
  return vbicq_u64(vandq_u64(above_as_bits, vceqq_f64(x, x)), vceqzq_f64(x));
}

// Sixteen doubles as sixteen bytes, 0xff where run[j] > 0.0 (false for NaN;
// denormals flushed if the caller asked for that). Each lane mask is all
// ones or all zeros, so keeping every other narrower lane narrows the masks
// without looking at their bits.
// With Note, `below` gains the bit patterns of the entries that are not
// above zero (the export asks for no such note, and reads without the work).
template <bool Note>
inline uint8x16_t positive_bytes(const double *run, uint64x2_t &below) {
  uint32x4_t words[4];
  for (int i = 0; i < 4; ++i) {
    const float64x2_t x_lo = vld1q_f64(run + 4 * i);
    const float64x2_t x_hi = vld1q_f64(run + 4 * i + 2);
    const uint64x2_t lo = positive_lanes(x_lo);
    const uint64x2_t hi = positive_lanes(x_hi);
    if (Note) {
      below = vorrq_u64(below, vbicq_u64(vreinterpretq_u64_f64(x_lo), lo));
      below = vorrq_u64(below, vbicq_u64(vreinterpretq_u64_f64(x_hi), hi));
    }
    words[i] = vuzp1q_u32(vreinterpretq_u32_u64(lo), vreinterpretq_u32_u64(hi));
  }
  const uint16x8_t low = vuzp1q_u16(vreinterpretq_u16_u32(words[0]), vreinterpretq_u16_u32(words[1]));
  const uint16x8_t high = vuzp1q_u16(vreinterpretq_u16_u32(words[2]), vreinterpretq_u16_u32(words[3]));
  const uint8x16_t bytes = vuzp1q_u8(vreinterpretq_u8_u16(low), vreinterpretq_u8_u16(high));
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  return vandq_u8(bytes, weights);
}

template <bool Note>
std::size_t positive_bits_noting(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others) {
  uint64x2_t below = vdupq_n_u64(0);
  std::uint64_t stray = 0;
  std::size_t set = 0;
  std::size_t q = 0;
  for (; q + 64 <= n; q += 64) {
    for (unsigned line = 0; line < 8; ++line) __builtin_prefetch(run + q + prefetch_doubles + 8 * line);
    const uint8x16_t b0 = positive_bytes<Note>(run + q, below);
    const uint8x16_t b1 = positive_bytes<Note>(run + q + 16, below);
    const uint8x16_t b2 = positive_bytes<Note>(run + q + 32, below);
    const uint8x16_t b3 = positive_bytes<Note>(run + q + 48, below);
    // Three rounds of pairwise adds: byte j is the eight bits of doubles 8j to 8j + 7.
    const uint8x16_t sums = vpaddq_u8(vpaddq_u8(b0, b1), vpaddq_u8(b2, b3));
    const uint8x8_t word = vget_low_u8(vpaddq_u8(sums, sums));
    bits[q / 64] = vget_lane_u64(vreinterpret_u64_u8(word), 0);
    set += vaddv_u8(vcnt_u8(word));
  }
  if (q < n) {
    std::uint64_t word = 0;
    std::size_t b = 0;
    for (; q + b + 16 <= n; b += 16) {
      uint8x16_t sums = positive_bytes<Note>(run + q + b, below);
      sums = vpaddq_u8(sums, sums);
      sums = vpaddq_u8(sums, sums);
      sums = vpaddq_u8(sums, sums);
      word |= (static_cast<std::uint64_t>(vgetq_lane_u8(sums, 0)) |
               static_cast<std::uint64_t>(vgetq_lane_u8(sums, 1)) << 8)
              << b;
    }
    // The quiet comparison here too (a plain > is FCMPE, which signals).
    for (; q + b < n; ++b) {
      const bool above = std::isgreater(run[q + b], 0.0);
      word |= static_cast<std::uint64_t>(above) << b;
      if (Note) stray |= above ? 0 : std::bit_cast<std::uint64_t>(run[q + b]);
    }
    bits[q / 64] = word;
    set += static_cast<std::size_t>(__builtin_popcountll(word));
  }
  if (Note) *others = stray | vgetq_lane_u64(below, 0) | vgetq_lane_u64(below, 1);
  return set;
}

std::size_t positive_bits(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others) {
  return others != nullptr ? positive_bits_noting<true>(run, n, bits, others)
                           : positive_bits_noting<false>(run, n, bits, nullptr);
}

// The counts of one pass are held in 16-bit lanes, which gain at most 16 per
// 128-bit chunk: passes of 4000 chunks stay below 65536.
constexpr std::size_t pass_words = 8000;

// The sums of four vectors of 16-bit lanes, as the four lanes of one vector.
inline uint32x4_t sum_four(uint16x8_t c0, uint16x8_t c1, uint16x8_t c2, uint16x8_t c3) {
  const uint32x4_t low = vpaddq_u32(vpaddlq_u16(c0), vpaddlq_u16(c1));
  const uint32x4_t high = vpaddq_u32(vpaddlq_u16(c2), vpaddlq_u16(c3));
  return vpaddq_u32(low, high);
}

// Four rows of a against four rows of b over words [start, end): sixteen
// running counts in registers, each 128-bit chunk loaded once for four
// pairs. Kept out of line, so that nothing else is live in its loop and the
// counts never leave the registers.
[[gnu::noinline]] void count_pass_4x4(const std::uint64_t *a, const std::uint64_t *b,
                                      std::size_t start, std::size_t end, std::size_t stride,
                                      std::int32_t *k, bool first) {
  uint16x8_t c[4][4];
  for (auto &row : c) {
    for (auto &x : row) x = vdupq_n_u16(0);
  }
  for (std::size_t w = start; w < end; w += 2) {
    uint8x16_t x[4], y[4];
    for (std::size_t i = 0; i < 4; ++i) {
      x[i] = vreinterpretq_u8_u64(vld1q_u64(a + i * stride + w));
      y[i] = vreinterpretq_u8_u64(vld1q_u64(b + i * stride + w));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t j = 0; j < 4; ++j) c[i][j] = vpadalq_u8(c[i][j], vcntq_u8(vandq_u8(x[i], y[j])));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    std::int32_t *row = k + i * tile_rows;
    const int32x4_t sums = vreinterpretq_s32_u32(sum_four(c[i][0], c[i][1], c[i][2], c[i][3]));
    vst1q_s32(row, first ? sums : vaddq_s32(vld1q_s32(row), sums));
  }
}

inline void count_4x4(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                      std::size_t stride, std::int32_t *k) {
  if (words == 0) {
    for (std::size_t i = 0; i < 4; ++i) vst1q_s32(k + i * tile_rows, vdupq_n_s32(0));
    return;
  }
  for (std::size_t start = 0; start < words; start += pass_words) {
    const std::size_t end = words - start < pass_words ? words : start + pass_words;
    count_pass_4x4(a, b, start, end, stride, k, start == 0);
  }
}

void count_tile(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                std::size_t stride, std::int32_t *k) {
  count_tile_by_blocks<4>(a, b, words, stride, k, [](auto... block) { count_4x4(block...); });
}

// Within one run deg_p is fixed, so t / d_p depends on k alone. For runs of
// degree below 32 (and k never exceeds the degree) those quotients are
// computed once per run, by the very same division, and looked up by k:
// one division per value instead of two, with the same bits. Division is
// the slowest step of a value by far on NEON, two lanes at a time.
class run_quotients {
 public:
  explicit run_quotients(std::int32_t deg_p)
      : deg_p1_(vdupq_n_s32(deg_p + 1)), tabled_(deg_p < table_size) {
    if (!tabled_) return;
    // k runs to deg_p only; the last pair may reach deg_p + 1 <= table_size - 1.
    for (std::int32_t k = 0; k <= deg_p; k += 2) {
      const int32x4_t pair = {k, k + 1, 0, 0};
      vst1q_f64(table_ + k, divide_low(pair));
    }
  }

  // t / d_p for the four counts k, as their low and high pairs.
  void first(int32x4_t k, float64x2_t &low, float64x2_t &high) const {
    if (!tabled_) {
      low = divide_low(k);
      high = divide_high(k);
      return;
    }
    // (Masked to the table, so that no count can read outside it.)
    const int32x4_t at = vandq_s32(k, vdupq_n_s32(table_size - 1));
    low = vcombine_f64(vld1_f64(table_ + vgetq_lane_s32(at, 0)), vld1_f64(table_ + vgetq_lane_s32(at, 1)));
    high = vcombine_f64(vld1_f64(table_ + vgetq_lane_s32(at, 2)), vld1_f64(table_ + vgetq_lane_s32(at, 3)));
  }

 private:
  static constexpr std::int32_t table_size = 32;

  float64x2_t divide_low(int32x4_t k) const {
    return vdivq_f64(low_doubles(vaddq_s32(k, k)), low_doubles(vaddq_s32(k, deg_p1_)));
  }
  float64x2_t divide_high(int32x4_t k) const {
    return vdivq_f64(high_doubles(vaddq_s32(k, k)), high_doubles(vaddq_s32(k, deg_p1_)));
  }

 public:
  // Exact conversions of the low and high pairs of four 32-bit integers.
  static float64x2_t low_doubles(int32x4_t x) { return vcvtq_f64_s64(vmovl_s32(vget_low_s32(x))); }
  static float64x2_t high_doubles(int32x4_t x) { return vcvtq_f64_s64(vmovl_high_s32(x)); }

 private:
  int32x4_t deg_p1_;
  bool tabled_;
  double table_[table_size];  // filled for k <= deg_p only
};

// The similarities of four pairs of one run, as two vectors of two.
inline void similarity4(const run_quotients &run, int32x4_t k, int32x4_t deg_q, float64x2_t &low,
                        float64x2_t &high) {
  const int32x4_t t = vaddq_s32(k, k);
  const int32x4_t d_q = vaddq_s32(vaddq_s32(k, deg_q), vdupq_n_s32(1));
  run.first(k, low, high);
  low = vmulq_f64(low, vdivq_f64(run_quotients::low_doubles(t), run_quotients::low_doubles(d_q)));
  high = vmulq_f64(high, vdivq_f64(run_quotients::high_doubles(t), run_quotients::high_doubles(d_q)));
}

void similarities(const std::int32_t *k, std::int32_t deg_p, const std::int32_t *deg_q,
                  std::size_t count, double *out) {
  const run_quotients run(deg_p);
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    float64x2_t low, high;
    similarity4(run, vld1q_s32(k + j), vld1q_s32(deg_q + j), low, high);
    vst1q_f64(out + j, low);
    vst1q_f64(out + j + 2, high);
  }
  for (; j < count; ++j) out[j] = pair_similarity(k[j], deg_p, deg_q[j]);
}

// aarch64 has no streaming store as such; STNP is its store of a pair with
// a hint not to keep the line in the caches.
inline void store_pair_nontemporal(double *dst, float64x2_t low, float64x2_t high) {
  __asm__ volatile("stnp %q1, %q2, %0"
                   : "=Q"(*reinterpret_cast<double(*)[4]>(dst))
                   : "w"(low), "w"(high));
}

void store_run(double *dst, const double *src, std::size_t n, bool stream) {
  store_run_streaming(dst, src, n, stream, [](double *line, const double *from) {
    store_pair_nontemporal(line, vld1q_f64(from), vld1q_f64(from + 2));
    store_pair_nontemporal(line + 4, vld1q_f64(from + 4), vld1q_f64(from + 6));
  });
}

// Non-temporal stores are ordered like any other store here: nothing to wait for.
void finish_stores() {}

void finish_run(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                std::size_t n, double *out, bool stream) {
  const run_quotients run(deg_p);
  const auto plain = [&](std::size_t at) {
    out[at] = pair_similarity(counts[at], deg_p, degree[at]);
    counts[at] = 0;
  };
  // Plain stores up to the first 32-byte boundary, four at a time after it
  // (as a non-temporal pair if asked), plain stores for the tail.
  const std::size_t head = portable::streaming_head(out, n, 32, stream);
  std::size_t q = 0;
  for (; q < head; ++q) plain(q);
  for (; q + 4 <= n; q += 4) {
    float64x2_t low, high;
    similarity4(run, vld1q_s32(counts + q), vld1q_s32(degree + q), low, high);
    vst1q_s32(counts + q, vdupq_n_s32(0));
    if (stream) {
      store_pair_nontemporal(out + q, low, high);
    } else {
      vst1q_f64(out + q, low);
      vst1q_f64(out + q + 2, high);
    }
  }
  for (; q < n; ++q) plain(q);
}

constexpr simd_ops table{
    .positive_bits = positive_bits,
    .count_tile = count_tile,
    .column_sums = portable::column_sums,
    .similarities = similarities,
    .mirror_tile = portable::mirror_tile,
    .store_run = store_run,
    .finish_stores = finish_stores,
    .finish_run = finish_run,
    .finish_touched = portable::finish_touched<similarities>,
    .add_bits = portable::add_bits,
    .scale_run = portable::scale_run,
    .scale_run_both = portable::scale_run_both,
};

}  // namespace

extern const isa_descriptor descriptor;
constinit const isa_descriptor descriptor{
    .name = "neon",
    .hwcap = hwcap_bits::asimd,
    // Not timed: no aarch64 machine was at hand. Estimates from the
    // instructions of each loop in GCC 12's code for this file, on a core
    // with two 128-bit vector pipes (Neoverse N1) at 2.5 GHz (docs/kernels.md).
    .costs =
        {
            // count_tile, AND, CNT and UADALP on 16-byte chunks: 12 vector
            // instructions per row pair and 64-byte chunk, 6 cycles.
            .pair_chunk_ns = 2.4,
            // similarities, two lanes at a time, bound by the two-lane
            // divisions: per value.
            .value_ns = 2.0,
            // add_bits, the portable mask per lane (CMTST): four loads, four
            // tests, four subtractions and four stores per 16 entries, about
            // five cycles; a bitmap pays for vertices in about a quarter of
            // all runs.
            .bit_chunk_ns = 2.0,
            // column_sums, the portable adder tree on 128-bit vectors: about
            // 20 instructions per listed row and group, 7 cycles; the counts
            // read off the planes through the byte table, about 1,000 cycles
            // per row and group.
            .column_row_ns = 2.8,
            .column_pass_ns = 400,
        },
    .kernels = table,
};

}  // namespace tarvik::kernels::neon
