// The shared-neighbour similarity of a network, made readable: the most
// similar pairs of vertices, how similar vertices of the same faction are
// compared with vertices of different ones, and a heatmap ordered by faction.
//
//   similarity_demo [EDGE_LIST] [--svg OUT.svg]
//
// Without EDGE_LIST it reads the karate-club network that ships with it.
// Every problem with the input is reported as FILE:LINE: message, status 1.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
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

// The `count` largest values above the diagonal, ties in the order of the
// matrix, without storing every pair.
std::vector<pair_value> top_pairs(const std::vector<double> &s, std::size_t n, std::size_t count) {
  std::vector<pair_value> best;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      const double v = s[p * n + q];
      if (best.size() == count && !(v > best.back().s)) continue;
      const auto at = std::upper_bound(best.begin(), best.end(), v,
                                       [](double x, const pair_value &y) { return x > y.s; });
      best.insert(at, {static_cast<int>(p), static_cast<int>(q), v});
      if (best.size() > count) best.pop_back();
    }
  }
  return best;
}

void print_top_pairs(const network &net, const std::vector<double> &s, std::size_t count) {
  const auto pairs = top_pairs(s, net.names.size(), count);
  if (pairs.empty()) {
    std::printf("One vertex: no pairs to compare\n");
    return;
  }
  std::printf("The %zu most similar pairs\n\n  rank  %-12s %-12s similarity%s\n", pairs.size(), "vertex", "vertex",
              net.has_factions() ? "  factions" : "");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto &x = pairs[i];
    std::printf("  %4zu  %-12s %-12s %10.4f", i + 1, printable(net.names[x.a]).c_str(),
                printable(net.names[x.b]).c_str(), x.s);
    if (net.has_factions()) std::printf("  %d and %d", net.faction[x.a], net.faction[x.b]);
    std::printf("\n");
  }
}

void print_faction_means(const network &net, const std::vector<double> &s) {
  const std::size_t n = net.names.size();
  double sum[3] = {0, 0, 0};
  long long pairs[3] = {0, 0, 0};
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
    std::printf("  %-17s %8.4f  (%lld pairs)\n", label[g], pairs[g] ? sum[g] / static_cast<double>(pairs[g]) : 0.0,
                pairs[g]);
  }
}

std::string plural(std::size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

int run(const std::string &input, const std::string &svg_path) {
  network net;
  try {
    net = read_edge_list(input);
  } catch (const edge_list_error &e) {
    std::fprintf(stderr, "error: %s\n", printable(e.what()).c_str());
    return 1;
  }
  for (const auto &note : net.notes) std::fprintf(stderr, "note: %s\n", printable(note).c_str());

  const auto n = static_cast<std::int32_t>(net.names.size());
  std::vector<double> m;
  try {
    m.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "error: %s: not enough memory for a matrix of order %d\n", printable(input).c_str(), n);
    return 1;
  }
  for (const auto &[a, b] : net.edges) {
    m[static_cast<std::size_t>(a) * n + b] = 1.0;
    m[static_cast<std::size_t>(b) * n + a] = 1.0;
  }
  std::printf("%s: %s, %s", printable(input).c_str(), plural(net.names.size(), "vertex", "vertices").c_str(),
              plural(net.edges.size(), "edge", "edges").c_str());
  if (net.self_loops > 0) {
    std::printf(", %s (ignored: every vertex is its own neighbour)", plural(net.self_loops, "self-loop", "self-loops").c_str());
  }
  if (net.repeated > 0) std::printf(", %s", plural(net.repeated, "repeated edge line", "repeated edge lines").c_str());
  std::printf("\n\n");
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
                            std::string(net.has_factions() ? ", vertices ordered by faction" : "");
  if (!write_heatmap_svg(svg_path, m, net.names, order, split, title)) {
    std::fprintf(stderr, "error: cannot write %s\n", printable(svg_path).c_str());
    return 1;
  }
  std::printf("\nHeatmap written to %s\n", printable(svg_path).c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string input = TARVIK_EXAMPLE_NETWORK;
  std::string svg_path = "similarity.svg";
  bool have_input = false, options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--svg" && i + 1 < argc) {
      svg_path = argv[++i];
    } else if (options && arg == "--") {
      options = false;
    } else if ((options && (arg == "-h" || arg == "--help" || arg.rfind("--", 0) == 0)) || have_input) {
      std::fprintf(stderr, "usage: %s [EDGE_LIST] [--svg OUT.svg]\n", argv[0]);
      return arg == "-h" || arg == "--help" ? 0 : 2;
    } else {
      input = arg;
      have_input = true;
    }
  }
  try {
    return run(input, svg_path);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "error: %s: not enough memory\n", printable(input).c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "error: %s: %s\n", printable(input).c_str(), e.what());
  }
  return 1;
}
