// The shared-neighbour similarity of a network, made readable: the most
// similar pairs of vertices, how similar vertices of the same faction are
// compared with vertices of different ones, and a heatmap ordered by faction.
//
//   similarity_demo [--names] [--svg OUT.svg] [EDGE_LIST | -]
//
// Without EDGE_LIST it reads the karate-club network that ships with it; "-"
// reads standard input. Every problem with the input is reported as
// FILE:LINE: message, status 1; a bad command line gives status 2. The
// output is checked and opened before anything is read (svg_output.h), and
// the results are printed only once the heatmap is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "edge_list.h"
#include "heatmap_svg.h"
#include "svg_output.h"
#include "tarvik_graph.h"
#include "terminal_text.h"

namespace {

struct pair_value {
  int a, b;
  double s;
};

// The `count` largest values above the diagonal, ties in the order of the
// matrix, without storing every pair.
std::vector<pair_value> top_pairs(const std::vector<double> &s, std::size_t n, std::size_t count) {
  // Kept sorted from the largest value down and no longer than `count`, so memory stays small
  // however many pairs there are. `count` must be at least 1, since best.back() is read as soon as
  // the size equals it.
  std::vector<pair_value> best;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      const double v = s[p * n + q];
      // Once the list is full, a value must beat the last one kept to enter; an equal one is
      // skipped, so the pair met first in the row-by-row scan stays. With count 2 and values 0.5,
      // 0.7, 0.5, the list ends as 0.7 and the first 0.5.
      if (best.size() == count && !(v > best.back().s)) continue;
      // The list descends, so the comparison is reversed: this finds the first entry strictly
      // smaller than v, which puts v behind the entries equal to it and keeps ties in matrix
      // order.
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
  // No pair exists above the diagonal of a matrix of order 1, so the table and its header are left
  // out.
  if (pairs.empty()) {
    std::printf("One vertex: no pairs to compare\n");
    return;
  }
  // Columns as wide as the widest name shown, in display columns.
  std::size_t width = 12;
  for (const auto &x : pairs) {
    // Measures each name after cut() and printable(), because the bytes of a raw name say little
    // about the columns it takes on a terminal. The starting width of 12 is the floor when the
    // names are short.
    for (int v : {x.a, x.b}) width = std::max(width, display_width(printable(cut(net.names[v]))));
  }
  std::printf("The %zu most similar pairs\n\n  rank  %s %s similarity%s\n", pairs.size(), padded("vertex", width).c_str(),
              padded("vertex", width).c_str(), net.has_factions() ? "  factions" : "");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto &x = pairs[i];
    std::printf("  %4zu  %s %s %10.4f", i + 1, padded(net.names[x.a], width).c_str(),
                padded(net.names[x.b], width).c_str(), x.s);
    if (net.has_factions()) std::printf("  %d and %d", net.faction[x.a], net.faction[x.b]);
    std::printf("\n");
  }
}

void print_faction_means(const network &net, const std::vector<double> &s) {
  const std::size_t n = net.names.size();
  // Slots 0 and 1 gather the pairs inside each faction, slot 2 the pairs that cross; `label` below
  // follows the same order.
  double sum[3] = {0, 0, 0};
  long long pairs[3] = {0, 0, 0};
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      // Each unordered pair is visited once and lands in one slot. With factions 0, 0, 1, the pair
      // (0, 1) goes to slot 0, and (0, 2) and (1, 2) go to slot 2.
      const int group = net.faction[p] != net.faction[q] ? 2 : net.faction[p];
      sum[group] += s[p * n + q];
      ++pairs[group];
    }
  }
  const char *label[3] = {"within faction 0", "within faction 1", "across factions"};
  std::printf("\nMean similarity of pairs\n\n");
  for (int g = 0; g < 3; ++g) {
    // A slot without pairs prints 0.0000 beside "(0 pairs)" instead of dividing by zero; this
    // happens for a faction with a single vertex.
    std::printf("  %-17s %8.4f  (%lld pairs)\n", label[g], pairs[g] ? sum[g] / static_cast<double>(pairs[g]) : 0.0,
                pairs[g]);
  }
}

