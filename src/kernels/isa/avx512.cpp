// AVX-512 (F, BW, VL) with VPOPCNTDQ. Compiled with those target flags;
// reached only after dispatch has checked the CPU and the OS.
#include <immintrin.h>

#include <cstring>

#include "ops.h"

namespace tarvik::kernels {
namespace {

#include "similarity_values.inc"

std::size_t positive_bits(const double *run, std::size_t n, std::uint64_t *bits) {
  const __m512d zero = _mm512_setzero_pd();
  std::size_t set = 0;
  std::size_t q = 0;
  for (; q + 64 <= n; q += 64) {
    std::uint64_t word = 0;
    for (unsigned part = 0; part < 8; ++part) {
      const __m512d x = _mm512_loadu_pd(run + q + 8 * part);
      word |= static_cast<std::uint64_t>(_mm512_cmp_pd_mask(x, zero, _CMP_GT_OQ)) << (8 * part);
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
      word |= static_cast<std::uint64_t>(_mm512_mask_cmp_pd_mask(live, x, zero, _CMP_GT_OQ))
              << (8 * part);
    }
    bits[q / 64] = word;
    set += static_cast<std::size_t>(_mm_popcnt_u64(word));
  }
  return set;
}

// Sums of eight vectors of 64-bit lanes, returned as the eight lanes of one
// vector: a transposing reduction that shares the shuffles among them.
inline __m512i sum_eight(const __m512i v[8]) {
  __m512i pair[4];
  for (int i = 0; i < 4; ++i) {
    pair[i] = _mm512_add_epi64(_mm512_unpacklo_epi64(v[2 * i], v[2 * i + 1]),
                               _mm512_unpackhi_epi64(v[2 * i], v[2 * i + 1]));
  }
  __m512i quad[2];
  for (int i = 0; i < 2; ++i) {
    quad[i] = _mm512_add_epi64(_mm512_shuffle_i64x2(pair[2 * i], pair[2 * i + 1], 0x88),
                               _mm512_shuffle_i64x2(pair[2 * i], pair[2 * i + 1], 0xdd));
  }
  return _mm512_add_epi64(_mm512_shuffle_i64x2(quad[0], quad[1], 0x88),
                          _mm512_shuffle_i64x2(quad[0], quad[1], 0xdd));
}

// Four rows of a against four rows of b: sixteen running counts in registers,
// each chunk of eight words loaded once for four pairs.
inline void count_4x4(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                      std::size_t stride, std::int32_t *k) {
  __m512i acc[16];
  for (auto &x : acc) x = _mm512_setzero_si512();
  for (std::size_t w = 0; w < words; w += 8) {
    __m512i ra[4];
    __m512i rb[4];
    for (int i = 0; i < 4; ++i) ra[i] = _mm512_load_si512(a + i * stride + w);
    for (int j = 0; j < 4; ++j) rb[j] = _mm512_load_si512(b + j * stride + w);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        acc[4 * i + j] =
            _mm512_add_epi64(acc[4 * i + j], _mm512_popcnt_epi64(_mm512_and_si512(ra[i], rb[j])));
      }
    }
  }
  for (int half = 0; half < 2; ++half) {
    const __m256i sums = _mm512_cvtepi64_epi32(sum_eight(acc + 8 * half));
    const int i = 2 * half;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(k + i * tile_rows), _mm256_castsi256_si128(sums));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(k + (i + 1) * tile_rows),
                     _mm256_extracti128_si256(sums, 1));
  }
}

void count_tile(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                std::size_t stride, std::int32_t *k) {
  for (std::size_t i = 0; i < tile_rows; i += 4) {
    for (std::size_t j = 0; j < tile_rows; j += 4) {
      count_4x4(a + i * stride, b + j * stride, words, stride, k + i * tile_rows + j);
    }
  }
}

