/* The smallest C host: links the library through its header, turns a
 * 4-cycle into its similarity matrix and scales it. */
#include <stdio.h>

#include "tarvik.h"

int main(void) {
  enum { N = 4 };
  double m[N * N] = {0, 1, 0, 1, /**/ 1, 0, 1, 0, /**/ 0, 1, 0, 1, /**/ 1, 0, 1, 0};
  const double v[N] = {1.0, 0.5, 1.0, 0.5};
  const int32_t n = N;
  int p, q;

  chua_like_norm(m, &n);
  norm_2(m, v, &n);
  printf("similarity of the 4-cycle, each position q scaled by v[q]:\n");
  for (p = 0; p < N; ++p) {
    for (q = 0; q < N; ++q) printf(" %.4f", m[p * N + q]);
    printf("\n");
  }
  return 0;
}
