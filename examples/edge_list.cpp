#include "edge_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "line_reader.h"
#include "terminal_text.h"

namespace {

// Bytes by what they do in a line: white space, the end of a word (white
// space, '#' or NUL), or part of a word.
enum : unsigned char { word_byte = 0, space_byte = 1, hash_byte = 2, nul_byte = 4 };
constexpr auto byte_classes = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned char c : {' ', '\t', '\v', '\f'}) table[c] = space_byte;
  table['#'] = hash_byte;
  table[0] = nul_byte;
  return table;
}();
unsigned char byte_class(char c) { return byte_classes[static_cast<unsigned char>(c)]; }
bool is_space(char c) { return byte_class(c) == space_byte; }

// The white-space separated words of `text`: how many, and the first `max`.
std::size_t split(std::string_view text, std::string_view *words, std::size_t max) {
  std::size_t count = 0, i = 0;
  const std::size_t size = text.size();
  for (;;) {
    while (i < size && is_space(text[i])) ++i;
    if (i == size) return count;
    const std::size_t start = i;
    while (i < size && !is_space(text[i])) ++i;
    if (count < max) words[count] = text.substr(start, i - start);
    ++count;
  }
}

bool all_digits(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_faction_in_any_case(std::string_view word) {
  constexpr std::string_view keyword = "faction";
  return word.size() == keyword.size() && std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// Bytes 00 in every other place of the first line: UTF-16 without a
// byte-order mark (its line end, 0A, splits the 00 that follows it off).
const char *utf16_order(std::string_view line) {
  if (line.size() < 2) return nullptr;
  bool even = true, odd = true;
  for (std::size_t i = 0; i < line.size(); ++i) (i % 2 ? odd : even) &= line[i] == '\0';
  return odd ? "little-endian" : even ? "big-endian" : nullptr;
}

// 8 * order^2 bytes, in words: "800 TB".
std::string matrix_size(unsigned long long order) {
  const char *units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  long double bytes = 8.0L * order * order;
  int unit = 0;
  while (bytes >= 1000 && unit < 8) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3Lg %s", bytes, units[unit]);
  return text;
}

std::string quoted(std::string_view token) {
  std::string out(1, '\'');
  out += cut(token);
  out += '\'';
  return out;
}

// Vertex names and their numbers, in order of first appearance.
class name_table {
 public:
  std::vector<std::string> names;

  // The number of `name`, added if new (-1 if new and the table is full).
  int find_or_add(std::string_view name) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
      const int id = slots_[at];
      if (id < 0) break;
      if (names[static_cast<std::size_t>(id)] == name) return id;
    }
    if (names.size() >= static_cast<std::size_t>(max_order)) return -1;
    names.emplace_back(name);
    if (names.size() * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, -1);
      for (std::size_t id = 0; id < names.size(); ++id) place(static_cast<int>(id));
    } else {
      place(static_cast<int>(names.size() - 1));
    }
    return static_cast<int>(names.size() - 1);
  }

 private:
  void place(int id) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = std::hash<std::string_view>{}(names[static_cast<std::size_t>(id)]) & mask;
    while (slots_[at] >= 0) at = (at + 1) & mask;
    slots_[at] = id;
  }
  std::vector<int> slots_ = std::vector<int>(64, -1);
};

