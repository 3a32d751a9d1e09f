#include "heatmap_svg.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

// White for 0, deep blue for the largest value.
std::string colour(double value, double largest) {
  const double f = largest > 0 ? value / largest : 0;
  const auto mix = [f](int from, int to) { return static_cast<int>(from + (to - from) * f + 0.5); };
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", mix(255, 8), mix(255, 48), mix(255, 107));
  return text;
}

std::string escape(const std::string &raw) {
  std::string out;
  for (char c : raw) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

bool write_heatmap_svg(const std::string &path, const std::vector<double> &s,
                       const std::vector<std::string> &names, const std::vector<int> &order,
                       std::size_t split, const std::string &title) {
  const std::size_t n = order.size();
  const int cell = n <= 60 ? 14 : std::max(2, 840 / static_cast<int>(n));
  const bool labels = cell >= 10;
  const int margin = labels ? 60 : 20;
  const int top = margin + 30;
  const int size = static_cast<int>(n) * cell;
  const double largest = s.empty() ? 0 : *std::max_element(s.begin(), s.end());

  std::ofstream svg(path);
  if (!svg) return false;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << margin + size + 20 << "\" height=\""
      << top + size + 20 << "\" font-family=\"sans-serif\" font-size=\"9\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << margin << "\" y=\"20\" font-size=\"13\">" << escape(title) << "</text>\n";
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const double value = s[static_cast<std::size_t>(order[r]) * n + static_cast<std::size_t>(order[c])];
      if (value <= 0) continue;
      svg << "<rect x=\"" << margin + static_cast<int>(c) * cell << "\" y=\""
          << top + static_cast<int>(r) * cell << "\" width=\"" << cell << "\" height=\"" << cell
          << "\" fill=\"" << colour(value, largest) << "\"><title>" << escape(names[order[r]]) << " - "
          << escape(names[order[c]]) << ": " << value << "</title></rect>\n";
    }
    if (labels) {
      const int middle = top + static_cast<int>(r) * cell + cell - 3;
      svg << "<text x=\"" << margin - 4 << "\" y=\"" << middle << "\" text-anchor=\"end\">"
          << escape(names[order[r]]) << "</text>\n";
      svg << "<text transform=\"translate(" << margin + static_cast<int>(r) * cell + cell - 3 << ","
          << top - 4 << ") rotate(-90)\">" << escape(names[order[r]]) << "</text>\n";
    }
  }
  svg << "<rect x=\"" << margin << "\" y=\"" << top << "\" width=\"" << size << "\" height=\"" << size
      << "\" fill=\"none\" stroke=\"#888\"/>\n";
  if (split > 0 && split < n) {
    const int at = static_cast<int>(split) * cell;
    svg << "<line x1=\"" << margin + at << "\" y1=\"" << top << "\" x2=\"" << margin + at << "\" y2=\""
        << top + size << "\" stroke=\"#d62728\" stroke-width=\"1.5\"/>\n"
        << "<line x1=\"" << margin << "\" y1=\"" << top + at << "\" x2=\"" << margin + size << "\" y2=\""
        << top + at << "\" stroke=\"#d62728\" stroke-width=\"1.5\"/>\n";
  }
  svg << "</svg>\n";
  return static_cast<bool>(svg);
}
