/*
 * Makes names and messages fit for a terminal: cuts them, escapes what should not reach it raw,
 * and measures and pads columns. The functions that walk a text share one decoder, which reports a
 * malformed byte as length 0; they then step one byte, so their loops keep advancing. The locale
 * flag set by use_environment_locale() decides how non-ASCII characters are tested and measured,
 * so that call comes first.
 */
#include "terminal_text.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

bool utf8_locale = false;

// The character at raw[i] and its length in bytes; length 0 for a byte that
// does not start a well-formed sequence (overlong forms and surrogates
// included).
struct decoded {
  char32_t c;
  std::size_t length;
};

// `i` must be inside `raw`. E2 80 A6 has a lead byte for 3 bytes: c starts at 2, becomes 0x80 and
// then 0x2026.
decoded decode_at(std::string_view raw, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(raw[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0, least = 0;
  if (lead >= 0xC2 && lead < 0xE0) length = 2, c = lead & 0x1F, least = 0x80;
  else if (lead >= 0xE0 && lead < 0xF0) length = 3, c = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead < 0xF5) length = 4, c = lead & 0x07, least = 0x10000;
  else return {0, 0};
  if (i + length > raw.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 80 would decode to 0, below the least value for 3 bytes, so it is refused as overlong.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

bool bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool shown_as_is(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || bidi_control(c)) return false;
  return c < 0x80 || !utf8_locale || wcwidth(static_cast<wchar_t>(c)) >= 0;
}

void escape(std::string &out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", b);
    out += text;
  }
}

}  // namespace

// Only LC_CTYPE is set, so printf keeps the decimal point of the C locale.
void use_environment_locale() {
  std::setlocale(LC_CTYPE, "");
  const char *codeset = nl_langinfo(CODESET);
  utf8_locale = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

std::string cut(std::string_view raw, std::size_t limit) {
  std::size_t i = 0, characters = 0, keep = 0;
  while (i < raw.size()) {
    // With limit 4, keep becomes 3 at the fourth character: "abcd" comes back whole, "abcdef" as
    // "abc" and an ellipsis, 4 characters in all.
    if (characters + 1 == limit) keep = i;  // where the ellipsis goes if more follows
    const auto d = decode_at(raw, i);
    i += d.length ? d.length : 1;
    if (++characters > limit) return std::string(raw.substr(0, limit ? keep : 0)) + (limit ? "\u2026" : "");
  }
  return std::string(raw);
}

std::string printable(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto d = decode_at(raw, i);
    const std::size_t length = d.length ? d.length : 1;
    if (d.length && shown_as_is(d.c)) {
      out.append(raw.substr(i, length));
    } else {
      escape(out, raw.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    i += d.length ? d.length : 1;
    if (!utf8_locale || d.c < 0x80) {
      ++width;
    } else {
      const int w = wcwidth(static_cast<wchar_t>(d.c));
      width += w > 0 ? static_cast<std::size_t>(w) : 0;
    }
  }
  return width;
}

std::string padded(std::string_view raw, std::size_t width) {
  // Cut first, then escaped, so that an escape such as \x1b is not split. The result can be wider
  // than `width`; then no space is added.
  std::string out = printable(cut(raw));
  const std::size_t used = display_width(out);
  if (used < width) out.append(width - used, ' ');
  return out;
}
