// A similarity matrix drawn as an SVG heatmap, vertices in a given order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Beyond this many vertices a side, cells stand for square blocks of vertices
// and show their mean, so the file stays small enough for common viewers.
inline constexpr std::size_t heatmap_max_cells = 200;

// The SVG of the heatmap of the n*n matrix `s` (rows and columns in
// `order`), with a line after the first `split` vertices (0 for none), a
// title and a colour legend. Names and the title may hold any bytes: they
// are written as well-formed XML, invalid UTF-8 and what XML forbids
// replaced by U+FFFD; tooltips cut names to token_limit characters, labels
// to fewer.
std::string heatmap_svg(const std::vector<double> &s, const std::vector<std::string> &names,
                        const std::vector<int> &order, std::size_t split, const std::string &title);

// `raw` as XML character data: escaped, with bytes that are not UTF-8 and
// characters XML forbids replaced by U+FFFD; cut to `limit` characters and an
// ellipsis if longer.
std::string xml_text(const std::string &raw, std::size_t limit = std::string::npos);
