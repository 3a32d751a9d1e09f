/*
 * Generates 0/1 adjacency matrices from fixed seeds, so repeated runs of one build measure the
 * same graphs. Each public function makes a name from the order and, where there is one, the mean
 * degree, and hands it with a maker to keep, which runs the maker only on the first request for
 * that name. The symmetric makers differ in the edge chance they give undirected; the directed one
 * draws for every ordered pair itself.
 */
#include "workloads.h"

#include <cmath>
#include <map>
#include <memory>
#include <random>

namespace tarvik::bench {
namespace {

// Adjacency of an undirected graph with edge {p, q} (p < q) present with
// probability chance(p, q); 1.0 for an edge, 0.0 otherwise, zero diagonal.
template <class Chance>
std::vector<double> undirected(std::size_t n, std::uint64_t seed, Chance &&chance) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> m(n * n, 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      // One draw decides both halves, which keeps the matrix symmetric; unit stays below 1, so a
      // chance of 1.0 always gives an edge.
      if (unit(rng) < chance(p, q)) m[p * n + q] = m[q * n + p] = 1.0;
    }
  }
  return m;
}

// The name is the whole key: a repeated name returns the first graph whatever the other arguments.
// Entries are never erased, so the references last.
const workload &keep(const std::string &name, std::size_t n, std::vector<double> (*make)(std::size_t, double),
                     double parameter) {
  static std::map<std::string, std::unique_ptr<workload>> made;
  auto &slot = made[name];
  if (!slot) slot = std::make_unique<workload>(workload{name, n, make(n, parameter)});
  return *slot;
}

std::vector<double> make_random(std::size_t n, double mean_degree) {
  const double chance = mean_degree / static_cast<double>(n - 1);
  return undirected(n, 1, [&](std::size_t, std::size_t) { return chance; });
}

// Chung-Lu: expected degrees w_i proportional to (i + 1)^(-1 / (2.5 - 1)),
// scaled to the mean degree; edge chance w_p w_q / sum(w), capped at 1.
std::vector<double> make_power_law(std::size_t n, double mean_degree) {
  std::vector<double> w(n);
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) total += w[i] = std::pow(static_cast<double>(i + 1), -1 / 1.5);
  // After scaling, the weights add up to mean_degree * n. For n = 8,000 and degree 16 that is
  // 128,000, and the first two weights, about 2,220 and 1,400, give a chance near 24, which the
  // cap turns into a certain edge.
  const double scale = mean_degree * static_cast<double>(n) / total;
  for (auto &x : w) x *= scale;
  const double sum = mean_degree * static_cast<double>(n);
  return undirected(n, 2, [&](std::size_t p, std::size_t q) { return std::min(1.0, w[p] * w[q] / sum); });
}

// The unused parameter keeps the signature that keep calls.
std::vector<double> make_half_dense(std::size_t n, double) {
  return undirected(n, 3, [](std::size_t, std::size_t) { return 0.5; });
}

std::vector<double> make_directed(std::size_t n, double mean_degree) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double chance = mean_degree / static_cast<double>(n - 1);
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n * n; ++i) {
    // Diagonal entries are the multiples of n + 1 (0, 5, 10, 15 for n = 4); they still use up a
    // draw.
    if (unit(rng) < chance && i % (n + 1) != 0) m[i] = 1.0;
  }
  return m;
}

}  // namespace

const workload &random_graph(std::size_t n, double mean_degree) {
  return keep("random_" + std::to_string(n) + "_deg" + std::to_string(int(mean_degree)), n, make_random,
              mean_degree);
}
const workload &power_law_graph(std::size_t n, double mean_degree) {
  return keep("powerlaw_" + std::to_string(n) + "_deg" + std::to_string(int(mean_degree)), n,
              make_power_law, mean_degree);
}
const workload &half_dense_graph(std::size_t n) {
  return keep("halfdense_" + std::to_string(n), n, make_half_dense, 0);
}
const workload &directed_graph(std::size_t n, double mean_degree) {
  return keep("directed_" + std::to_string(n) + "_deg" + std::to_string(int(mean_degree)), n,
              make_directed, mean_degree);
}

}  // namespace tarvik::bench
