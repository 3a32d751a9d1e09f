// Reading a network from an edge list: one pair of vertices per line, either
// 0-based indices or names, '#' starting a comment. A comment of the form
// "# faction VERTEX GROUP" assigns the vertex to group 0 or 1.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

struct network {
  std::vector<std::string> names;          // vertex i is names[i]
  std::vector<std::pair<int, int>> edges;  // as read, both directions implied
  std::vector<int> faction;                // per vertex: 0, 1, or -1 if unknown
  bool has_factions() const;
};

// Thrown for unreadable files and malformed lines; what() names the line.
struct edge_list_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

network read_edge_list(const std::string &path);
