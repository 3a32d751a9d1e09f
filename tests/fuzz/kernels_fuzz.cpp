// libFuzzer target: the input bytes choose an order up to 200, a density, a
// palette of entries and factors (NaN, infinities, -0.0, subnormals,
// negatives), a floating-point environment, where the factors lie (apart
// from the matrix or overlapping it), an allocation to refuse and two small
// lists. Every kernel on every instruction set is then compared bit for bit
// with the plain references; any difference stops the fuzzer.
#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/dispatch.h"
#include "kernels/scaling.h"
#include "kernels/similarity.h"
#include "support/counting_heap.h"
#include "support/fp_environment.h"
#include "support/fuzz_bytes.h"
#include "support/kernel_choices.h"
#include "support/matrices.h"
#include "support/reference.h"
#include "support/scaling_kernels.h"
#include "tarvik.h"

namespace {

using namespace tarvik::kernels;
using namespace tarvik::testing;

[[noreturn]] void fail(const char *what, std::int32_t n, const char *isa_name, std::size_t at) {
  std::fprintf(stderr, "kernels_fuzz: %s differs at offset %zu (n=%d, %s)\n", what, at, n, isa_name);
  __builtin_trap();
}

void expect_same(const double *got, const double *want, std::size_t count, const char *what,
                 std::int32_t n, const char *isa_name) {
  if (std::memcmp(got, want, count * sizeof(double)) == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) fail(what, n, isa_name, i);
  }
}

void expect_environment_kept(const fp_controls &before, const char *what) {
  if (!(read_controls() == before)) {
    std::fprintf(stderr, "kernels_fuzz: %s changed the floating-point controls\n", what);
    __builtin_trap();
  }
}

// One palette for entries and factors; a single NaN encoding, so that NaN
// meeting NaN in a product has one answer.
double palette(std::uint8_t b) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double table[16] = {1.0,   0.5,    5e-324, 2.5e-310, inf,     1e300,  -0.0,  0.0,
                            -1.0,  -5e-324, -inf,  3.0,      1e-300,  -2.5,   0.1,   0.0};
  const int i = b & 15;
  return i == 15 ? made_nan() : table[i];
}

void fuzz_similarity(byte_source &in, std::int32_t n, const std::vector<const isa_descriptor *> &isas) {
  const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  const std::uint8_t density = in.next();
  const bool symmetric = in.next() & 1;
  const std::uint8_t refuse = in.next();
  std::vector<double> input(size);
  for (std::size_t p = 0; p < static_cast<std::size_t>(n); ++p) {
    for (std::size_t q = 0; q < static_cast<std::size_t>(n); ++q) {
      const std::size_t at = p * n + q;
      if (symmetric && q < p) {
        input[at] = input[q * n + p];
        continue;
      }
      const std::uint8_t b = in.next();
      // The high bits against the density decide neighbour or not, the low
      // bits which value of that sort.
      const double value = palette(b);
      const bool neighbour = (b >> 4) * 16 < density;
      input[at] = neighbour ? (value > 0.0 ? value : 1.0) : (value > 0.0 ? -value : value);
    }
  }
  std::vector<double> want = input;
  plain_similarity(want.data(), n);

  std::vector<double> got(size);
  for (const isa_descriptor *which : isas) {
    for (strategy how : all_strategies) {
      got = input;
      const auto controls = read_controls();
      shared_neighbour_similarity(got.data(), n, *which, how);
      expect_environment_kept(controls, "chua_like_norm");
      expect_same(got.data(), want.data(), size, "chua_like_norm", n, which->name);
    }
  }
  // The dense counts by column sums too, on every table that has them,
  // priced so that they are always taken (at these orders the row pairs
  // would be, by cost).
  static const auto by_columns = priced_for_column_sums();
  for (const isa_descriptor &which : by_columns) {
    got = input;
    shared_neighbour_similarity(got.data(), n, which, strategy::dense);
    expect_same(got.data(), want.data(), size, "chua_like_norm by column sums", n, which.name);
  }

  // One allocation refused: the matrix is untouched or the full result,
  // and nothing is left allocated.
  if (refuse != 0xff) {
    got = input;
    const auto live = live_blocks();
    refuse_allocation(refuse % 24);
    shared_neighbour_similarity(got.data(), n, best_isa(),
                                static_cast<strategy>(1 + refuse % 3));
    refuse_allocation(-1);
    if (live_blocks() != live) {
      std::fprintf(stderr, "kernels_fuzz: a refused allocation leaked (n=%d)\n", n);
      __builtin_trap();
    }
    if (std::memcmp(got.data(), input.data(), size * sizeof(double)) != 0) {
      expect_same(got.data(), want.data(), size, "chua_like_norm, one allocation refused", n, "best");
    }
  }
}

void fuzz_scalings(byte_source &in, std::int32_t n, const std::vector<const isa_descriptor *> &isas) {
  const auto order = static_cast<std::size_t>(n);
  const std::size_t size = order * order;
  // The buffer holds the matrix at `order` with room for the factors to
  // begin up to `order` entries before it or anywhere up to its end.
  const std::size_t total = size + 2 * order;
  const std::size_t offset = (static_cast<std::size_t>(in.next()) << 8 | in.next()) % (size + order + 1);
  const bool apart = in.next() & 1;
  std::vector<double> buffer(total);
  for (auto &x : buffer) x = palette(in.next());
  std::vector<double> separate(order);
  for (auto &x : separate) x = palette(in.next());

  for (const auto &k : scaling_kernels) {
    auto want = buffer;
    auto want_v = separate;
    const double *v_want = apart ? want_v.data() : want.data() + offset;
    k.literal(want.data() + order, v_want, n);
    for (const isa_descriptor *which : isas) {
      auto got = buffer;
      auto got_v = separate;
      const double *v_got = apart ? got_v.data() : got.data() + offset;
      const auto controls = read_controls();
      k.library(got.data() + order, v_got, n, *which);
      expect_environment_kept(controls, k.name);
      expect_same(got.data(), want.data(), total, k.name, n, which->name);
    }
  }
}

void fuzz_lists(byte_source &in) {
  list_node *a = init_list();
  list_node *b = init_list();
  if (a == nullptr) return;
  const int length_a = in.next() % 24, length_b = in.next() % 24;
  for (int i = 0; i < length_a; ++i) a = head_insert(a, static_cast<std::int8_t>(in.next()) / 8);
  for (int i = 0; i < length_b; ++i) b = head_insert(b, static_cast<std::int8_t>(in.next()) / 8);
  if (n_common(a, b) != nested_common(a, b) || n_common(b, a) != nested_common(b, a)) {
    std::fprintf(stderr, "kernels_fuzz: n_common differs from the nested walk\n");
    __builtin_trap();
  }
  for (std::int32_t key = -17; key <= 17; ++key) {
    int in_a = 0;
    for (const list_node *x = a; x != init_list(); x = x->next) in_a |= x->key == key;
    if (find_list(a, key) != in_a) {
      std::fprintf(stderr, "kernels_fuzz: find_list is wrong for key %d\n", key);
      __builtin_trap();
    }
  }
  free_list(a);
  free_list(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto isas = supported_isas();
  if (size < 8) return 0;
  byte_source in(data, size);
  std::uint64_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = seed << 8 | in.next();
  in.seed(seed);
  const std::int32_t n = 1 + (in.next() << 8 | in.next()) % 200;
  const std::uint8_t mode = in.next();
  const auto environments = all_environments();
  scoped_environment environment(environments[mode % environments.size()]);

  fuzz_similarity(in, n, isas);
  fuzz_scalings(in, n, isas);
  fuzz_lists(in);
  return 0;
}
