// Uses the installed header and library: the C functions and the C++20
// span overloads, which refuse a buffer of the wrong size.
#include <tarvik.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  static_assert(TARVIK_VERSION_MAJOR == 0, "version macros come with the header");
  std::vector<double> m = {0, 1, 1, 0};
  if (!tarvik::chua_like_norm(m, 2)) return 1;
  const double want[4] = {0, 0.6400000000000001, 0.6400000000000001, 0};
  if (std::memcmp(m.data(), want, sizeof want) != 0) return 1;

  std::vector<double> three(9, 1.0);
  const std::vector<double> v = {1, 2};
  if (tarvik::norm_2(three, v, 3) || tarvik::norm_2(m, v, 3) || tarvik::chua_like_norm(three, 2)) {
    return 1;  // wrong sizes must be refused
  }
  if (three != std::vector<double>(9, 1.0)) return 1;

  const int32_t n = 2;
  norm_lapl_graph(m.data(), v.data(), &n);
  std::printf("installed tarvik %s works: %g %g\n", TARVIK_VERSION_STRING, m[1], m[2]);
  return 0;
}
