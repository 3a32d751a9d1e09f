#include "edge_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

struct raw_line {
  std::size_t number;
  std::string a, b;
  bool faction;  // "# faction a b": b is the group
};

bool all_digits(const std::string &token) {
  return !token.empty() && std::all_of(token.begin(), token.end(),
                                       [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> tokens(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

[[noreturn]] void fail(const std::string &path, std::size_t line, const std::string &what) {
  throw edge_list_error(path + ":" + std::to_string(line) + ": " + what);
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

// An index token as a vertex, refusing any whose matrix would be unreasonable.
int index_of(const std::string &path, std::size_t line, const std::string &token) {
  unsigned long long index = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
  const std::string limit = "; the largest order this program takes is " + std::to_string(max_order) +
                            " (" + matrix_size(max_order) + ")";
  if (error != std::errc() || end != token.data() + token.size() || index == ~0ull) {
    fail(path, line, "vertex index " + token + " is beyond any order" + limit);
  }
  if (index >= static_cast<unsigned long long>(max_order)) {
    fail(path, line, "vertex index " + token + " means a matrix of order " + std::to_string(index + 1) +
                         " (" + matrix_size(index + 1) + " of doubles)" + limit);
  }
  return static_cast<int>(index);
}

std::string list_some(const std::vector<std::string> &items, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

}  // namespace

bool network::has_factions() const {
  return !faction.empty() && std::all_of(faction.begin(), faction.end(), [](int f) { return f >= 0; });
}

std::string printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

network read_edge_list(const std::string &path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) fail(path, 1, "is a directory, not an edge list");
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw edge_list_error(path + ": cannot be read" + (errno ? std::string(": ") + std::strerror(errno) : ""));
  }

  std::vector<raw_line> lines;
  std::string text;
  std::size_t number = 0;
  while (std::getline(file, text)) {
    ++number;
    if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // UTF-8 byte-order mark
    if (text.find('\0') != std::string::npos) fail(path, number, "contains a NUL byte: not a text edge list");
    const auto hash = text.find('#');
    if (hash != std::string::npos) {
      const auto words = tokens(text.substr(hash + 1));
      if (!words.empty() && words[0] == "faction") {
        if (words.size() != 3 || (words[2] != "0" && words[2] != "1")) {
          fail(path, number, "expected '# faction VERTEX 0|1'");
        }
        lines.push_back({number, words[1], words[2], true});
      }
      text.erase(hash);
    }
    const auto words = tokens(text);
    if (words.empty()) continue;
    if (words.size() != 2) {
      fail(path, number, "expected two vertices, found " + std::to_string(words.size()) + " fields");
    }
    lines.push_back({number, words[0], words[1], false});
  }
  if (file.bad()) fail(path, number + 1, "read error");
  if (number == 0) fail(path, 1, "the file is empty");

  // Indices if every vertex is written as one, names otherwise.
  const auto is_index = [](const raw_line &l) { return all_digits(l.a) && (l.faction || all_digits(l.b)); };
  const bool indices = std::all_of(lines.begin(), lines.end(), is_index);
  network net;
  if (!indices) {
    const auto named = std::find_if_not(lines.begin(), lines.end(), is_index);
    const auto digits = std::find_if(lines.begin(), lines.end(), [](const raw_line &l) {
      return all_digits(l.a) || (!l.faction && all_digits(l.b));
    });
    if (digits != lines.end()) {
      const std::string &token = all_digits(digits->a) ? digits->a : digits->b;
      net.notes.push_back(path + ":" + std::to_string(named->number) +
                          ": a vertex here is not a number, so every vertex is read as a name ('" +
                          printable(token) + "' on line " + std::to_string(digits->number) +
                          " is a name, not an index)");
    }
  }

  // The vertices are those the edges name.
  std::map<std::string, int> ids;
  std::set<std::pair<int, int>> seen;
  std::set<int> loops;
  int order = 0;
  for (const auto &l : lines) {
    if (l.faction) continue;
    int ends[2];
    const std::string *tokens_of[2] = {&l.a, &l.b};
    for (int e = 0; e < 2; ++e) {
      const std::string &token = *tokens_of[e];
      if (indices) {
        ends[e] = index_of(path, l.number, token);
        order = std::max(order, ends[e] + 1);
        continue;
      }
      const auto [it, added] = ids.emplace(token, static_cast<int>(net.names.size()));
      if (added) {
        if (net.names.size() >= static_cast<std::size_t>(max_order)) {
          fail(path, l.number, "more than " + std::to_string(max_order) +
                                   " distinct vertices, the largest order this program takes");
        }
        net.names.push_back(token);
      }
      ends[e] = it->second;
    }
    const auto edge = std::minmax(ends[0], ends[1]);
    if (!seen.insert(edge).second) {
      ++net.repeated;
    } else if (edge.first == edge.second) {
      loops.insert(edge.first);
    } else {
      net.edges.push_back(edge);
    }
  }
  if (indices) {
    for (int i = 0; i < order; ++i) net.names.push_back(std::to_string(i));
  }
  net.self_loops = loops.size();
  if (net.names.empty()) fail(path, number, "no edges in the file");

  // Factions, only of vertices that exist.
  net.faction.assign(net.names.size(), -1);
  std::vector<std::size_t> faction_line(net.names.size(), 0);
  bool any_faction = false;
  for (const auto &l : lines) {
    if (!l.faction) continue;
    int v = -1;
    if (indices) {
      v = index_of(path, l.number, l.a);
      if (v >= order) {
        fail(path, l.number, "faction for vertex " + l.a + ", which no edge names (the edges name 0 to " +
                                 std::to_string(order - 1) + ")");
      }
    } else {
      const auto it = ids.find(l.a);
      if (it == ids.end()) fail(path, l.number, "faction for '" + printable(l.a) + "', which no edge names");
      v = it->second;
    }
    const int group = l.b == "1";
    if (net.faction[v] >= 0 && net.faction[v] != group) {
      fail(path, l.number, "vertex " + printable(net.names[v]) + " is put in faction " + l.b +
                               " here but in faction " + std::to_string(net.faction[v]) + " on line " +
                               std::to_string(faction_line[v]));
    }
    net.faction[v] = group;
    faction_line[v] = l.number;
    any_faction = true;
  }
  if (any_faction && !net.has_factions()) {
    std::vector<std::string> lacking;
    for (std::size_t v = 0; v < net.names.size(); ++v) {
      if (net.faction[v] < 0) lacking.push_back(printable(net.names[v]));
    }
    net.notes.push_back(path + ": no faction for " + list_some(lacking, 8) + ": faction output is off");
  }
  if (indices && order > 0) {
    std::vector<bool> touched(static_cast<std::size_t>(order), false);
    for (const auto &[a, b] : net.edges) touched[a] = touched[b] = true;
    for (int v : loops) touched[v] = true;
    const auto untouched = std::count(touched.begin(), touched.end(), false);
    if (untouched > 0) {
      net.notes.push_back(path + ": " + std::to_string(untouched) + " of the " + std::to_string(order) +
                          " vertices 0 to " + std::to_string(order - 1) + " are on no edge");
    }
  }
  return net;
}
