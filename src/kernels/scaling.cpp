#include "scaling.h"

#include <cstddef>
#include <cstdint>

#include "dispatch.h"

namespace tarvik::kernels {
namespace {

// True when the n factors share any byte with the n*n matrix. Addresses are
// compared as integers, which is well defined for unrelated buffers.
bool overlaps(const double *m, const double *v, std::size_t n) noexcept {
  const auto m_begin = reinterpret_cast<std::uintptr_t>(m);
  // n * n * 8 bytes fit the address space for every matrix that can exist.
  const auto m_end = m_begin + n * n * sizeof(double);
  const auto v_begin = reinterpret_cast<std::uintptr_t>(v);
  const auto v_end = v_begin + n * sizeof(double);
  return v_begin < m_end && m_begin < v_end;
}

// The literal passes: position by position, run by run. Needed when v lives
// inside the matrix, so that each factor is read after exactly the writes
// that precede it in this order.
void literal_positions(double *m, const double *v, std::size_t n) noexcept {
  for (std::size_t q = 0; q < n; ++q) {
    const double f = v[q];
    for (std::size_t p = 0; p < n; ++p) m[p * n + q] = m[p * n + q] * f;
  }
}

void literal_runs(double *m, const double *v, std::size_t n) noexcept {
  for (std::size_t q = 0; q < n; ++q) {
    for (std::size_t p = 0; p < n; ++p) m[p * n + q] = m[p * n + q] * v[p];
  }
}

}  // namespace

void scale_positions(double *m, const double *v, std::int32_t order, const isa_descriptor &isa) noexcept {
  if (order <= 0) return;
  const auto n = static_cast<std::size_t>(order);
  if (overlaps(m, v, n)) {
    literal_positions(m, v, n);
    return;
  }
  // Each entry gets one product; visiting whole runs streams the matrix.
  for (std::size_t p = 0; p < n; ++p) isa.kernels.scale_run(m + p * n, v, n);
}

void scale_both_sides(double *m, const double *v, std::int32_t order, const isa_descriptor &isa) noexcept {
  if (order <= 0) return;
  const auto n = static_cast<std::size_t>(order);
  if (overlaps(m, v, n)) {
    literal_positions(m, v, n);
    literal_runs(m, v, n);
    return;
  }
  // One pass, the two roundings of each entry kept in their order.
  for (std::size_t p = 0; p < n; ++p) isa.kernels.scale_run_both(m + p * n, v, v[p], n);
}

void scale_positions(double *m, const double *v, std::int32_t n) noexcept {
  scale_positions(m, v, n, best_isa());
}

void scale_both_sides(double *m, const double *v, std::int32_t n) noexcept {
  scale_both_sides(m, v, n, best_isa());
}

}  // namespace tarvik::kernels
