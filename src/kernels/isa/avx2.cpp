// AVX2 with POPCNT. Population counts use the nibble lookup table (vpshufb)
// and vpsadbw, which needs no AVX-512 and beats scalar POPCNT on long rows.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "instruction_set.h"

// What this file's flags (-mavx2 -mpopcnt) define.
static_assert(
#if defined(__AVX2__) && defined(__AVX__) && defined(__SSE4_2__) && defined(__POPCNT__)
    true,
#else
    false,
#endif
    "avx2.cpp is built with -mavx2 -mpopcnt");

namespace tarvik::kernels::avx2 {
namespace {

namespace portable {
#include "portable_kernels.inc"
}  // namespace portable

using portable::pair_similarity;
using portable::store_run_streaming;

// With Note, *others gains the bits of the entries not above zero (the
// export asks for no such note, and reads without the work).
template <bool Note>
std::size_t positive_bits_noting(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d below = zero;  // the bits of every entry not above zero
  std::uint64_t stray = 0;
  std::size_t set = 0;
  for (std::size_t base = 0; base < n; base += 64) {
    std::uint64_t word = 0;
    std::size_t b = 0;
    const std::size_t end = n - base < 64 ? n - base : 64;
    for (; b + 4 <= end; b += 4) {
      if (b % 8 == 0) {
        _mm_prefetch(reinterpret_cast<const char *>(run + base + b + prefetch_doubles), _MM_HINT_T0);
      }
      const __m256d x = _mm256_loadu_pd(run + base + b);
      const __m256d above = _mm256_cmp_pd(x, zero, _CMP_GT_OQ);
      if (Note) below = _mm256_or_pd(below, _mm256_andnot_pd(above, x));
      word |= static_cast<std::uint64_t>(_mm256_movemask_pd(above)) << b;
    }
    // The quiet comparison here too (a plain > signals invalid for NaN).
    for (; b < end; ++b) {
      const bool above = std::isgreater(run[base + b], 0.0);
      word |= static_cast<std::uint64_t>(above) << b;
      if (Note) stray |= above ? 0 : std::bit_cast<std::uint64_t>(run[base + b]);
    }
    bits[base / 64] = word;
    set += static_cast<std::size_t>(_mm_popcnt_u64(word));
  }
  if (Note) {
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), _mm256_castpd_si256(below));
    *others = stray | lanes[0] | lanes[1] | lanes[2] | lanes[3];
  }
  return set;
}

std::size_t positive_bits(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others) {
  return others != nullptr ? positive_bits_noting<true>(run, n, bits, others)
                           : positive_bits_noting<false>(run, n, bits, nullptr);
}

inline __m256i popcount_bytes(__m256i x) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                         2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
  const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
  return _mm256_add_epi8(lo, hi);
}

inline __m256i add_popcount(__m256i acc, __m256i x) {
  return _mm256_add_epi64(acc, _mm256_sad_epu8(popcount_bytes(x), _mm256_setzero_si256()));
}

inline std::int32_t lane_sum(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::int32_t>(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
}

// Two rows by two, the nibble lookup per 32 bytes (the forms measured
// against it: docs/kernels.md).
void count_tile(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                std::size_t stride, std::int32_t *k) {
  for (std::size_t i = 0; i < tile_rows; i += 2) {
    for (std::size_t j = 0; j < tile_rows; j += 2) {
      const std::uint64_t *a0 = a + i * stride;
      const std::uint64_t *a1 = a0 + stride;
      const std::uint64_t *b0 = b + j * stride;
      const std::uint64_t *b1 = b0 + stride;
      __m256i c00 = _mm256_setzero_si256();
      __m256i c01 = c00;
      __m256i c10 = c00;
      __m256i c11 = c00;
      for (std::size_t w = 0; w < words; w += 4) {
        const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(a0 + w));
        const __m256i x1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(a1 + w));
        const __m256i y0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(b0 + w));
        const __m256i y1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(b1 + w));
        c00 = add_popcount(c00, _mm256_and_si256(x0, y0));
        c01 = add_popcount(c01, _mm256_and_si256(x0, y1));
        c10 = add_popcount(c10, _mm256_and_si256(x1, y0));
        c11 = add_popcount(c11, _mm256_and_si256(x1, y1));
      }
      k[i * tile_rows + j] = lane_sum(c00);
      k[i * tile_rows + j + 1] = lane_sum(c01);
      k[(i + 1) * tile_rows + j] = lane_sum(c10);
      k[(i + 1) * tile_rows + j + 1] = lane_sum(c11);
    }
  }
}

