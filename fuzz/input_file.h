// The file a fuzz target reads: a path in a scratch directory of its own, rewritten with each
// input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzing {

// "<new scratch directory>/in.dat"; `pattern` is mkdtemp's, ending in XXXXXX.
inline std::string input_path(std::string pattern) {
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/in.dat";
}

inline void write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace fuzzing
