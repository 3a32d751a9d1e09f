/*
 * Draws a square similarity matrix as one SVG string, with rows and columns rearranged by a vertex
 * order. Values are first gathered into a grid of cells, one per vertex pair or a block mean when
 * the graph is large, and the grid's largest value then fixes the colour scale. Layout sizes are
 * worked out before any markup is written, because the root element states the width and height.
 * Names and the title pass through a UTF-8 decoder and an XML escaper, so stray bytes cannot break
 * the document.
 */
#include "heatmap_svg.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "terminal_text.h"

namespace {

// White for 0, deep blue for the largest value.
std::string colour(double value, double largest) {
  // A largest value of 0 gives white everywhere, including both ends of the legend, and avoids
  // dividing by zero. The clamp keeps each channel within two hex digits, which the 8-byte buffer
  // needs: '#', six digits and the final NUL.
  const double f = largest > 0 ? std::clamp(value / largest, 0.0, 1.0) : 0;
  // Adding 0.5 before truncation rounds to nearest, as the mix is never negative. At half the
  // largest value the red channel is 255 - 123.5 + 0.5 = 132, hex 84.
  const auto mix = [f](int from, int to) { return static_cast<int>(from + (to - from) * f + 0.5); };
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", mix(255, 8), mix(255, 48), mix(255, 107));
  return text;
}

constexpr char32_t replacement = 0xFFFD;

// Control characters other than tab, line feed and carriage return cannot appear in XML 1.0 even
// when escaped, so decode replaces them.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The characters of `raw` read as UTF-8; each byte that does not start a
// well-formed sequence becomes one U+FFFD, as does each character XML forbids.
std::u32string decode(const std::string &raw) {
  std::u32string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(raw[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 1;
    // The smallest value that needs this many bytes; anything below it is an overlong form and is
    // refused.
    char32_t c = lead, least = 0;
    if (lead >= 0xC0 && lead < 0xE0) length = 2, c = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead < 0xF0) length = 3, c = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead < 0xF8) length = 4, c = lead & 0x07, least = 0x10000;
    else if (lead >= 0x80) c = replacement;
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the
    // string is not read past it.
    bool whole = i + length <= raw.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      whole = (byte(i + k) & 0xC0) == 0x80;
      // Each continuation byte adds six bits: E2 82 AC goes 2, 0x82, 0x20AC, the euro sign.
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (!whole || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += replacement;
      // Advance by one byte only, so that a valid character right after a broken lead byte is
      // still found. C0 80 therefore gives two replacements.
      ++i;
      continue;
    }
    out += xml_char(c) ? c : replacement;
    i += length;
  }
  return out;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which decode guarantees.
void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts code points, not bytes, the same unit in which xml_text applies its limit.
std::size_t characters(const std::string &raw) { return decode(raw).size(); }

std::string number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", x);
  return text;
}

}  // namespace

std::string xml_text(const std::string &raw, std::size_t limit) {
  std::u32string text = decode(raw);
  if (text.size() > limit) {
    // One place is kept for the ellipsis, so the result has exactly `limit` characters: with a
    // limit of 5, six characters become four and an ellipsis. The cut comes before escaping, so no
    // entity is split.
    text.resize(limit > 0 ? limit - 1 : 0);
    text += U'\u2026';
  }
  std::string out;
  for (char32_t c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&apos;";
    else append_utf8(out, c);
  }
  return out;
}

