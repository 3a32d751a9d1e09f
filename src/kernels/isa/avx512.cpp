// AVX-512 (F, DQ, BW, VL) with VPOPCNTDQ. Compiled with those target flags;
// reached only after dispatch has checked the CPU and the OS.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "instruction_set.h"

// What this file's flags define.
static_assert(
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512BW__) && defined(__AVX512VL__) && \
    defined(__AVX512VPOPCNTDQ__) && defined(__AVX2__) && defined(__POPCNT__)
    true,
#else
    false,
#endif
    "avx512.cpp is built with -mavx512f -mavx512dq -mavx512bw -mavx512vl -mavx512vpopcntdq -mpopcnt");

namespace tarvik::kernels::avx512 {
namespace {

namespace portable {
#include "portable_kernels.inc"
}  // namespace portable

using portable::count_tile_by_blocks;
using portable::store_run_streaming;

// With Note, *others gains the bits of the entries not above zero (the
// export asks for no such note, and reads without the work).
template <bool Note>
std::size_t positive_bits_noting(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others) {
  const __m512d zero = _mm512_setzero_pd();
  __m512i below = _mm512_setzero_si512();  // the bits of every entry not above zero
  std::size_t set = 0;
  std::size_t q = 0;
  for (; q + 64 <= n; q += 64) {
    std::uint64_t word = 0;
    for (unsigned part = 0; part < 8; ++part) {
      _mm_prefetch(reinterpret_cast<const char *>(run + q + prefetch_doubles + 8 * part),
                   _MM_HINT_T0);
      const __m512d x = _mm512_loadu_pd(run + q + 8 * part);
      const __mmask8 above = _mm512_cmp_pd_mask(x, zero, _CMP_GT_OQ);
      if (Note) below = _mm512_mask_or_epi64(below, static_cast<__mmask8>(~above), below, _mm512_castpd_si512(x));
      word |= static_cast<std::uint64_t>(above) << (8 * part);
    }
    bits[q / 64] = word;
    set += static_cast<std::size_t>(_mm_popcnt_u64(word));
  }
  if (q < n) {
    std::uint64_t word = 0;
    for (unsigned part = 0; q + 8 * part < n; ++part) {
      const std::size_t left = n - q - 8 * part;
      const __mmask8 live = left >= 8 ? 0xff : static_cast<__mmask8>((1u << left) - 1);
      const __m512d x = _mm512_maskz_loadu_pd(live, run + q + 8 * part);
      const __mmask8 above = _mm512_mask_cmp_pd_mask(live, x, zero, _CMP_GT_OQ);
      if (Note) below = _mm512_mask_or_epi64(below, static_cast<__mmask8>(live & ~above), below, _mm512_castpd_si512(x));
      word |= static_cast<std::uint64_t>(above) << (8 * part);
    }
    bits[q / 64] = word;
    set += static_cast<std::size_t>(_mm_popcnt_u64(word));
  }
  if (Note) *others = static_cast<std::uint64_t>(_mm512_reduce_or_epi64(below));
  return set;
}

std::size_t positive_bits(const double *run, std::size_t n, std::uint64_t *bits, std::uint64_t *others) {
  return others != nullptr ? positive_bits_noting<true>(run, n, bits, others)
                           : positive_bits_noting<false>(run, n, bits, nullptr);
}

// Sums of eight vectors of 64-bit lanes, returned as the eight lanes of one
// vector: a transposing reduction that shares the shuffles among them.
inline __m512i sum_eight(__m512i v0, __m512i v1, __m512i v2, __m512i v3, __m512i v4, __m512i v5,
                         __m512i v6, __m512i v7) {
  const auto pairs = [](__m512i x, __m512i y) {
    return _mm512_add_epi64(_mm512_unpacklo_epi64(x, y), _mm512_unpackhi_epi64(x, y));
  };
  const auto halves = [](__m512i x, __m512i y) {
    return _mm512_add_epi64(_mm512_shuffle_i64x2(x, y, 0x88), _mm512_shuffle_i64x2(x, y, 0xdd));
  };
  return halves(halves(pairs(v0, v1), pairs(v2, v3)), halves(pairs(v4, v5), pairs(v6, v7)));
}

inline void store_counts(__m512i sums, std::int32_t *row0, std::int32_t *row1) {
  const __m256i narrow = _mm512_cvtepi64_epi32(sums);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(row0), _mm256_castsi256_si128(narrow));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(row1), _mm256_extracti128_si256(narrow, 1));
}