// Which edges have been read: one bit for each pair (low, high) in a square
// whose side is a power of two at least the order so far, grown as vertices
// appear. At most order^2 / 8 bytes, a sixty-fourth of the matrix of doubles
// that the similarity takes: memory follows the graph, not the file. A
// repeated edge sets its bit again; the edges are read off at the end.
class edge_bits {
 public:
  // Sets the pairs of `pairs` (low <= high < max_order), prefetching
  // their words first: a large graph's bits lie far apart.
  void set(const std::vector<std::pair<int, int>> &pairs) {
    int order = side_;
    for (const auto &p : pairs) order = std::max(order, p.second + 1);
    if (order > side_) grow(order);
    for (const auto &[low, high] : pairs) __builtin_prefetch(&words_[bit(low, high) >> 6], 1);
    for (const auto &[low, high] : pairs) words_[bit(low, high) >> 6] |= std::uint64_t{1} << (bit(low, high) & 63);
  }
  // Every pair set, low ascending, then high: f(low, high).
  template <class F>
  void each(F f) const {
    const std::size_t row = static_cast<std::size_t>(side_) / 64;
    for (std::size_t low = 0; low < static_cast<std::size_t>(side_); ++low) {
      for (std::size_t w = low / 64; w < row; ++w) {
        for (std::uint64_t bits = words_[low * row + w]; bits; bits &= bits - 1) {
          f(static_cast<int>(low), static_cast<int>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        }
      }
    }
  }

 private:
  std::size_t bit(int low, int high) const {
    return static_cast<std::size_t>(low) * static_cast<std::size_t>(side_) + static_cast<std::size_t>(high);
  }
  void grow(int order) {
    std::size_t side = std::max<std::size_t>(64, static_cast<std::size_t>(side_));
    while (side < static_cast<std::size_t>(order)) side *= 2;
    std::vector<std::uint64_t> larger(side * side / 64, 0);
    const std::size_t old_row = static_cast<std::size_t>(side_) / 64, row = side / 64;
    for (std::size_t low = 0; low < static_cast<std::size_t>(side_); ++low) {
      std::copy_n(words_.begin() + static_cast<std::ptrdiff_t>(low * old_row), old_row,
                  larger.begin() + static_cast<std::ptrdiff_t>(low * row));
    }
    words_.swap(larger);
    side_ = static_cast<int>(side);
  }
  int side_ = 0;
  std::vector<std::uint64_t> words_;
};

class reader {
 public:
  reader(const std::string &label, bool names) : label_(label), force_names_(names) {}

  void line(std::string_view text, std::size_t number);
  network finish(std::size_t lines);
  [[noreturn]] void fail(std::size_t line, const std::string &what) const {
    throw edge_list_error(label_ + ":" + std::to_string(line) + ": " + what);
  }

 private:
  enum class mode { undecided, indices, names };
  struct pending_faction {
    int group;
    std::size_t line;
  };

  void comment(std::string_view text, std::size_t number, bool alone);
  void edge(const std::string_view (&words)[2], const unsigned (&indices)[2], std::size_t number);
  void flush_edges();
  void faction(std::string_view vertex, int group, std::size_t number);
  void decide(bool indices, std::size_t number);
  int vertex(std::string_view token, std::size_t number, bool on_edge);
  void make_room(int vertices) {
    const auto size = static_cast<std::size_t>(vertices);
    if (net_.faction.size() >= size) return;
    net_.faction.resize(size, -1);
    faction_line_.resize(size, 0);
    on_edge_.resize(size, 0);
  }
  int index_of(std::string_view token, std::size_t number);

