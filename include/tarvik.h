/*
 * tarvik: numeric kernels for graphs given as square matrices of doubles.
 *
 * A matrix of order n is n*n doubles in one contiguous buffer. The value at
 * offset p*n + q is written M[p, q]: p is the run (the n consecutive values
 * starting at offset p*n) and q the position within the run. A host that
 * stores matrices column by column sees run p as column p.
 *
 * Every kernel takes its order through a pointer, reads it once on entry and
 * returns at once, touching nothing, when it is 0 or negative. Buffers are
 * borrowed for the call only: never retained, resized or released.
 *
 * Results are fixed to the last bit by the order of operations documented
 * below, in the caller's floating-point environment (rounding mode,
 * denormals-are-zero), which the library never changes. Nothing is reported:
 * no return codes from the kernels, no output, no exceptions, no aborts.
 *
 * Threads: the library starts none and takes no locks. Its only shared state
 * is the list sentinel, created without a guard by the first init_list(), or
 * chua_like_norm() with n >= 1, that finds it absent: such a call must not
 * overlap any other list operation or chua_like_norm(). After that, calls on
 * distinct lists and distinct buffers may run concurrently; norm_2() and
 * norm_lapl_graph() touch nothing but their arguments at any time.
 */
#ifndef TARVIK_H
#define TARVIK_H

#include <stdint.h>

#define TARVIK_VERSION_MAJOR 0
#define TARVIK_VERSION_MINOR 1
#define TARVIK_VERSION_PATCH 0
#define TARVIK_VERSION_STRING "0.1.0"

#if defined(_WIN32)
#  define TARVIK_API
#elif defined(__GNUC__) || defined(__clang__)
#  define TARVIK_API __attribute__((visibility("default")))
#else
#  define TARVIK_API
#endif

#ifdef __cplusplus
#  define TARVIK_NOEXCEPT noexcept
extern "C" {
#else
#  define TARVIK_NOEXCEPT
#endif

/*
 * One element of a singly linked list of 32-bit keys. Every list ends at one
 * process-wide sentinel node (returned by init_list()), which is also the
 * empty list. Before the sentinel exists, a null pointer serves as the end.
 */
typedef struct list_node {
  int32_t key;
  struct list_node *next;
} list_node;

/*
 * Returns the sentinel, the empty list, creating it (one heap node, key 0,
 * next pointing to itself) on the first call. Every later call returns the
 * same pointer without allocating. The sentinel belongs to the library and is
 * never released while it stays loaded. If the heap refuses the node, returns
 * NULL and the sentinel stays absent; a later call tries again.
 */
TARVIK_API list_node *init_list(void) TARVIK_NOEXCEPT;

/*
 * Allocates one node with the given key whose next is `list`, and returns it:
 * the caller keeps it as the list's new first node and owns it until
 * free_list(). `list` is neither read nor checked. If the heap refuses the
 * node, returns NULL and `list` is left as it was.
 */
TARVIK_API list_node *head_insert(list_node *list, int32_t key) TARVIK_NOEXCEPT;

/*
 * Releases every node from `list` up to the sentinel (or a null next), which
 * is not released. NULL and the sentinel itself release nothing. The nodes
 * must have come from head_insert().
 */
TARVIK_API void free_list(list_node *list) TARVIK_NOEXCEPT;

/*
 * Returns 1 if a node before the sentinel (or a null next) carries `key`,
 * else 0. The sentinel's own key is never compared.
 */
TARVIK_API int32_t find_list(const list_node *list, int32_t key) TARVIK_NOEXCEPT;

/*
 * Returns the number of nodes of `a` whose key occurs at least once in `b`:
 * duplicates in `a` each count, duplicates in `b` add nothing. With distinct
 * keys this is the size of the intersection. Never negative; allocates
 * nothing. Linear time when both lists are sorted in the same direction (as
 * lists built by prepending ascending keys are), quadratic otherwise.
 */
TARVIK_API int32_t n_common(const list_node *a, const list_node *b) TARVIK_NOEXCEPT;

/*
 * Shared-neighbour similarity, in place. m: n*n doubles, read and written;
 * n: the order, only read. Vertex q is a neighbour of p when M[p, q] > 0.0 (an
 * ordered comparison: NaN, zeros and negatives are not), and every vertex is
 * its own neighbour; the input diagonal is ignored. With k the number of
 * shared neighbours of p and q, t = 2k, d_p = t + |N(p) \ N(q)| + 1 and d_q
 * likewise, both M[p, q] and M[q, p] become (t / d_p) * (t / d_q) in double
 * precision; the diagonal becomes +0.0. Creates the list sentinel if absent
 * (n >= 1 only). Scratch is taken from the heap (about n*n/8 bytes at most,
 * plus O(n + edges)) and released before returning; where shared counts are
 * stored while the matrix is read, up to n*n bytes more (one byte per
 * entry, an eighth of the matrix's own), checked against the counts' exact
 * need before each allocation, and given up, with the same result, wherever
 * they would need more. If the scratch or the sentinel cannot be allocated,
 * returns with the matrix exactly as it was.
 * `n` may point into the matrix: it is read once, before anything is written.
 */
TARVIK_API void chua_like_norm(double *m, const int32_t *n) TARVIK_NOEXCEPT;

/*
 * Two-sided diagonal scaling, in place: every M[p, q] becomes
 * (M[p, q] * v[q]) * v[p], two roundings in that order. v: n doubles, only
 * read. Allocates nothing.
 *
 * v may lie inside the matrix. The result is then that of two literal
 * passes, both with position q in the outer loop and run p in the inner:
 *
 *   for q in 0 .. n-1: f = v[q]; for p in 0 .. n-1: M[p, q] = M[p, q] * f
 *   for q in 0 .. n-1: for p in 0 .. n-1: M[p, q] = M[p, q] * v[p]
 *
 * Each factor is read from memory where this order uses it (v[q] once per
 * position in the first pass, before that position is written; v[p] at
 * every step of the second), so it holds every write made before that
 * point. For example, with v the run r (v = m + r*n, first factors
 * a[i] = M[r, i]): the first pass uses every a[q] unchanged and leaves
 * M[r, q] = a[q] * a[q]; in the second, M[p, q] is multiplied by M[r, p] as
 * it is then: a[p] * a[p] when position p comes later (p > q), and that
 * times its own second factor when it came earlier (p < q, or p == q and
 * r < p). Another order of the second pass (run outer) gives other bits,
 * and none of this is the formula with the first v. A host that wants the
 * formula copies v out of the matrix first. Without overlap every order
 * gives the same bits, and the two roundings are made in one pass.
 */
TARVIK_API void norm_lapl_graph(double *m, const double *v, const int32_t *n) TARVIK_NOEXCEPT;

/*
 * One-sided diagonal scaling, in place: every M[p, q] becomes M[p, q] * v[q].
 * v: n doubles, only read. Allocates nothing. v may overlap the matrix: the
 * result is then that of the literal pass, position q by position, taking
 * v[q] once before scaling the entries at position q of runs 0 .. n-1.
 */
TARVIK_API void norm_2(double *m, const double *v, const int32_t *n) TARVIK_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus) && __cplusplus >= 202002L
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

