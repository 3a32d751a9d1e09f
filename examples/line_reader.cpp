#include "line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr std::size_t block_bytes = std::size_t{1} << 20;
}

line_reader::line_reader(int fd) : fd_(fd), buffer_(block_bytes + max_line_bytes + 1) {}

bool line_reader::fill() {
  if (at_eof_ || error_) return false;
  // Keep the unread part of the current line at the front.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      at_eof_ = true;
      return false;
    }
    if (errno != EINTR) {
      error_ = errno;
      return false;
    }
  }
}

line_reader::result line_reader::next(std::string_view &line) {
  if (error_) return result::read_error;
  std::size_t scanned = 0;  // bytes of the current line known to hold no line end
  for (;;) {
    if (after_cr_ && begin_ < end_) {
      if (buffer_[begin_] == '\n') ++begin_;
      after_cr_ = false;
    }
    const char *start = buffer_.data() + begin_;
    const std::size_t held = end_ - begin_;
    if (!after_cr_ && scanned < held) {
      // A plain loop: most lines are short, where it beats memchr's calls.
      const std::size_t until = std::min(held, max_line_bytes + 1);
      std::size_t length = scanned;
      while (length < until && start[length] != '\n' && start[length] != '\r') ++length;
      if (length < until) {
        ++number_;
        line = std::string_view(start, length);
        begin_ += length + 1;
        after_cr_ = start[length] == '\r';
        return result::line;
      }
      scanned = length;
    }
    if (held > max_line_bytes) {
      ++number_;
      return result::too_long;
    }
    if (!fill()) {
      if (error_) {
        ++number_;
        return result::read_error;
      }
      if (after_cr_) {
        after_cr_ = false;
        continue;
      }
      if (begin_ == end_) return result::end;
      // The last line, without a line end.
      ++number_;
      line = std::string_view(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return result::line;
    }
  }
}