std::string heatmap_svg(const std::vector<double> &s, const std::vector<std::string> &names,
                        const std::vector<int> &order, std::size_t split, const std::string &title) {
  // Also the row length of `s`, so `order` must list as many vertices as the matrix has rows.
  const std::size_t n = order.size();
  // Cells of block * block vertices, at most heatmap_max_cells a side.
  const std::size_t block = n > heatmap_max_cells ? (n + heatmap_max_cells - 1) / heatmap_max_cells : 1;
  const std::size_t cells = (n + block - 1) / block;
  std::vector<double> value(cells * cells, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t row = static_cast<std::size_t>(order[r]) * n;
    for (std::size_t c = 0; c < n; ++c) value[(r / block) * cells + c / block] += s[row + order[c]];
  }
  if (block > 1) {
    for (std::size_t r = 0; r < cells; ++r) {
      for (std::size_t c = 0; c < cells; ++c) {
        // The last row and column of blocks may be narrower: 250 vertices in blocks of 3 make 84
        // cells a side, the last covering one vertex.
        const std::size_t height = std::min(block, n - r * block), width = std::min(block, n - c * block);
        value[r * cells + c] /= static_cast<double>(height * width);
      }
    }
  }
  const double largest = value.empty() ? 0 : *std::max_element(value.begin(), value.end());

  // Beyond 60 cells the side is shared out of 840 pixels: 84 cells get 10 each, 300 cells get the
  // minimum of 4.
  const int cell = cells <= 60 ? 14 : std::max(4, 840 / static_cast<int>(std::max<std::size_t>(cells, 1)));
  // A cell stands for a single vertex only when block is 1, which makes indexing names by order[r]
  // below valid.
  const bool labels = block == 1 && cell >= 10;
  const bool tooltips = block == 1 && n <= 60;
  constexpr std::size_t label_limit = 24;
  std::size_t longest = 0;
  if (labels) {
    for (int v : order) longest = std::max(longest, std::min(label_limit, characters(names[v])));
  }
  // About 0.6 em a character in a 9 px sans-serif face, 13 px for the title.
  const int label_space = labels ? static_cast<int>(longest) * 6 + 8 : 0;
  const std::string subtitle =
      block > 1 ? "each cell: the mean over a block of " + std::to_string(block) + " x " + std::to_string(block) +
                      " vertex pairs (" + std::to_string(n) + " vertices)"
                : "";
  const int heading = subtitle.empty() ? 30 : 46;
  // Column labels are turned upright, so the same label_space is reserved on the left and above. A
  // longest name of 5 characters takes 38 pixels, giving left 58 and top 72.
  const int left = 20 + label_space;
  const int top = heading + label_space + 4;
  const int size = static_cast<int>(cells) * cell;
  const int legend_x = left + size + 24, legend_height = std::max(120, std::min(size, 300));
  const int width = std::max({legend_x + 100, 20 + static_cast<int>(characters(title)) * 8 + 20,
                              20 + static_cast<int>(subtitle.size()) * 6 + 20});
  const int height = top + std::max(size, legend_height + 16) + 24;

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"9\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"20\" y=\"20\" font-size=\"13\">" << xml_text(title) << "</text>\n";
  if (!subtitle.empty()) svg << "<text x=\"20\" y=\"36\" font-size=\"10\">" << xml_text(subtitle) << "</text>\n";

  for (std::size_t r = 0; r < cells; ++r) {
    const int y = top + static_cast<int>(r) * cell;
    // Neighbouring cells of one colour are drawn as one rectangle.
    for (std::size_t c = 0; c < cells;) {
      const double v = value[r * cells + c];
      // Cells that are not positive, NaN included, are left to the white background.
      if (!(v > 0)) {
        ++c;
        continue;
      }
      const std::string fill = colour(v, largest);
      std::size_t end = c + 1;
      // Compares rounded colours, not values, so close values merge too. Tooltips prevent merging
      // because each cell carries its own title.
      while (!tooltips && end < cells && value[r * cells + end] > 0 && colour(value[r * cells + end], largest) == fill) {
        ++end;
      }
      svg << "<rect x=\"" << left + static_cast<int>(c) * cell << "\" y=\"" << y << "\" width=\""
          << static_cast<int>(end - c) * cell << "\" height=\"" << cell << "\" fill=\"" << fill << "\"";
      if (tooltips) {
        svg << "><title>" << xml_text(names[order[r]], token_limit) << " - "
            << xml_text(names[order[c]], token_limit) << ": " << number(v)
            << "</title></rect>\n";
      } else {
        svg << "/>\n";
      }
      c = end;
    }
    if (labels) {
      const std::string label = xml_text(names[order[r]], label_limit);
      svg << "<text x=\"" << left - 4 << "\" y=\"" << y + cell - 3 << "\" text-anchor=\"end\">" << label
          << "</text>\n";
      svg << "<text transform=\"translate(" << left + static_cast<int>(r) * cell + cell - 3 << "," << top - 4
          << ") rotate(-90)\">" << label << "</text>\n";
    }
  }
  // SVG paints in document order, so the frame and the split lines lie over the cells.
  svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << size << "\" height=\"" << size
      << "\" fill=\"none\" stroke=\"#888\"/>\n";
  if (split > 0 && split < n) {
    char at[32];
    // `split` counts vertices, so it is divided by block to give cells and may fall inside one: 50
    // with cells of 10 pixels and blocks of 3 gives 166.7.
    std::snprintf(at, sizeof at, "%.1f", static_cast<double>(split) * cell / static_cast<double>(block));
    svg << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\"" << top + size
        << "\" transform=\"translate(" << at << ",0)\" stroke=\"#d62728\" stroke-width=\"1.5\"/>\n"
        << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left + size << "\" y2=\"" << top
        << "\" transform=\"translate(0," << at << ")\" stroke=\"#d62728\" stroke-width=\"1.5\"/>\n";
  }

  // The legend: a bar from white (0) to the colour of the largest value.
  svg << "<defs><linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">"
      << "<stop offset=\"0\" stop-color=\"" << colour(0, largest) << "\"/><stop offset=\"1\" stop-color=\""
      << colour(largest, largest) << "\"/></linearGradient></defs>\n"
      << "<text x=\"" << legend_x << "\" y=\"" << top + 8 << "\">" << (block > 1 ? "mean similarity" : "similarity")
      << "</text>\n"
      << "<rect x=\"" << legend_x << "\" y=\"" << top + 16 << "\" width=\"14\" height=\"" << legend_height
      << "\" fill=\"url(#scale)\" stroke=\"#888\"/>\n"
      << "<text x=\"" << legend_x + 18 << "\" y=\"" << top + 24 << "\">" << number(largest) << "</text>\n"
      << "<text x=\"" << legend_x + 18 << "\" y=\"" << top + 16 + legend_height << "\">0</text>\n";
  // An empty order also reaches this point, with a frame of size 0 and a legend 120 pixels high
  // marked 0 at both ends.
  svg << "</svg>\n";
  return svg.str();
}