inline __m512d similarity8(__m256i k, __m256i deg_p1, __m256i deg_q) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i t = _mm256_add_epi32(k, k);
  const __m256i d_p = _mm256_add_epi32(k, deg_p1);
  const __m256i d_q = _mm256_add_epi32(_mm256_add_epi32(k, deg_q), one);
  const __m512d tf = _mm512_cvtepi32_pd(t);
  return _mm512_mul_pd(_mm512_div_pd(tf, _mm512_cvtepi32_pd(d_p)),
                       _mm512_div_pd(tf, _mm512_cvtepi32_pd(d_q)));
}

void similarities(const std::int32_t *k, std::int32_t deg_p, const std::int32_t *deg_q,
                  std::size_t count, double *out) {
  const __m256i deg_p1 = _mm256_set1_epi32(deg_p + 1);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i kv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(k + j));
    const __m256i dq = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(deg_q + j));
    _mm512_storeu_pd(out + j, similarity8(kv, deg_p1, dq));
  }
  if (j < count) {
    const __mmask8 live = static_cast<__mmask8>((1u << (count - j)) - 1);
    const __m256i kv = _mm256_maskz_loadu_epi32(live, k + j);
    const __m256i dq = _mm256_maskz_loadu_epi32(live, deg_q + j);
    _mm512_mask_storeu_pd(out + j, live, similarity8(kv, deg_p1, dq));
  }
}

void store_run(double *dst, const double *src, std::size_t n, bool stream) {
  const auto address = reinterpret_cast<std::uintptr_t>(dst);
  if (!stream || (address & 7) != 0) {
    std::memcpy(dst, src, n * sizeof(double));
    return;
  }
  // Plain stores up to the first 64-byte boundary, whole streamed cache
  // lines after it, plain stores for the tail.
  std::size_t q = ((64 - (address & 63)) & 63) / sizeof(double);
  if (q > n) q = n;
  std::memcpy(dst, src, q * sizeof(double));
  for (; q + 8 <= n; q += 8) _mm512_stream_pd(dst + q, _mm512_loadu_pd(src + q));
  std::memcpy(dst + q, src + q, (n - q) * sizeof(double));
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
inline void finish8(std::int32_t *counts, const std::int32_t *degree, __m256i deg_p1,
                    __mmask8 live, double *out, bool stream) {
  const __m256i k = _mm256_maskz_loadu_epi32(live, counts);
  const __m512d s = similarity8(k, deg_p1, _mm256_maskz_loadu_epi32(live, degree));
  _mm256_mask_storeu_epi32(counts, live, _mm256_setzero_si256());
  if (stream) {
    _mm512_stream_pd(out, s);
  } else {
    _mm512_mask_storeu_pd(out, live, s);
  }
}

void finish_run(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                std::size_t n, double *out, bool stream) {
  const __m256i deg_p1 = _mm256_set1_epi32(deg_p + 1);
  const auto address = reinterpret_cast<std::uintptr_t>(out);
  stream = stream && (address & 7) == 0;
  // Plain stores up to the first 64-byte boundary, whole cache lines after
  // it (streamed if asked), plain stores for the tail.
  std::size_t q = stream ? ((64 - (address & 63)) & 63) / sizeof(double) : 0;
  if (q > n) q = n;
  if (q != 0) finish8(counts, degree, deg_p1, static_cast<__mmask8>((1u << q) - 1), out, false);
  for (; q + 8 <= n; q += 8) finish8(counts + q, degree + q, deg_p1, 0xff, out + q, stream);
  if (q < n) {
    finish8(counts + q, degree + q, deg_p1, static_cast<__mmask8>((1u << (n - q)) - 1), out + q,
            false);
  }
}

constexpr simd_ops table{isa::avx512, "avx512", positive_bits, count_tile, similarities,
                         store_run,   finish_stores, finish_run,  add_bits, 0.2, 0.3, 0.5};

}  // namespace

const simd_ops &avx512_ops() noexcept { return table; }

}  // namespace tarvik::kernels