/*
 * C++20 conveniences over the same functions, inline (nothing more is
 * exported). Each takes the order n and refuses, returning false and
 * touching nothing, a matrix span whose size is not n * n, a factor span
 * whose size is not n, a negative n, or an n whose n * n does not fit
 * std::size_t (n >= 65,536 on 32-bit targets). Otherwise it calls the C
 * function and returns true.
 */
namespace tarvik {

namespace detail {
// Whether a buffer of `matrix` elements holds exactly n * n, with sizes of
// type Size. Where Size is 32 bits wide n * n may not fit (n >= 65,536), so
// the product is only formed once it is known to fit.
template <class Size>
constexpr bool fits_as(Size matrix, std::int32_t n) noexcept {
  if (n < 0) return false;
  const std::uint64_t order = static_cast<std::uint64_t>(n);
  const std::uint64_t largest = std::numeric_limits<Size>::max();
  if (order != 0 && order > largest / order) return false;
  return static_cast<std::uint64_t>(matrix) == order * order;
}

constexpr bool fits(std::size_t matrix, std::int32_t n) noexcept { return fits_as<std::size_t>(matrix, n); }
}  // namespace detail

inline bool chua_like_norm(std::span<double> m, std::int32_t n) noexcept {
  if (!detail::fits(m.size(), n)) return false;
  ::chua_like_norm(m.data(), &n);
  return true;
}

inline bool norm_lapl_graph(std::span<double> m, std::span<const double> v, std::int32_t n) noexcept {
  if (!detail::fits(m.size(), n) || v.size() != static_cast<std::size_t>(n)) return false;
  ::norm_lapl_graph(m.data(), v.data(), &n);
  return true;
}

inline bool norm_2(std::span<double> m, std::span<const double> v, std::int32_t n) noexcept {
  if (!detail::fits(m.size(), n) || v.size() != static_cast<std::size_t>(n)) return false;
  ::norm_2(m.data(), v.data(), &n);
  return true;
}

}  // namespace tarvik
#endif

#endif /* TARVIK_H */
