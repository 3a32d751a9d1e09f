// Plain C++ for any CPU: the path that always exists.
#include <cstring>

#include "ops.h"

namespace tarvik::kernels {
namespace {

#include "scaling_runs.inc"
#include "similarity_values.inc"

// Bit counting without the POPCNT instruction, which this path cannot assume.
inline std::int32_t popcount(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<std::int32_t>((x * 0x0101010101010101u) >> 56);
}

std::size_t positive_bits(const double *run, std::size_t n, std::uint64_t *bits) {
  std::size_t set = 0;
  for (std::size_t base = 0; base < n; base += 64) {
    const std::size_t end = n - base < 64 ? n - base : 64;
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < end; ++b) {
      word |= static_cast<std::uint64_t>(run[base + b] > 0.0) << b;
    }
    bits[base / 64] = word;
    set += static_cast<std::size_t>(popcount(word));
  }
  return set;
}

void count_tile(const std::uint64_t *a, const std::uint64_t *b, std::size_t words,
                std::size_t stride, std::int32_t *k) {
  for (std::size_t i = 0; i < tile_rows; ++i) {
    const std::uint64_t *ra = a + i * stride;
    for (std::size_t j = 0; j < tile_rows; ++j) {
      const std::uint64_t *rb = b + j * stride;
      std::int32_t c = 0;
      for (std::size_t w = 0; w < words; ++w) c += popcount(ra[w] & rb[w]);
      k[i * tile_rows + j] = c;
    }
  }
}

void similarities(const std::int32_t *k, std::int32_t deg_p, const std::int32_t *deg_q,
                  std::size_t count, double *out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = pair_similarity(k[j], deg_p, deg_q[j]);
}

void store_run(double *dst, const double *src, std::size_t n, bool) {
  std::memcpy(dst, src, n * sizeof(double));
}

void finish_stores() {}

void finish_run(std::int32_t *counts, const std::int32_t *degree, std::int32_t deg_p,
                std::size_t n, double *out, bool) {
  for (std::size_t q = 0; q < n; ++q) {
    out[q] = pair_similarity(counts[q], deg_p, degree[q]);
    counts[q] = 0;
  }
}

#include "ops_table.inc"

}  // namespace

// Its descriptor, with the CPU features it needs, is in instruction_sets.cpp.
extern const simd_ops scalar_kernels;
constinit const simd_ops scalar_kernels = make_table(nullptr);

}  // namespace tarvik::kernels