// Four rows of a against four rows of b: sixteen running counts in registers,
// each chunk of eight words loaded once for four pairs.
inline void count_4x4(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                      std::size_t stride, std::int32_t *k) {
  __m512i c00 = _mm512_setzero_si512(), c01 = c00, c02 = c00, c03 = c00;
  __m512i c10 = c00, c11 = c00, c12 = c00, c13 = c00;
  __m512i c20 = c00, c21 = c00, c22 = c00, c23 = c00;
  __m512i c30 = c00, c31 = c00, c32 = c00, c33 = c00;
  const auto add = [](__m512i acc, __m512i x, __m512i y) {
    return _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(x, y)));
  };
  for (std::size_t w = 0; w < words; w += 8) {
    const __m512i a0 = _mm512_load_si512(a + w);
    const __m512i a1 = _mm512_load_si512(a + stride + w);
    const __m512i a2 = _mm512_load_si512(a + 2 * stride + w);
    const __m512i a3 = _mm512_load_si512(a + 3 * stride + w);
    const __m512i b0 = _mm512_load_si512(b + w);
    const __m512i b1 = _mm512_load_si512(b + stride + w);
    const __m512i b2 = _mm512_load_si512(b + 2 * stride + w);
    const __m512i b3 = _mm512_load_si512(b + 3 * stride + w);
    c00 = add(c00, a0, b0), c01 = add(c01, a0, b1), c02 = add(c02, a0, b2), c03 = add(c03, a0, b3);
    c10 = add(c10, a1, b0), c11 = add(c11, a1, b1), c12 = add(c12, a1, b2), c13 = add(c13, a1, b3);
    c20 = add(c20, a2, b0), c21 = add(c21, a2, b1), c22 = add(c22, a2, b2), c23 = add(c23, a2, b3);
    c30 = add(c30, a3, b0), c31 = add(c31, a3, b1), c32 = add(c32, a3, b2), c33 = add(c33, a3, b3);
  }
  store_counts(sum_eight(c00, c01, c02, c03, c10, c11, c12, c13), k, k + tile_rows);
  store_counts(sum_eight(c20, c21, c22, c23, c30, c31, c32, c33), k + 2 * tile_rows,
               k + 3 * tile_rows);
}

void count_tile(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                std::size_t stride, std::int32_t *k) {
  count_tile_by_blocks<4>(a, b, words, stride, k, [](auto... block) { count_4x4(block...); });
}

// Within one run deg_p is fixed, so t / d_p depends on k alone. For runs of
// degree below 32 (and k never exceeds the degree) those quotients are
// computed once per run, by the very same division, and looked up by k:
// one division per value instead of two, with the same bits.
class run_quotients {
 public:
  explicit run_quotients(std::int32_t deg_p)
      : deg_p1_(_mm256_set1_epi32(deg_p + 1)), tabled_(deg_p < 32) {
    for (int part = 0; tabled_ && part < 4; ++part) {
      const __m256i k = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                         _mm256_set1_epi32(8 * part));
      table_[part] = divide(k);
    }
  }

  // t / d_p for the eight counts k.
  __m512d first(__m256i k) const {
    if (!tabled_) return divide(k);
    const __m512i index = _mm512_cvtepi32_epi64(k);
    const __m512d low = _mm512_permutex2var_pd(table_[0], index, table_[1]);
    const __m512d high = _mm512_permutex2var_pd(table_[2], index, table_[3]);
    return _mm512_mask_blend_pd(_mm512_cmpgt_epi64_mask(index, _mm512_set1_epi64(15)), low, high);
  }

 private:
  __m512d divide(__m256i k) const {
    return _mm512_div_pd(_mm512_cvtepi32_pd(_mm256_add_epi32(k, k)),
                         _mm512_cvtepi32_pd(_mm256_add_epi32(k, deg_p1_)));
  }

  __m256i deg_p1_;
  bool tabled_;
  __m512d table_[4] = {};
};

inline __m512d similarity8(const run_quotients &run, __m256i k, __m256i deg_q) {
  const __m256i d_q = _mm256_add_epi32(_mm256_add_epi32(k, deg_q), _mm256_set1_epi32(1));
  const __m512d second = _mm512_div_pd(_mm512_cvtepi32_pd(_mm256_add_epi32(k, k)), _mm512_cvtepi32_pd(d_q));
  return _mm512_mul_pd(run.first(k), second);
}

