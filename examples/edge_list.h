// Reading a network from an edge list: one pair of vertices per line, either
// 0-based indices or names, '#' starting a comment. A line
//
//   # faction VERTEX 0|1            (optionally followed by # comment)
//
// puts the vertex in group 0 or 1: the keyword in lower case, any white
// space between the words. A comment whose first word is "faction" in any
// case but which does not fit that form stays a comment, with a note.
//
// The first edge line decides how vertices are written: indices if both of
// its vertices are non-negative integers, names otherwise (or always, with
// `names`). With indices, any other token is refused.
//
// The file is a user's: anything it does not say plainly is an error naming
// the file and line, or a note, never a silent guess. It is read as a
// stream: a line holds at most max_line_bytes, repeated edges are dropped as
// they are read, so memory follows the distinct edges, not the file.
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

// Reads the edge list open on `fd` (not closed here); `label` names it in
// messages.
network read_edge_list(int fd, const std::string &label, bool names);
