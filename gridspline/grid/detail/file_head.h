// The first bytes of a grid file, by which its kind is told (never by its name).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace gridspline::grid::detail {

// Reads the first four bytes of the regular file `path` into `head`. False for a file that
// cannot be opened, is shorter, or is not a regular file: a pipe must not lose the bytes the
// test would take, and the text loader then reports those cases in its own words.
inline bool file_head(const std::string& path, unsigned char (&head)[4]) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < sizeof head) {
      const ssize_t n = ::read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got == sizeof head;
}

}  // namespace gridspline::grid::detail