void similarities(const std::int32_t *k, std::int32_t deg_p, const std::int32_t *deg_q,
                  std::size_t count, double *out) {
  const run_quotients run(deg_p);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i kv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(k + j));
    const __m256i dq = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(deg_q + j));
    _mm512_storeu_pd(out + j, similarity8(run, kv, dq));
  }
  if (j < count) {
    const __mmask8 live = static_cast<__mmask8>((1u << (count - j)) - 1);
    const __m256i kv = _mm256_maskz_loadu_epi32(live, k + j);
    const __m256i dq = _mm256_maskz_loadu_epi32(live, deg_q + j);
    _mm512_mask_storeu_pd(out + j, live, similarity8(run, kv, dq));
  }
}

void store_run(double *dst, const double *src, std::size_t n, bool stream) {
  store_run_streaming(dst, src, n, stream, [](double *line, const double *from) {
    _mm512_stream_pd(line, _mm512_loadu_pd(from));
  });
}

void finish_stores() { _mm_sfence(); }

void add_bits(std::int32_t *counts, const std::uint64_t *bits, std::size_t n) {
  const __m512i one = _mm512_set1_epi32(1);
  // Bits past n are clear, so each mask also keeps the tail inside the run.
  for (std::size_t q = 0; q < n; q += 16) {
    const auto live = static_cast<__mmask16>(bits[q / 64] >> (q % 64));
    const __m512i c = _mm512_maskz_loadu_epi32(live, counts + q);
    _mm512_mask_storeu_epi32(counts + q, live, _mm512_add_epi32(c, one));
  }
}

// Eight entries of a run; `live` masks the lanes inside it.
inline void finish8(std::int32_t *counts, const std::int32_t *degree, const run_quotients &run,
                    __mmask8 live, double *out, bool stream) {
  const __m256i k = _mm256_maskz_loadu_epi32(live, counts);
  const __m512d s = similarity8(run, k, _mm256_maskz_loadu_epi32(live, degree));
  _mm256_mask_storeu_epi32(counts, live, _mm256_setzero_si256());
  if (stream) {
    _mm512_stream_pd(out, s);
  } else {
    _mm512_mask_storeu_pd(out, live, s);
  }
}

void finish_run(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                std::size_t n, double *out, bool stream) {
  const run_quotients run(deg_p);
  // Plain stores up to the first 64-byte boundary, whole cache lines after
  // it (streamed if asked), plain stores for the tail.
  std::size_t q = portable::streaming_head(out, n, 64, stream);
  if (q != 0) finish8(counts, degree, run, static_cast<__mmask8>((1u << q) - 1), out, false);
  for (; q + 8 <= n; q += 8) finish8(counts + q, degree + q, run, 0xff, out + q, stream);
  if (q < n) {
    finish8(counts + q, degree + q, run, static_cast<__mmask8>((1u << (n - q)) - 1), out + q,
            false);
  }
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
    .add_bits = add_bits,
    .scale_run = portable::scale_run,
    .scale_run_both = portable::scale_run_both,
};

constexpr cpuid_bit needs[] = {cpuid_bits::popcnt,   cpuid_bits::osxsave,  cpuid_bits::avx,
                               cpuid_bits::avx2,     cpuid_bits::avx512f,  cpuid_bits::avx512dq,
                               cpuid_bits::avx512bw, cpuid_bits::avx512vl, cpuid_bits::avx512vpopcntdq};

}  // namespace

extern const isa_descriptor descriptor;
constinit const isa_descriptor descriptor{
    .name = "avx512",
    .cpuid = needs,
    .xcr0 = xcr0_bits::zmm,
    // Estimates only, never measured: no machine of this project's runs
    // AVX-512 with VPOPCNTDQ (docs/kernels.md).
    .costs =
        {
            // count_tile, VPOPCNTQ on 64-byte chunks: per row pair and chunk.
            .pair_chunk_ns = 0.2,
            // similarities, eight lanes at a time: per value.
            .value_ns = 0.3,
            // add_bits, sixteen 32-bit lanes at a time: per 16 entries.
            .bit_chunk_ns = 0.5,
            // column_sums, the portable adder tree (256 bits a group): priced
            // as measured for the same source on x86-64-v2. Against the
            // count_tile estimate above the dense strategy keeps to row pairs
            // at orders below about 5,000, and above them unless the lists
            // are short (degrees or co-degrees below about n / 27).
            .column_row_ns = 2.7,
            .column_pass_ns = 480,
        },
    .kernels = table,
};

}  // namespace tarvik::kernels::avx512