// Column sums, bit-sliced: for one row, the listed slab rows (256 columns
// each) go through a Harley-Seal tree of carry-save adders thirty-two at a
// time, so that each takes five logic operations for 256 counts; plane b
// then holds bit b of every count. A row costs the smaller of its
// neighbours and its non-neighbours.
inline void carry_save(__m256i &high, __m256i &low, __m256i a, __m256i b, __m256i c) {
  const __m256i u = _mm256_xor_si256(a, b);
  high = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
  low = _mm256_xor_si256(u, c);
}

constexpr int max_planes = 16;

// Sums the m listed slab rows into planes[0 .. used); returns used, the
// number of bits of m (so that every count fits), at least 5.
inline int sum_slab_rows(const std::uint64_t *slab, const std::int32_t *list, std::size_t m,
                         __m256i *planes) {
  const auto row = [&](std::size_t i) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(slab + list[i]));
  };
  const int used = std::max(5, static_cast<int>(std::bit_width(m)));
  const __m256i zero = _mm256_setzero_si256();
  for (int b = 0; b < used; ++b) planes[b] = zero;
  __m256i ones = zero, twos = zero, fours = zero, eights = zero, sixteens = zero;
  // A half adder: carry into one plane, and what carries out of it.
  const auto half_add = [](__m256i &plane, __m256i &carry) {
    const __m256i next = _mm256_and_si256(plane, carry);
    plane = _mm256_xor_si256(plane, carry);
    carry = next;
  };
  // A carry of weight 2^from through the planes from there up.
  const auto carry_up = [&](__m256i carry, int from) {
    for (int b = from; b < used; ++b) half_add(planes[b], carry);
  };
  // Eight rows to an eights carry.
  const auto eight_rows = [&](std::size_t at) {
    __m256i twos_a, twos_b, fours_a, fours_b, carry;
    carry_save(twos_a, ones, ones, row(at), row(at + 1));
    carry_save(twos_b, ones, ones, row(at + 2), row(at + 3));
    carry_save(fours_a, twos, twos, twos_a, twos_b);
    carry_save(twos_a, ones, ones, row(at + 4), row(at + 5));
    carry_save(twos_b, ones, ones, row(at + 6), row(at + 7));
    carry_save(fours_b, twos, twos, twos_a, twos_b);
    carry_save(carry, fours, fours, fours_a, fours_b);
    return carry;
  };
  std::size_t i = 0;
  for (; i + 32 <= m; i += 32) {
    __m256i sixteens_a, sixteens_b, carry;
    const __m256i eights_a = eight_rows(i);
    const __m256i eights_b = eight_rows(i + 8);
    carry_save(sixteens_a, eights, eights, eights_a, eights_b);
    const __m256i eights_c = eight_rows(i + 16);
    const __m256i eights_d = eight_rows(i + 24);
    carry_save(sixteens_b, eights, eights, eights_c, eights_d);
    carry_save(carry, sixteens, sixteens, sixteens_a, sixteens_b);
    carry_up(carry, 5);
  }
  // What is left: sixteen and eight rows at a time while they last, their
  // carries into sixteens or eights and up; then one row at a time.
  if (i + 16 <= m) {
    __m256i carry;
    const __m256i eights_a = eight_rows(i);
    const __m256i eights_b = eight_rows(i + 8);
    carry_save(carry, eights, eights, eights_a, eights_b);
    half_add(sixteens, carry);
    carry_up(carry, 5);
    i += 16;
  }
  if (i + 8 <= m) {
    __m256i carry = eight_rows(i);
    half_add(eights, carry);
    half_add(sixteens, carry);
    carry_up(carry, 5);
    i += 8;
  }
  planes[0] = ones;
  planes[1] = twos;
  planes[2] = fours;
  planes[3] = eights;
  planes[4] = sixteens;
  for (; i < m; ++i) carry_up(row(i), 0);
  return used;
}

// The planes back to counts, sixteen 16-bit lanes at a time (every count
// is below 2^16), from the top plane down: count = 2 count + bit.
void column_sums(const std::uint64_t *slab, const std::int32_t *lists, std::size_t list_stride,
                 const std::int32_t *sizes, const std::uint8_t *complement,
                 const std::int32_t *column_degree, std::size_t rows, std::int32_t *k) {
  const __m256i lane_bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                              8192, 16384, -32768);
  for (std::size_t i = 0; i < rows; ++i) {
    __m256i planes[max_planes];
    const int used =
        sum_slab_rows(slab, lists + i * list_stride, static_cast<std::size_t>(sizes[i]), planes);
    alignas(32) std::uint16_t words[max_planes][16];
    for (int b = 0; b < used; ++b) _mm256_store_si256(reinterpret_cast<__m256i *>(words[b]), planes[b]);
    const __m256i flip = complement[i] != 0 ? _mm256_set1_epi32(-1) : _mm256_setzero_si256();
    std::int32_t *out = k + i * group_columns;
    for (std::size_t w = 0; w < 16; ++w) {
      __m256i count = _mm256_setzero_si256();
      for (int b = used - 1; b >= 0; --b) {
        const __m256i v = _mm256_set1_epi16(static_cast<short>(words[b][w]));
        const __m256i bit = _mm256_cmpeq_epi16(_mm256_and_si256(v, lane_bits), lane_bits);
        count = _mm256_sub_epi16(_mm256_slli_epi16(count, 1), bit);
      }
      for (std::size_t half = 0; half < 2; ++half) {
        const __m256i c = _mm256_cvtepu16_epi32(half == 0 ? _mm256_castsi256_si128(count)
                                                          : _mm256_extracti128_si256(count, 1));
        const __m256i d = _mm256_loadu_si256(
            reinterpret_cast<const __m256i *>(column_degree + w * 16 + half * 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + w * 16 + half * 8),
                            _mm256_blendv_epi8(c, _mm256_sub_epi32(d, c), flip));
      }
    }
  }
}

