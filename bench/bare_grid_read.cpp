// Baseline for the start-up benchmark: reads QUARVEL.dat in the current directory in large
// chunks, splits it at LF and parses each record's first number with std::from_chars. Nothing
// else: no units, no free-form rules, no spline.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  int fd = open("QUARVEL.dat", O_RDONLY);
  if (fd < 0) return 1;
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  double sum = 0;
  long count = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) return 1;
    have += static_cast<std::size_t>(n);
    char* p = buf.data();
    char* end = p + have;
    for (char* nl; (nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         p = nl + 1) {
      double v = 0;
      std::from_chars(p, nl, v);
      sum += v;
      ++count;
    }
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
    if (n == 0) break;
  }
  close(fd);
  std::printf("%ld %.17g\n", count, sum);
  return 0;
}
