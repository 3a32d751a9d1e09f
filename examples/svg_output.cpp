/*
 * Writes an SVG to its destination in two steps, so that a run that fails leaves an existing file
 * as it was. The constructor vets the path and opens a descriptor before there is any data, and
 * finish() then writes everything through it. For a regular file that descriptor is a temporary
 * file in the target's directory, renamed over the target at the end, while standard output,
 * devices and FIFOs are written directly. An empty `temporary_` marks the direct case, and the
 * destructor cleans up whatever finish() did not complete.
 */
#include "svg_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Device and inode together identify a file, so two paths to it, through links for instance,
// compare equal.
bool same_file(const struct stat &st, dev_t device, ino_t inode) {
  return st.st_dev == device && st.st_ino == inode;
}

// Whether an existing regular file may be replaced: it is empty, or it is
// an SVG (an XML document whose first 4 KiB hold "<svg"). Sets errno and
// returns false when it cannot be read.
bool holds_an_svg(const std::string &path, bool &readable) {
  readable = false;
  // O_NONBLOCK keeps the open from waiting for a writer should the path turn out to be a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  std::vector<char> head(4096);
  std::size_t held = 0;
  while (held < head.size()) {
    const ssize_t got = ::read(fd, head.data() + held, head.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may change errno, and the caller builds its message from it, so the read's error
      // is saved across the call.
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  ::close(fd);
  readable = true;
  std::string_view text(head.data(), held);
  // A UTF-8 byte order mark may precede the XML and would hide the '<' expected first.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;  // empty, or white space only
  return text[start] == '<' && text.find("<svg") != std::string_view::npos;
}

// Whether a file name says SVG: it ends in ".svg", in any case.
bool named_svg(const std::string &path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char &c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".svg";
}

void check_named_svg(const std::string &path) {
  if (!named_svg(path)) {
    throw output_error(path + " does not end in .svg: the heatmap is an SVG, so give it a name that says so");
  }
}

// "a.svg" gives ".", "/a.svg" gives "/" and "out/a.svg" gives "out".
std::string parent_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

svg_output::svg_output(const std::string &path, const file_identity &input) : path_(path), target_(path) {
  if (path.empty()) throw output_error("--svg: the path is empty");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail("cannot write the SVG to", EISDIR);
    if (input.known && same_file(st, input.device, input.inode)) {
      throw output_error(path + " is the input file: the SVG would replace it (give another --svg)");
    }
    struct stat out {};
    // Covers /dev/stdout and also a path to the file that standard output is redirected to. The
    // descriptor is borrowed, so it must not be closed here.
    if (::fstat(STDOUT_FILENO, &out) == 0 && same_file(st, out.st_dev, out.st_ino)) {
      fd_ = STDOUT_FILENO;  // standard output itself, wherever it goes
      close_fd_ = false;
      return;
    }
    if (S_ISBLK(st.st_mode)) throw output_error(path + " is a block device: the SVG is not written there");
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) fail("cannot write the SVG to", errno);
      return;
    }
    check_named_svg(path);
    bool readable = false;
    if (!holds_an_svg(path, readable)) {
      if (!readable) fail("cannot read what is in", errno);
      throw output_error(path + " exists and is not an SVG: it is not replaced (remove it or give another --svg)");
    }
    if (::access(path.c_str(), W_OK) != 0) fail("cannot write the SVG to", errno);
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) fail("cannot resolve", errno);
    // rename() replaces a link itself, not what it points to, so the target has to be the resolved
    // path.
    target_ = real;  // a link keeps pointing at the new file
    mode_ = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    check_named_svg(path);
    // umask() can only be read by setting it, hence the second call to restore it. mkostemp()
    // creates files with mode 0600, so finish() applies the usual mode for a new file instead: a
    // mask of 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  } else {
    fail("cannot write the SVG to", errno);
  }
  // In the target's own directory because rename() cannot cross file systems.
  std::string name = parent_of(target_) + "/.similarity_demo.XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) fail("cannot write the SVG to", errno);
  // Set only once the file exists, with the name mkostemp() filled in, so the destructor unlinks
  // nothing else.
  temporary_ = name;
}

svg_output::~svg_output() {
  if (fd_ >= 0 && close_fd_) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void svg_output::fail(const std::string &what, int error) const {
  throw output_error(what + " " + path_ + ": " + std::strerror(error));
}

void svg_output::finish(std::string_view data) {
  // Text already buffered by stdio has to go out before the raw write() calls, or it would land
  // after the SVG.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd_, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) fail("cannot write the SVG to", errno);
    // write() may accept only part of the data; the loop carries on with the rest.
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (temporary_.empty()) {
    if (close_fd_) {
      const int fd = fd_;
      // Cleared before close(), so that the destructor does not close the same number again if
      // this throws.
      fd_ = -1;
      if (::close(fd) != 0) fail("cannot write the SVG to", errno);
    }
    return;
  }
  if (::fchmod(fd_, mode_) != 0) fail("cannot write the SVG to", errno);
  const int fd = fd_;
  fd_ = -1;
  // An error from close() can reveal a failed write, so it is checked before the rename, while the
  // old file is still in place.
  if (::close(fd) != 0) fail("cannot write the SVG to", errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("cannot write the SVG to", errno);
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // unlink.
  temporary_.clear();
}