inline __m256d similarity4(__m128i k, __m128i deg_p1, __m128i deg_q) {
  const __m128i one = _mm_set1_epi32(1);
  const __m256d t = _mm256_cvtepi32_pd(_mm_add_epi32(k, k));
  const __m256d d_p = _mm256_cvtepi32_pd(_mm_add_epi32(k, deg_p1));
  const __m256d d_q = _mm256_cvtepi32_pd(_mm_add_epi32(_mm_add_epi32(k, deg_q), one));
  return _mm256_mul_pd(_mm256_div_pd(t, d_p), _mm256_div_pd(t, d_q));
}

inline __m128i load4(const std::int32_t *from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
}

// Both quotients divided: a per-run table of t / d_p, as the AVX-512 and
// NEON files keep, does not pay here (docs/kernels.md).
void similarities(const std::int32_t *k, std::int32_t deg_p, const std::int32_t *deg_q,
                  std::size_t count, double *out) {
  const __m128i deg_p1 = _mm_set1_epi32(deg_p + 1);
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    _mm256_storeu_pd(out + j, similarity4(load4(k + j), deg_p1, load4(deg_q + j)));
  }
  for (; j < count; ++j) out[j] = pair_similarity(k[j], deg_p, deg_q[j]);
}

// Four by four blocks through registers: unpacks within lanes, then lane
// swaps.
void mirror_tile(const double *s, double *t) {
  for (std::size_t i = 0; i < tile_rows; i += 4) {
    for (std::size_t j = 0; j < tile_rows; j += 4) {
      const double *from = s + i * tile_rows + j;
      const __m256d r0 = _mm256_load_pd(from);
      const __m256d r1 = _mm256_load_pd(from + tile_rows);
      const __m256d r2 = _mm256_load_pd(from + 2 * tile_rows);
      const __m256d r3 = _mm256_load_pd(from + 3 * tile_rows);
      const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
      const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
      double *to = t + j * tile_rows + i;
      _mm256_store_pd(to, _mm256_permute2f128_pd(lo01, lo23, 0x20));
      _mm256_store_pd(to + tile_rows, _mm256_permute2f128_pd(hi01, hi23, 0x20));
      _mm256_store_pd(to + 2 * tile_rows, _mm256_permute2f128_pd(lo01, lo23, 0x31));
      _mm256_store_pd(to + 3 * tile_rows, _mm256_permute2f128_pd(hi01, hi23, 0x31));
    }
  }
}

void store_run(double *dst, const double *src, std::size_t n, bool stream) {
  store_run_streaming(dst, src, n, stream, [](double *line, const double *from) {
    _mm256_stream_pd(line, _mm256_loadu_pd(from));
    _mm256_stream_pd(line + 4, _mm256_loadu_pd(from + 4));
  });
}

void finish_stores() { _mm_sfence(); }

void finish_run(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                std::size_t n, double *out, bool stream) {
  // Plain stores up to the first 32-byte boundary, four at a time after it
  // (streamed if asked), plain stores for the tail.
  const std::size_t head = portable::streaming_head(out, n, 32, stream);
  std::size_t q = 0;
  const auto plain = [&](std::size_t at) {
    out[at] = pair_similarity(counts[at], deg_p, degree[at]);
    counts[at] = 0;
  };
  for (; q < head; ++q) plain(q);
  const __m128i deg_p1 = _mm_set1_epi32(deg_p + 1);
  for (; q + 4 <= n; q += 4) {
    const __m256d s = similarity4(load4(counts + q), deg_p1, load4(degree + q));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counts + q), _mm_setzero_si128());
    if (stream) {
      _mm256_stream_pd(out + q, s);
    } else {
      _mm256_storeu_pd(out + q, s);
    }
  }
  for (; q < n; ++q) plain(q);
}

