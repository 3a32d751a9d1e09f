// The shared-neighbour similarity of a small network, made readable: the
// most similar pairs, how similar members of the same faction are compared
// with members of different ones, and a heatmap ordered by faction.
//
//   similarity_demo [EDGE_LIST] [--svg OUT.svg]
//
// Without EDGE_LIST it reads the karate-club network that ships with it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "edge_list.h"
#include "heatmap_svg.h"
#include "tarvik.h"

namespace {

struct pair_value {
  int a, b;
  double s;
};

void print_top_pairs(const network &net, const std::vector<double> &s, std::size_t count) {
  const std::size_t n = net.names.size();
  std::vector<pair_value> pairs;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) pairs.push_back({int(p), int(q), s[p * n + q]});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto &x, const auto &y) { return x.s > y.s; });
  std::printf("The %zu most similar pairs\n\n  rank  %-12s %-12s similarity%s\n", std::min(count, pairs.size()),
              "member", "member", net.has_factions() ? "  factions" : "");
  for (std::size_t i = 0; i < count && i < pairs.size(); ++i) {
    const auto &x = pairs[i];
    std::printf("  %4zu  %-12s %-12s %10.4f", i + 1, net.names[x.a].c_str(), net.names[x.b].c_str(), x.s);
    if (net.has_factions()) std::printf("  %d and %d", net.faction[x.a], net.faction[x.b]);
    std::printf("\n");
  }
}

void print_faction_means(const network &net, const std::vector<double> &s) {
  const std::size_t n = net.names.size();
  double sum[3] = {0, 0, 0};
  int pairs[3] = {0, 0, 0};
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      const int group = net.faction[p] != net.faction[q] ? 2 : net.faction[p];
      sum[group] += s[p * n + q];
      ++pairs[group];
    }
  }
  const char *label[3] = {"within faction 0", "within faction 1", "across factions"};
  std::printf("\nMean similarity of pairs\n\n");
  for (int g = 0; g < 3; ++g) {
    std::printf("  %-17s %8.4f  (%d pairs)\n", label[g], pairs[g] ? sum[g] / pairs[g] : 0.0, pairs[g]);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string input = TARVIK_EXAMPLE_NETWORK;
  std::string svg_path = "similarity.svg";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--svg" && i + 1 < argc) {
      svg_path = argv[++i];
    } else if (arg == "-h" || arg == "--help" || arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "usage: %s [EDGE_LIST] [--svg OUT.svg]\n", argv[0]);
      return arg == "-h" || arg == "--help" ? 0 : 2;
    } else {
      input = arg;
    }
  }

  network net;
  try {
    net = read_edge_list(input);
  } catch (const edge_list_error &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  const auto n = static_cast<std::int32_t>(net.names.size());
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  for (const auto &[a, b] : net.edges) {
    m[static_cast<std::size_t>(a) * n + b] = 1.0;
    m[static_cast<std::size_t>(b) * n + a] = 1.0;
  }
  std::printf("%s: %d members, %zu friendships\n\n", input.c_str(), n, net.edges.size());
  if (!tarvik::chua_like_norm(m, n)) return 1;

  print_top_pairs(net, m, 10);
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[i] = i;
  std::size_t split = 0;
  if (net.has_factions()) {
    print_faction_means(net, m);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return net.faction[x] < net.faction[y]; });
    split = static_cast<std::size_t>(std::count(net.faction.begin(), net.faction.end(), 0));
  }
  const std::string title = "Shared-neighbour similarity" +
                            std::string(net.has_factions() ? ", members ordered by faction" : "");
  if (!write_heatmap_svg(svg_path, m, net.names, order, split, title)) {
    std::fprintf(stderr, "error: cannot write %s\n", svg_path.c_str());
    return 1;
  }
  std::printf("\nHeatmap written to %s\n", svg_path.c_str());
  return 0;
}
