// calibrate/<isa>/<loop>: each inner loop alone, on inputs in cache, timed
// per the unit its cost constant counts, beside the constant itself (the
// counter `model_ns`). The strategy choice compares constants with each
// other and with the drivers' own (a scattered increment: calibrate/
// increment), so a constant is set from its loop's time here against the
// time of another in the same run, scaled to that one's constant
// (docs/kernels.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/dispatch.h"
#include "registry.h"
#include "support/aligned_buffer.h"
#include "support/kernel_choices.h"

namespace tarvik::bench {
namespace {

using kernels::isa_descriptor;
using testing::aligned_buffer;
using clock_type = std::chrono::steady_clock;

// Times `body` once per iteration and reports the time per unit (units_per_call
// units in each call) as ns_per_unit, beside the model's constant.
template <class Body>
void per_unit(benchmark::State &state, double units_per_call, double model_ns, Body &&body) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = clock_type::now();
    body();
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
  }
  const double units = units_per_call * static_cast<double>(state.iterations());
  state.counters["ns_per_unit"] = 1e9 * seconds / units;
  state.counters["model_ns"] = model_ns;
}

std::vector<std::uint64_t> random_words(std::size_t count, std::uint64_t seed, int sparsity) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> words(count);
  for (auto &w : words) {
    w = rng();
    for (int i = 0; i < sparsity; ++i) w &= rng();
  }
  return words;
}

// count_tile on one 64 x 64 tile of rows `words` long: per row pair and
// 64-byte chunk.
void count_tile(benchmark::State &state, const isa_descriptor *isa, std::size_t words) {
  const std::size_t rows = 2 * kernels::tile_rows;
  const auto bits = random_words(rows * words, 1, 1);
  aligned_buffer<std::uint64_t> at(bits.size());
  std::copy(bits.begin(), bits.end(), at.data());
  std::vector<std::int32_t> k(kernels::tile_rows * kernels::tile_rows);
  const double units = static_cast<double>(kernels::tile_rows * kernels::tile_rows * words / 8);
  state.SetLabel(std::to_string(words) + "-word rows");
  per_unit(state, units, isa->costs.pair_chunk_ns, [&] {
    isa->kernels.count_tile(at.data(), at.data() + kernels::tile_rows * words, words, words, k.data());
    benchmark::DoNotOptimize(k.data());
  });
}

// Shared counts and degrees of a run of order n (degrees 40-1,000, so no
// per-run table of quotients).
struct run_counts {
  std::vector<std::int32_t> k, degree;
  std::int32_t deg_p = 500;
};
run_counts random_run(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  run_counts r{std::vector<std::int32_t>(n), std::vector<std::int32_t>(n)};
  for (std::size_t q = 0; q < n; ++q) {
    r.degree[q] = std::uniform_int_distribution<std::int32_t>(40, 1000)(rng);
    r.k[q] = std::uniform_int_distribution<std::int32_t>(0, std::min(r.degree[q], r.deg_p))(rng);
  }
  return r;
}

