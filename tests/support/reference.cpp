/*
 * Turns a square row-major matrix in place into pairwise similarity scores, or scales it by a
 * vector. Both similarity routes first record which entries are positive, then count shared
 * neighbours and pass the counts and degrees to the same formula, so they differ only in how they
 * store and count neighbours. An order of zero or less leaves the matrix untouched.
 */
#include "reference.h"

#include <cstddef>
#include <vector>

#include "tarvik.h"

namespace tarvik::testing {

// With k = 2 and degrees 3 and 4, t is 4 and the divisors are 6 and 7, giving 16/42, about 0.381.
// The added 1 keeps the divisors nonzero when k is 0.
double score(std::int32_t k, std::int32_t degree_p, std::int32_t degree_q) {
  const std::int32_t t = 2 * k;
  const std::int32_t d_p = t + (degree_p - k) + 1;
  const std::int32_t d_q = t + (degree_q - k) + 1;
  return (static_cast<double>(t) / static_cast<double>(d_p)) *
         (static_cast<double>(t) / static_cast<double>(d_q));
}

std::int32_t nested_common(const list_node *a, const list_node *b) {
  const list_node *end = init_list();
  std::int32_t count = 0;
  for (; a != end; a = a->next) {
    for (const list_node *x = b; x != end; x = x->next) {
      if (x->key == a->key) {
        ++count;
        // Stops at the first match, so a key repeated in b counts once per node of a.
        break;
      }
    }
  }
  return count;
}

void reference_similarity(double *m, std::int32_t order, common_count count) {
  if (order <= 0) return;
  if (count == nullptr) count = n_common;
  list_node *const sentinel = init_list();
  const auto n = static_cast<std::size_t>(order);
  std::vector<list_node *> neighbours(n);
  std::vector<std::int32_t> degree(n);

  // All rows are read before any score is written, since scores overwrite the entries that define
  // neighbours.
  for (std::size_t p = 0; p < n; ++p) {
    // Positive, so the scan below counts p as its own neighbour; the last loop resets it to zero.
    m[p * n + p] = 0.0001;
    neighbours[p] = sentinel;
    degree[p] = 0;
    for (std::size_t q = 0; q < n; ++q) {
      if (m[p * n + q] > 0.0) {
        neighbours[p] = head_insert(neighbours[p], static_cast<std::int32_t>(q));
        degree[p] += 1;
      }
    }
  }

  for (std::size_t p = 0; p + 1 < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      const double s = score(count(neighbours[p], neighbours[q]), degree[p], degree[q]);
      m[p * n + q] = s;
      m[q * n + p] = s;
    }
  }

  for (std::size_t p = 0; p < n; ++p) {
    m[p * n + p] = 0.0;
    free_list(neighbours[p]);
  }
}

void plain_similarity(double *m, std::int32_t order) {
  if (order <= 0) return;
  const auto n = static_cast<std::size_t>(order);
  std::vector<char> member(n * n);
  std::vector<std::int32_t> degree(n);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) {
      member[p * n + q] = p == q || m[p * n + q] > 0.0;
      degree[p] += member[p * n + q];
    }
  }
  for (std::size_t p = 0; p < n; ++p) {
    m[p * n + p] = 0.0;
    for (std::size_t q = p + 1; q < n; ++q) {
      std::int32_t k = 0;
      // Flags are 0 or 1, so the AND adds one exactly when r neighbours both.
      for (std::size_t r = 0; r < n; ++r) k += member[p * n + r] & member[q * n + r];
      const double s = score(k, degree[p], degree[q]);
      m[p * n + q] = s;
      m[q * n + p] = s;
    }
  }
}

void reference_scale_positions(double *m, const double *v, std::int32_t order) {
  if (order <= 0) return;
  const auto n = static_cast<std::size_t>(order);
  for (std::size_t q = 0; q < n; ++q) {
    const double f = v[q];
    for (std::size_t p = 0; p < n; ++p) m[p * n + q] = m[p * n + q] * f;
  }
}

void reference_scale_both_sides(double *m, const double *v, std::int32_t order) {
  if (order <= 0) return;
  reference_scale_positions(m, v, order);
  const auto n = static_cast<std::size_t>(order);
  // A separate second pass keeps the rounding order (m * v[q]) * v[p].
  for (std::size_t q = 0; q < n; ++q) {
    for (std::size_t p = 0; p < n; ++p) m[p * n + q] = m[p * n + q] * v[p];
  }
}

}  // namespace tarvik::testing
