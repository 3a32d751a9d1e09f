#include "edge_list.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace {

struct raw_line {
  int number;
  std::string a, b;
  bool faction;  // "# faction a b": b is the group
};

bool all_digits(const std::string &token) {
  return !token.empty() && std::all_of(token.begin(), token.end(),
                                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::vector<std::string> tokens(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

[[noreturn]] void fail(const std::string &path, int line, const std::string &what) {
  throw edge_list_error(path + ":" + std::to_string(line) + ": " + what);
}

}  // namespace

bool network::has_factions() const {
  return !faction.empty() && std::all_of(faction.begin(), faction.end(), [](int f) { return f >= 0; });
}

network read_edge_list(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw edge_list_error(path + ": cannot be read");

  std::vector<raw_line> lines;
  std::string text;
  for (int number = 1; std::getline(file, text); ++number) {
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

  // Indices if every vertex is written as one, names otherwise.
  const bool indices = std::all_of(lines.begin(), lines.end(), [](const raw_line &l) {
    return all_digits(l.a) && (l.faction || all_digits(l.b));
  });
  network net;
  std::map<std::string, int> ids;
  const auto vertex = [&](const raw_line &l, const std::string &token) {
    if (indices) {
      if (token.size() > 7) fail(path, l.number, "vertex index " + token + " is too large");
      const int id = std::stoi(token);
      while (static_cast<int>(net.names.size()) <= id) net.names.push_back(std::to_string(net.names.size()));
      return id;
    }
    const auto [it, added] = ids.emplace(token, static_cast<int>(net.names.size()));
    if (added) net.names.push_back(token);
    return it->second;
  };
  std::vector<std::pair<int, int>> factions;
  for (const auto &l : lines) {
    if (l.faction) {
      factions.emplace_back(vertex(l, l.a), l.b == "1");
    } else {
      const int a = vertex(l, l.a);
      const int b = vertex(l, l.b);
      net.edges.emplace_back(a, b);
    }
  }
  if (net.names.empty()) throw edge_list_error(path + ": no edges");
  net.faction.assign(net.names.size(), -1);
  for (const auto &[v, f] : factions) net.faction[static_cast<std::size_t>(v)] = f;
  return net;
}