  std::string label_;
  bool force_names_;
  mode mode_ = mode::undecided;
  std::size_t first_edge_line_ = 0;
  network net_;
  name_table names_;
  edge_bits seen_;
  std::vector<std::pair<int, int>> batch_;  // edges not yet set in seen_
  std::size_t edge_lines_ = 0;
  // The last line if it was an edge line without a comment (size 0 if not).
  std::array<char, max_line_bytes> previous_edge_{};
  std::size_t previous_edge_size_ = 0;
  int order_ = 0;                        // with indices: one more than the largest
  std::vector<char> on_edge_;            // per vertex
  std::vector<std::size_t> faction_line_;  // per vertex: where its faction was set (0: none)
  name_table pending_names_;              // vertices given factions before the first edge line
  std::vector<pending_faction> pending_;  // their factions
  std::vector<std::size_t> near_misses_;   // the first few comments that look like faction lines
  std::size_t near_miss_count_ = 0;
  std::string numeric_name_;             // a name that looks like an index, and its line
  std::size_t numeric_name_line_ = 0;
};

void reader::line(std::string_view text, std::size_t number) {
  // A line as the one before it: the same edge again.
  if (previous_edge_size_ && text.size() == previous_edge_size_ &&
      std::memcmp(text.data(), previous_edge_.data(), previous_edge_size_) == 0) {
    ++edge_lines_;
    return;
  }
  if (number == 1) {
    if (text.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4) || text.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
      fail(1, "UTF-32 text (it starts with a byte-order mark): convert it to UTF-8, e.g. iconv -f UTF-32 -t UTF-8");
    }
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF") {
      fail(1, std::string("UTF-16 text (") + (text[0] == '\xFF' ? "little" : "big") +
                  "-endian byte-order mark): convert it to UTF-8, e.g. iconv -f UTF-16 -t UTF-8");
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte-order mark
  }
  // One pass: the words before any '#', and any NUL byte.
  std::string_view words[2];
  unsigned indices[2] = {max_order, max_order};  // a word's value if it is an index below max_order
  std::size_t count = 0, i = 0;
  const std::size_t size = text.size();
  bool hash = false;
  while (i < size) {
    const unsigned char c = byte_class(text[i]);
    if (c == space_byte) {
      ++i;
      continue;
    }
    if (c == hash_byte) {
      hash = true;
      break;
    }
    const std::size_t start = i;
    unsigned value = 0;
    bool digits = true;
    for (; i < size && byte_class(text[i]) == word_byte; ++i) {
      const auto digit = static_cast<unsigned>(text[i] - '0');
      digits &= digit <= 9;
      value = std::min(value * 10 + digit, static_cast<unsigned>(max_order));  // only a non-digit wraps it
    }
    if (i < size && text[i] == '\0') break;
    if (count < 2) {
      words[count] = text.substr(start, i - start);
      if (digits) indices[count] = value;
    }
    ++count;
  }
  if (std::memchr(text.data() + i, '\0', size - i)) {
    const char *order = number == 1 ? utf16_order(text) : nullptr;
    if (order) {
      fail(1, std::string("looks like UTF-16 (") + order +
                  ", no byte-order mark): convert it to UTF-8, e.g. iconv -f UTF-16 -t UTF-8");
    }
    fail(number, "contains a NUL byte: not a text edge list");
  }
  if (hash) comment(text.substr(i + 1), number, count == 0);
  previous_edge_size_ = 0;
  if (count == 0) return;
  if (count != 2) fail(number, "expected two vertices, found " + std::to_string(count) + " fields");
  edge(words, indices, number);
  if (!hash) {
    std::memcpy(previous_edge_.data(), text.data(), text.size());
    previous_edge_size_ = text.size();
  }
}

// "# faction VERTEX 0|1", optionally followed by "# comment", on a line of
// its own; anything else whose first word is "faction" in any case is a
// comment with a note.
void reader::comment(std::string_view text, std::size_t number, bool alone) {
  std::string_view words[4];
  const std::size_t count = split(text, words, 4);
  if (count == 0 || !is_faction_in_any_case(words[0])) return;
  const bool fits = alone && words[0] == "faction" && count >= 3 && (words[2] == "0" || words[2] == "1") &&
                    (count == 3 || words[3][0] == '#');
  if (fits) {
    faction(words[1], words[2] == "1", number);
    return;
  }
  if (near_misses_.size() < 3) near_misses_.push_back(number);
  ++near_miss_count_;
}

void reader::decide(bool indices, std::size_t number) {
  mode_ = indices ? mode::indices : mode::names;
  first_edge_line_ = number;
  for (std::size_t i = 0; i < pending_.size(); ++i) faction(pending_names_.names[i], pending_[i].group, pending_[i].line);
  pending_ = {};
  pending_names_ = {};
}

void reader::edge(const std::string_view (&words)[2], const unsigned (&indices)[2], std::size_t number) {
  const std::string_view a = words[0], b = words[1];
  if (mode_ == mode::undecided) decide(!force_names_ && all_digits(a) && all_digits(b), number);
  int x, y;
  if (mode_ == mode::indices) {  // vertex() without the names, for speed
    x = indices[0] < max_order ? static_cast<int>(indices[0]) : index_of(a, number);
    y = indices[1] < max_order ? static_cast<int>(indices[1]) : index_of(b, number);
    const int top = std::max(x, y) + 1;
    if (top > order_) {
      order_ = top;
      make_room(top);
    }
    on_edge_[x] = on_edge_[y] = 1;
  } else {
    x = vertex(a, number, true);
    y = vertex(b, number, true);
  }
  const auto [low, high] = std::minmax(x, y);
  batch_.emplace_back(low, high);
  ++edge_lines_;
  if (batch_.size() == 256) flush_edges();
}

