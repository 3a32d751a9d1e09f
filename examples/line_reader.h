// The lines of a file descriptor, read in large blocks: a line ends at LF,
// CR LF or a lone CR, and the reader holds at most one block and one line
// whatever the input (so /dev/zero, which has no line end, is refused at
// once as a line too long).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The longest line read, without its end.
inline constexpr std::size_t max_line_bytes = 4096;

class line_reader {
 public:
  enum class result { line, end, too_long, read_error };

  explicit line_reader(int fd);

  // The next line, without its end, valid until the next call. After
  // too_long or read_error the reader is spent; error() gives errno.
  result next(std::string_view &line);
  // The number of the line last returned (or refused), from 1.
  std::size_t number() const { return number_; }
  int error() const { return error_; }

 private:
  bool fill();  // more bytes after the unread ones; false at end or error

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t number_ = 0;
  bool at_eof_ = false;
  bool after_cr_ = false;  // the last line ended at a CR: an LF next is part of it
  int error_ = 0;
};