// Only a count of exactly 1 takes the singular: 0 gives "0 edges".
std::string plural(std::size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The whole message goes through printable(), so callers put file names and user text into it raw
// and must not convert them first.
void error(const std::string &message) { std::fprintf(stderr, "error: %s\n", printable(message).c_str()); }


// The values here are what a command line without arguments gets; main() overwrites them as it
// parses. An `input` of "-" stands for standard input.
struct options {
  std::string input = TARVIK_EXAMPLE_NETWORK;
  std::string svg = "similarity.svg";
  bool names = false;
};

// Does the whole job for a parsed command line and returns the exit status. The order matters: the
// input is opened and identified, then the output is claimed, then the network is read and
// computed, and the results are printed last, so a failure before the heatmap is written leaves
// standard output without a table.
int run(const options &opt) {
  const bool from_stdin = opt.input == "-";
  const std::string label = from_stdin ? "<stdin>" : opt.input;
  const int fd = from_stdin ? STDIN_FILENO : ::open(opt.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error(label + ": cannot be read: " + std::strerror(errno));
    return 1;
  }
  file_identity input;
  // The device and inode of the open descriptor, not the path, identify the input, so the output
  // check also recognises it through a link or when it is redirected to standard input.
  struct stat st {};
  if (::fstat(fd, &st) == 0) input = {st.st_dev, st.st_ino, true};

  // Optional so that it can be built inside the try block and still live until finish(). A return
  // before that destroys it, which removes its temporary file.
  std::optional<svg_output> svg;
  try {
    svg.emplace(opt.svg, input);
  } catch (const output_error &e) {
    error(e.what());
    return 1;
  }

  network net;
  try {
    net = read_edge_list(fd, label, opt.names);
  } catch (const edge_list_error &e) {
    error(e.what());
    return 1;
  }
  if (!from_stdin) ::close(fd);
  for (const auto &note : net.notes) std::fprintf(stderr, "note: %s\n", printable(note).c_str());

  // The reader's max_order of 16384 keeps this cast in range; at that order the matrix holds
  // 268,435,456 doubles.
  const auto n = static_cast<std::int32_t>(net.names.size());
  std::vector<double> m;
  // Caught here and not left to main(), so that the message can give the order that did not fit.
  try {
    m.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
  } catch (const std::bad_alloc &) {
    error(label + ": not enough memory for a matrix of order " + std::to_string(n));
    return 1;
  }
  // Edges are undirected and stored once with first < second, so both mirrored entries are set.
  // The diagonal stays 0 here, as self-loops are only counted.
  for (const auto &[a, b] : net.edges) {
    m[static_cast<std::size_t>(a) * n + b] = 1.0;
    m[static_cast<std::size_t>(b) * n + a] = 1.0;
  }
  // The graph library's status, not chua_like_norm(), which reports
  // nothing: a matrix it leaves unchanged must never be shown as a result.
  if (const tarvik_status status = tarvik_similarity_in_place(m.data(), n); status != TARVIK_OK) {
    error(label + ": the similarity of " + plural(net.names.size(), "vertex", "vertices") +
          " could not be computed: " + tarvik_status_message(status));
    return 1;
  }

  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[i] = i;
  std::size_t split = 0;
  if (net.has_factions()) {
    // Groups the vertices by faction for the heatmap, and being stable keeps the file's order
    // within each. Factions 1, 0, 1, 0 give the order 1, 3, 0, 2 and a split of 2, the number of
    // vertices in faction 0, which is where the dividing line goes.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return net.faction[x] < net.faction[y]; });
    split = static_cast<std::size_t>(std::count(net.faction.begin(), net.faction.end(), 0));
  }
  const std::string title = "Shared-neighbour similarity" +
                            std::string(net.has_factions() ? ", vertices ordered by faction" : "");
  try {
    // Must come before the first printf of results: if writing fails, no results appear as though
    // the run had succeeded.
    svg->finish(heatmap_svg(m, net.names, order, split, title));
  } catch (const output_error &e) {
    error(e.what());
    return 1;
  }

  std::printf("%s: %s, %s", printable(label).c_str(), plural(net.names.size(), "vertex", "vertices").c_str(),
              plural(net.edges.size(), "edge", "edges").c_str());
  if (net.self_loops > 0) {
    std::printf(", %s (ignored: every vertex is its own neighbour)",
                plural(net.self_loops, "self-loop", "self-loops").c_str());
  }
  if (net.repeated > 0) std::printf(", %s", plural(net.repeated, "repeated edge line", "repeated edge lines").c_str());
  std::printf("\n\n");
  print_top_pairs(net, m, 10);
  if (net.has_factions()) print_faction_means(net, m);
  std::printf("\nHeatmap written to %s\n", printable(opt.svg).c_str());
  // Output to a file or pipe is buffered, so a full disk or similar failure may show only at this
  // flush; ferror() also catches one from an earlier printf. Either turns the exit status into 1.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error(std::string("cannot write the results to standard output: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

const char usage[] = "usage: similarity_demo [--names] [--svg OUT.svg] [EDGE_LIST | -]\n";

const char help[] =
    "The shared-neighbour similarity of a network: its ten most similar pairs of\n"
    "vertices, the mean similarity within and across its two factions (when the\n"
    "file names them), and a heatmap of every pair as an SVG file.\n"
    "\n"
    "  EDGE_LIST       the network, one pair of vertices per line; '-' reads\n"
    "                  standard input; without it, the karate-club network that\n"
    "                  ships with the demo. '#' starts a comment, and a line\n"
    "                  '# faction VERTEX 0|1' puts a vertex in a faction.\n"
    "                  Vertices are 0-based indices when the first edge line holds\n"
    "                  two non-negative integers, names otherwise (at most 16,384).\n"
    "  --names         read every vertex as a name, digits too.\n"
    "  --svg OUT.svg   where the heatmap goes (also --svg=OUT.svg; default\n"
    "                  similarity.svg). A file's name must end in .svg; a device\n"
    "                  or FIFO such as /dev/stdout or /dev/null is written directly.\n"
    "                  An existing file is replaced only when it holds an SVG, and\n"
    "                  never when it is the input.\n"
    "  -h, --help      show this help and exit.\n"
    "  --              end of options: what follows is the edge list.\n"
    "\n"
    "A file it cannot read is refused as FILE:LINE: message (exit status 1), a bad\n"
    "command line with exit status 2; results are printed once the SVG is written.\n";

}  // namespace

int main(int argc, char **argv) {
  use_environment_locale();
  options opt;
  bool have_input = false, more_options = true;
  // Reports a bad command line and yields 2, which main() returns; status 1 is kept for failures
  // of the run itself.
  const auto refuse = [&](const std::string &why) {
    error(why);
    std::fputs(usage, stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind() with position 0 matches only at the start, so it tests for the prefix "--svg="
    // without searching the rest.
    if (more_options && (arg == "--svg" || arg.rfind("--svg=", 0) == 0)) {
      std::string value;
      if (arg == "--svg") {
        if (i + 1 == argc) return refuse("--svg needs a path");
        value = argv[++i];
      } else {
        // Skips the six characters of "--svg=": "--svg=out.svg" gives "out.svg".
        value = arg.substr(6);
      }
      if (value.empty()) return refuse("--svg: the path is empty");
      // Catches a forgotten path, as in "--svg --names", which would otherwise take the next
      // option for a file name.
      if (value[0] == '-') {
        return refuse("--svg " + cut(value) + ": that is an option, not a path (for a file of that name write ./" +
                      cut(value) + ")");
      }
      opt.svg = value;
    } else if (more_options && arg == "--names") {
      opt.names = true;
    } else if (more_options && (arg == "-h" || arg == "--help")) {
      std::fputs(usage, stdout);
      std::fputs("\n", stdout);
      std::fputs(help, stdout);
      return 0;
    } else if (more_options && arg == "--") {
      // From here on, arguments that begin with '-' are taken as the edge list: "-- -x.txt" reads
      // the file -x.txt. A lone "-" still means standard input, since run() compares the text
      // itself.
      more_options = false;
    } else if (more_options && arg.size() > 1 && arg[0] == '-') {
      // The size test lets a lone "-" through to the input branch below.
      return refuse("unknown option " + cut(arg));
    } else if (have_input) {
      return refuse("one edge list at a time (" + cut(opt.input) + " and " + cut(arg) + ")");
    } else {
      opt.input = arg;
      have_input = true;
    }
  }
  // Handles what run() does not report itself. bad_alloc derives from std::exception, so its
  // handler has to come first.
  try {
    return run(opt);
  } catch (const std::bad_alloc &) {
    error(opt.input + ": not enough memory");
  } catch (const std::exception &e) {
    error(opt.input + ": " + e.what());
  }
  return 1;
}