// Four touched entries at a time: their counts and degrees loaded one by one
// into vectors, the values stored straight into the run, with no packed
// copies in between.
void finish_touched(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                    const std::int32_t *touched, std::size_t live, double *run) {
  const __m128i deg_p1 = _mm_set1_epi32(deg_p + 1);
  std::size_t i = 0;
  for (; i + 4 <= live; i += 4) {
    const std::int32_t q0 = touched[i], q1 = touched[i + 1], q2 = touched[i + 2], q3 = touched[i + 3];
    const __m128i k = _mm_setr_epi32(counts[q0], counts[q1], counts[q2], counts[q3]);
    const __m128i d = _mm_setr_epi32(degree[q0], degree[q1], degree[q2], degree[q3]);
    counts[q0] = 0;
    counts[q1] = 0;
    counts[q2] = 0;
    counts[q3] = 0;
    const __m256d s = similarity4(k, deg_p1, d);
    const __m128d low = _mm256_castpd256_pd128(s);
    const __m128d high = _mm256_extractf128_pd(s, 1);
    _mm_storel_pd(run + q0, low);
    _mm_storeh_pd(run + q1, low);
    _mm_storel_pd(run + q2, high);
    _mm_storeh_pd(run + q3, high);
  }
  for (; i < live; ++i) {
    const std::int32_t q = touched[i];
    run[q] = pair_similarity(counts[q], deg_p, degree[q]);
    counts[q] = 0;
  }
}

// Each bit of a 32-bit piece of the bitmap moves to its own lane by a
// variable shift: four vectors of eight counts per broadcast, no table.
void add_bits(std::int32_t *counts, const std::uint64_t *bits, std::size_t n) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i shift0 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  const __m256i shift1 = _mm256_add_epi32(shift0, eight);
  const __m256i shift2 = _mm256_add_epi32(shift1, eight);
  const __m256i shift3 = _mm256_add_epi32(shift2, eight);
  const auto add = [&](std::int32_t *at, __m256i piece, __m256i shift) {
    auto *c = reinterpret_cast<__m256i *>(at);
    _mm256_storeu_si256(c, _mm256_add_epi32(_mm256_loadu_si256(c),
                                            _mm256_and_si256(_mm256_srlv_epi32(piece, shift), one)));
  };
  std::size_t q = 0;
  for (; q + 32 <= n; q += 32) {
    const auto piece = static_cast<std::uint32_t>(bits[q / 64] >> (q % 64));
    const __m256i w = _mm256_set1_epi32(static_cast<int>(piece));
    add(counts + q, w, shift0);
    add(counts + q + 8, w, shift1);
    add(counts + q + 16, w, shift2);
    add(counts + q + 24, w, shift3);
  }
  for (; q < n; ++q) counts[q] += static_cast<std::int32_t>(bits[q / 64] >> (q % 64) & 1);
}

constexpr simd_ops table{
    .positive_bits = positive_bits,
    .count_tile = count_tile,
    .column_sums = column_sums,
    .similarities = similarities,
    .mirror_tile = mirror_tile,
    .store_run = store_run,
    .finish_stores = finish_stores,
    .finish_run = finish_run,
    .finish_touched = finish_touched,
    .add_bits = add_bits,
    .scale_run = portable::scale_run,
    .scale_run_both = portable::scale_run_both,
};

constexpr cpuid_bit needs[] = {cpuid_bits::popcnt, cpuid_bits::osxsave, cpuid_bits::avx, cpuid_bits::avx2};

}  // namespace

extern const isa_descriptor descriptor;
constinit const isa_descriptor descriptor{
    .name = "avx2",
    .cpuid = needs,
    .xcr0 = xcr0_bits::ymm,
    .costs =
        {
            // count_tile, nibble lookups (VPSHUFB) and VPSADBW: per row pair
            // and chunk; 2.0-2.8 ns measured.
            .pair_chunk_ns = 2.4,
            // similarities, two 4-wide divisions per 4 values: per value;
            // 0.83-0.86 ns measured.
            .value_ns = 0.85,
            // add_bits, four variable shifts per broadcast 32 bits: per 16
            // entries; 2.5 ns measured against 0.75 ns per scattered
            // increment, scaled to the sparse estimate's 0.5 ns increment.
            .bit_chunk_ns = 1.7,
            // column_sums, per listed row and group (a carry-save step on 256
            // columns) and per row and group (the counts out of the planes):
            // 0.94-1.03 ns and 80-170 ns measured, scaled by the count_tile of
            // the same runs to the 2.4 above.
            .column_row_ns = 1.1,
            .column_pass_ns = 150,
        },
    .kernels = table,
};

}  // namespace tarvik::kernels::avx2