void reader::flush_edges() {
  seen_.set(batch_);
  batch_.clear();
}

void reader::faction(std::string_view token, int group, std::size_t number) {
  if (mode_ == mode::undecided) {
    // Kept as written until the first edge line says how to read vertices;
    // one entry a vertex, so that repeated lines take no memory.
    const int id = pending_names_.find_or_add(token);
    if (id < 0) {
      fail(number, "factions for more than " + std::to_string(max_order) +
                       " distinct vertices, the largest order this program takes");
    }
    if (static_cast<std::size_t>(id) == pending_.size()) {
      pending_.push_back({group, number});
    } else if (pending_[id].group != group) {
      fail(number, "vertex " + quoted(token) + " is put in faction " + std::to_string(group) + " here but in faction " +
                       std::to_string(pending_[id].group) + " on line " + std::to_string(pending_[id].line));
    }
    return;
  }
  const int v = vertex(token, number, false);
  if (net_.faction[v] >= 0 && net_.faction[v] != group) {
    fail(number, "vertex " + quoted(mode_ == mode::indices ? std::to_string(v) : names_.names[v]) +
                     " is put in faction " + std::to_string(group) + " here but in faction " +
                     std::to_string(net_.faction[v]) + " on line " + std::to_string(faction_line_[v]));
  }
  if (net_.faction[v] < 0) faction_line_[v] = number;
  net_.faction[v] = group;
}

// The vertex a token names, once the first edge line has set the mode.
int reader::vertex(std::string_view token, std::size_t number, bool on_edge) {
  int v;
  if (mode_ == mode::indices) {
    v = index_of(token, number);
  } else {
    v = names_.find_or_add(token);
    if (v < 0) {
      fail(number, "more than " + std::to_string(max_order) + " distinct vertices, the largest order this program takes");
    }
    if (!force_names_ && numeric_name_line_ == 0 && all_digits(token)) {
      numeric_name_ = token;
      numeric_name_line_ = number;
    }
  }
  make_room(v + 1);
  if (on_edge) {
    on_edge_[v] = 1;
    order_ = std::max(order_, v + 1);
  }
  return v;
}

// An index token as a vertex, refusing any that is not a non-negative
// integer or whose matrix would be unreasonable.
int reader::index_of(std::string_view token, std::size_t number) {
  unsigned index = 0;
  bool digits = true;
  for (char c : token) {
    const auto digit = static_cast<unsigned>(c - '0');
    digits &= digit <= 9;
    index = std::min(index * 10 + digit, static_cast<unsigned>(max_order));  // only a non-digit wraps it
  }
  if (digits && index < static_cast<unsigned>(max_order)) return static_cast<int>(index);
  if (!digits) {
    fail(number, quoted(token) + " is not a vertex index: the first edge line (line " +
                     std::to_string(first_edge_line_) +
                     ") gives indices, so every vertex must be a non-negative integer (--names reads every "
                     "vertex as a name)");
  }
  const std::string limit = "; the largest order this program takes is " + std::to_string(max_order) + " (" +
                            matrix_size(max_order) + ")";
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || value == ~0ull) {
    fail(number, "vertex index " + cut(token) + " is beyond any order" + limit);
  }
  fail(number, "vertex index " + cut(token) + " means a matrix of order " + std::to_string(value + 1) + " (" +
                   matrix_size(value + 1) + " of doubles)" + limit);
}

std::string list_some(const std::vector<std::string> &items, std::size_t total) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  if (total > items.size()) out += " and " + std::to_string(total - items.size()) + " more";
  return out;
}

