// The file the heatmap goes to, settled before any work is done, so that a
// bad path fails at once and no failure leaves half a file or replaces one
// that was not ours.
//
// A missing path or a regular file is written as a temporary file beside it
// (beside the file a symbolic link points to) and renamed over it once
// finished. A character device or a FIFO (/dev/null, /dev/stdout, a pipe) is
// written directly; so is standard output when the path names the file it
// goes to. Refused, each with its reason: an empty path, a directory, a
// block device, the input file itself (by device and inode, so through any
// link), an existing file that holds something other than an SVG, and a
// regular or new file whose name does not end in .svg (in any case).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

struct output_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file's identity: device and inode.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

class svg_output {
 public:
  // Throws output_error. `input` is the file the input is read from.
  svg_output(const std::string &path, const file_identity &input);
  svg_output(const svg_output &) = delete;
  svg_output &operator=(const svg_output &) = delete;
  // Removes the temporary file if finish() did not run or failed.
  ~svg_output();

  // Writes all of `data`, then puts the file in place (rename) or closes
  // the device. Throws output_error with the system's reason.
  void finish(std::string_view data);

 private:
  [[noreturn]] void fail(const std::string &what, int error) const;

  std::string path_;       // as the user gave it
  std::string target_;     // what is replaced: the path, or what its links point to
  std::string temporary_;  // empty when written directly
  int fd_ = -1;
  bool close_fd_ = true;
  mode_t mode_ = 0;  // of the finished file
};
