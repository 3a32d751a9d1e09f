// Reading a network from an edge list: one pair of vertices per line, either
// 0-based indices or names, '#' starting a comment. A comment of the form
// "# faction VERTEX GROUP" assigns the vertex to group 0 or 1.
//
// The file is a user's: anything it does not say plainly is an error naming
// the file and line, or a note, never a silent guess.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The largest order read: its matrix of doubles takes 2 GiB.
inline constexpr int max_order = 16384;

struct network {
  std::vector<std::string> names;          // vertex i is names[i]
  std::vector<std::pair<int, int>> edges;  // distinct undirected edges, first < second
  std::size_t self_loops = 0;              // distinct vertices with an edge to themselves
  std::size_t repeated = 0;                // edge lines naming an edge read before
  std::vector<int> faction;                // per vertex: 0, 1, or -1 if unknown
  std::vector<std::string> notes;          // what the reader decided that the file did not say
  bool has_factions() const;
};

// Thrown for unreadable files and malformed lines; what() is "FILE:LINE: message".
struct edge_list_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

network read_edge_list(const std::string &path);

// The text with control bytes shown as \xNN, for printing names to a terminal.
std::string printable(const std::string &text);
