// The eight exported C functions: argument unpacking only. Each forwards to
// the internal implementation, which never throws.
#include "tarvik.h"

#include "kernels/scaling.h"
#include "kernels/similarity.h"
#include "lists/lists.h"

extern "C" {

// Here and in the functions below, noexcept means an exception reaching this boundary would end
// the program through std::terminate rather than unwind into a C caller.
TARVIK_API list_node *init_list(void) noexcept { return tarvik::lists::sentinel(); }

TARVIK_API list_node *head_insert(list_node *list, int32_t key) noexcept {
  return tarvik::lists::prepend(list, key);
}

TARVIK_API void free_list(list_node *list) noexcept { tarvik::lists::release(list); }

// The conditional gives C callers exactly 1 or 0, whatever true value the search yields.
TARVIK_API int32_t find_list(const list_node *list, int32_t key) noexcept {
  return tarvik::lists::contains(list, key) ? 1 : 0;
}

TARVIK_API int32_t n_common(const list_node *a, const list_node *b) noexcept {
  return tarvik::lists::count_common(a, b);
}

// The size comes by pointer and is read unconditionally, so n must point to a valid count even for
// an empty matrix. With no return value, m is the only argument that can carry a result back.
TARVIK_API void chua_like_norm(double *m, const int32_t *n) noexcept {
  tarvik::kernels::shared_neighbour_similarity(m, *n);
}

TARVIK_API void norm_lapl_graph(double *m, const double *v, const int32_t *n) noexcept {
  tarvik::kernels::scale_both_sides(m, v, *n);
}

TARVIK_API void norm_2(double *m, const double *v, const int32_t *n) noexcept {
  tarvik::kernels::scale_positions(m, v, *n);
}

}  // extern "C"
