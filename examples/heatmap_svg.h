// A similarity matrix drawn as an SVG heatmap, vertices in a given order.
#pragma once

#include <string>
#include <vector>

// Writes the heatmap of the n*n matrix `s` (rows and columns in `order`) to
// `path`, with a line after the first `split` vertices (0 for none).
// Returns false if the file cannot be written.
bool write_heatmap_svg(const std::string &path, const std::vector<double> &s,
                       const std::vector<std::string> &names, const std::vector<int> &order,
                       std::size_t split, const std::string &title);