// similarities over 8,000 values: per value.
void similarities(benchmark::State &state, const isa_descriptor *isa) {
  const std::size_t n = 8000;
  const run_counts r = random_run(n, 2);
  std::vector<double> out(n);
  per_unit(state, static_cast<double>(n), isa->costs.value_ns, [&] {
    isa->kernels.similarities(r.k.data(), r.deg_p, r.degree.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

// add_bits on a run of 8,000 entries, a quarter of them set: per 16 entries.
void add_bits(benchmark::State &state, const isa_descriptor *isa) {
  const std::size_t n = 8000;
  const auto bits = random_words((n + 63) / 64, 3, 1);
  std::vector<std::int32_t> counts(n);
  per_unit(state, static_cast<double>(n) / 16, isa->costs.bit_chunk_ns, [&] {
    isa->kernels.add_bits(counts.data(), bits.data(), n);
    benchmark::DoNotOptimize(counts.data());
  });
}

// The sparse driver's scattered increment (one per member of a reverse
// set), 8,000 of them into counts of a run of 8,000: per increment.
void increment(benchmark::State &state) {
  const std::size_t n = 8000;
  std::mt19937_64 rng(4);
  std::vector<std::int32_t> at(n), counts(n);
  for (auto &q : at) q = static_cast<std::int32_t>(rng() % n);
  per_unit(state, static_cast<double>(n), 0.5, [&] {
    for (const std::int32_t q : at) ++counts[static_cast<std::size_t>(q)];
    benchmark::DoNotOptimize(counts.data());
  });
}

// finish_touched on 1,000 touched entries of a run of 8,000: per entry
// (the sparse model prices it as its touched_ns, 1.5, plus value_ns).
void finish_touched(benchmark::State &state, const isa_descriptor *isa) {
  const std::size_t n = 8000, live = 1000;
  const run_counts r = random_run(n, 5);
  std::vector<std::int32_t> touched(n);
  for (std::size_t q = 0; q < n; ++q) touched[q] = static_cast<std::int32_t>(q);
  std::shuffle(touched.begin(), touched.end(), std::mt19937_64(6));
  touched.resize(live);
  std::vector<std::int32_t> counts(n);
  std::vector<double> run(n);
  per_unit(state, static_cast<double>(live), 1.5 + isa->costs.value_ns, [&] {
    for (const std::int32_t q : touched) counts[static_cast<std::size_t>(q)] = r.k[static_cast<std::size_t>(q)];
    isa->kernels.finish_touched(counts.data(), r.degree.data(), r.deg_p, touched.data(), live, run.data());
    benchmark::DoNotOptimize(run.data());
  });
}

// mirror_tile on one tile in cache: per tile.
void mirror_tile(benchmark::State &state, const isa_descriptor *isa) {
  const std::size_t size = kernels::tile_rows * kernels::tile_rows;
  aligned_buffer<double> s(size), t(size);
  for (std::size_t e = 0; e < size; ++e) s[e] = static_cast<double>(e);
  per_unit(state, 1, 0, [&] {
    isa->kernels.mirror_tile(s.data(), t.data());
    benchmark::DoNotOptimize(t.data());
  });
}

// column_sums for 64 rows of one group, from a slab of 2,048 rows, each row
// listing `short_list` and then `long_list` slab rows in turn: the time per
// listed row and group is the slope between the two, the time per row and
// group beyond that the rest (counters row_ns and pass_ns, beside the
// model's column_row_ns and column_pass_ns).
void column_sums(benchmark::State &state, const isa_descriptor *isa) {
  constexpr std::size_t slab_rows = 2048, rows = kernels::tile_rows;
  constexpr std::size_t short_list = 100, long_list = 1000;
  const auto words = random_words(slab_rows * kernels::group_words, 7, 0);
  aligned_buffer<std::uint64_t> slab(words.size());
  std::copy(words.begin(), words.end(), slab.data());
  std::mt19937_64 rng(8);
  std::vector<std::int32_t> lists(rows * long_list);
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<std::int32_t> chosen(slab_rows);
    for (std::size_t r = 0; r < slab_rows; ++r) chosen[r] = static_cast<std::int32_t>(r * kernels::group_words);
    std::shuffle(chosen.begin(), chosen.end(), rng);
    std::sort(chosen.begin(), chosen.begin() + long_list);
    std::copy(chosen.begin(), chosen.begin() + long_list, lists.begin() + static_cast<std::ptrdiff_t>(i * long_list));
  }
  std::vector<std::int32_t> short_sizes(rows, short_list), long_sizes(rows, long_list);
  std::vector<std::uint8_t> complement(rows);
  std::vector<std::int32_t> column_degree(kernels::group_columns, 1000);
  std::vector<std::int32_t> k(rows * kernels::group_columns);
  double short_seconds = 0, long_seconds = 0;
  const auto timed = [&](const std::vector<std::int32_t> &sizes) {
    const auto start = clock_type::now();
    isa->kernels.column_sums(slab.data(), lists.data(), long_list, sizes.data(), complement.data(),
                             column_degree.data(), rows, k.data());
    benchmark::DoNotOptimize(k.data());
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(clock_type::now() - start).count();
  };
  for (auto _ : state) {
    short_seconds += timed(short_sizes);
    long_seconds += timed(long_sizes);
  }
  const double calls = static_cast<double>(state.iterations()) * rows;
  const double row_ns = 1e9 * (long_seconds - short_seconds) / calls / (long_list - short_list);
  state.counters["row_ns"] = row_ns;
  state.counters["pass_ns"] = 1e9 * short_seconds / calls - row_ns * short_list;
  state.counters["model_row_ns"] = isa->costs.column_row_ns;
  state.counters["model_pass_ns"] = isa->costs.column_pass_ns;
}

}  // namespace

void register_calibration_benchmarks() {
  benchmark::RegisterBenchmark("calibrate/increment", increment);
  for (const isa_descriptor *isa : testing::supported_isas()) {
    const std::string prefix = std::string("calibrate/") + isa->name + "/";
    for (const std::size_t words : {32, 128}) {
      benchmark::RegisterBenchmark((prefix + "count_tile/" + std::to_string(words)).c_str(), count_tile,
                                   isa, words);
    }
    benchmark::RegisterBenchmark((prefix + "similarities").c_str(), similarities, isa);
    benchmark::RegisterBenchmark((prefix + "add_bits").c_str(), add_bits, isa);
    benchmark::RegisterBenchmark((prefix + "finish_touched").c_str(), finish_touched, isa);
    benchmark::RegisterBenchmark((prefix + "mirror_tile").c_str(), mirror_tile, isa);
    benchmark::RegisterBenchmark((prefix + "column_sums").c_str(), column_sums, isa);
  }
}

}  // namespace tarvik::bench