network reader::finish(std::size_t lines) {
  if (lines == 0) fail(1, "the file is empty");
  if (mode_ == mode::undecided) fail(lines, "no edges in the file");
  flush_edges();
  std::size_t distinct = 0;
  seen_.each([&](int, int) { ++distinct; });
  net_.edges.reserve(distinct);
  seen_.each([&](int low, int high) {
    if (low == high) {
      ++net_.self_loops;
    } else {
      net_.edges.emplace_back(low, high);
    }
  });
  net_.repeated = edge_lines_ - distinct;
  const auto order = static_cast<std::size_t>(order_);
  net_.faction.resize(std::max(order, net_.faction.size()), -1);
  faction_line_.resize(net_.faction.size(), 0);
  on_edge_.resize(net_.faction.size(), 0);

  // A faction for a vertex that no edge names: the first such line.
  std::size_t stray = 0;
  for (std::size_t v = 0; v < net_.faction.size(); ++v) {
    const bool vertex = mode_ == mode::indices ? v < order : on_edge_[v];
    if (net_.faction[v] >= 0 && !vertex && (stray == 0 || faction_line_[v] < faction_line_[stray - 1])) stray = v + 1;
  }
  if (stray) {
    const std::size_t v = stray - 1;
    if (mode_ == mode::indices) {
      fail(faction_line_[v], "faction for vertex " + std::to_string(v) + ", which no edge names (the edges name 0 to " +
                                 std::to_string(order - 1) + ")");
    }
    fail(faction_line_[v], "faction for " + quoted(names_.names[v]) + ", which no edge names");
  }
  net_.faction.resize(order);
  if (mode_ == mode::indices) {
    net_.names.reserve(order);
    for (std::size_t i = 0; i < order; ++i) net_.names.push_back(std::to_string(i));
  } else {
    net_.names = std::move(names_.names);
  }

  const std::string where = label_ + ":";
  for (std::size_t line : near_misses_) {
    net_.notes.push_back(where + std::to_string(line) +
                         ": a comment that starts with \"faction\" but is not a faction line "
                         "('# faction VERTEX 0|1' on a line of its own): read as a comment");
  }
  if (near_miss_count_ > near_misses_.size()) {
    net_.notes.push_back(label_ + ": " + std::to_string(near_miss_count_ - near_misses_.size()) +
                         " more such comments");
  }
  if (numeric_name_line_) {
    net_.notes.push_back(where + std::to_string(first_edge_line_) +
                         ": the first edge line names a vertex that is not an index, so every vertex is read as a "
                         "name (" + quoted(numeric_name_) + " on line " + std::to_string(numeric_name_line_) +
                         " is a name; --names says so without this note)");
  }
  bool any_faction = false;
  std::vector<std::string> lacking;
  std::size_t lacking_count = 0;
  for (std::size_t v = 0; v < order; ++v) {
    if (net_.faction[v] >= 0) {
      any_faction = true;
    } else if (++lacking_count <= 8) {
      lacking.push_back(cut(net_.names[v]));
    }
  }
  if (any_faction && lacking_count > 0) {
    net_.notes.push_back(label_ + ": no faction for " + list_some(lacking, lacking_count) + ": faction output is off");
  }
  if (mode_ == mode::indices) {
    const auto untouched = std::count(on_edge_.begin(), on_edge_.begin() + static_cast<std::ptrdiff_t>(order), 0);
    if (untouched > 0) {
      net_.notes.push_back(label_ + ": " + std::to_string(untouched) + " of the " + std::to_string(order) +
                           " vertices 0 to " + std::to_string(order - 1) + " are on no edge");
    }
  }
  return std::move(net_);
}

}  // namespace

bool network::has_factions() const {
  return !faction.empty() && std::all_of(faction.begin(), faction.end(), [](int f) { return f >= 0; });
}

network read_edge_list(int fd, const std::string &label, bool names) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw edge_list_error(label + ":1: is a directory, not an edge list");
  }
  reader r(label, names);
  line_reader lines(fd);
  for (std::string_view text;;) {
    switch (lines.next(text)) {
      case line_reader::result::line:
        r.line(text, lines.number());
        continue;
      case line_reader::result::too_long:
        r.fail(lines.number(), "line longer than " + std::to_string(max_line_bytes) +
                                   " bytes: not an edge list (or a vertex name far too long)");
      case line_reader::result::read_error:
        r.fail(lines.number(), std::string("read error: ") + std::strerror(lines.error()));
      case line_reader::result::end:
        break;
    }
    break;
  }
  return r.finish(lines.number());
}
