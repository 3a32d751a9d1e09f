// Text from a user's file made safe to print, on a terminal or not: names
// may hold any bytes, and none of them may move the cursor, reorder the
// line or flood it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Tokens quoted in messages, tooltips and tables are cut to this many
// characters, the last an ellipsis.
inline constexpr std::size_t token_limit = 80;

// Reads the locale (LC_CTYPE) from the environment, so that columns are
// padded by display width in a UTF-8 locale. Call once, first thing.
void use_environment_locale();

// `raw` cut to `limit` characters (each byte that is not UTF-8 counts as
// one), the last replaced by U+2026 when anything was cut.
std::string cut(std::string_view raw, std::size_t limit = token_limit);

// `raw` with every byte of a C0 or C1 control, DEL, a bidirectional control
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), a character
// the locale cannot print, or invalid UTF-8 written as \xNN.
std::string printable(std::string_view raw);

// The columns `text` (already printable) takes: by wcwidth in a UTF-8 locale,
// one a character otherwise.
std::size_t display_width(std::string_view text);

// printable(cut(raw)) padded with spaces to `width` columns.
std::string padded(std::string_view raw, std::size_t width);
