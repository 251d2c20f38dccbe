// Baseline for the throughput benchmark: reads Input.dat in large chunks, parses two numbers per
// line with std::from_chars, formats the same 35-character records with std::to_chars and writes
// each with its own write() to Output.dat. No window test, no spline.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace {

// Carries each LF-ended line from the read buffer through two parses to one 37-byte write. main
// keeps a chunk's unfinished tail at the front of the buffer, so a line split between two reads is
// whole before it is parsed. skip_separators is needed before each number because from_chars does
// not skip leading blanks, and fixed then right-aligns the values in their columns.
const char* skip_separators(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r')) ++p;
  return p;
}

void fixed(double v, int width, int decimals, char* out) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  int len = static_cast<int>(r.ptr - buf);
  // A number too wide for its field becomes stars: -1234.5 with width 6 and 3 decimals needs 9
  // characters, so six stars are written.
  if (len > width) {
    std::memset(out, '*', static_cast<std::size_t>(width));
    return;
  }
  std::memset(out, ' ', static_cast<std::size_t>(width - len));
  std::memcpy(out + (width - len), buf, static_cast<std::size_t>(len));
}

}  // namespace

int main() {
  int in = open("Input.dat", O_RDONLY);
  int out = open("Output.dat", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 1;
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  char rec[37];
  for (;;) {
    ssize_t n = read(in, buf.data() + have, buf.size() - have);
    if (n < 0) return 1;
    have += static_cast<std::size_t>(n);
    char* p = buf.data();
    char* end = p + have;
    for (char* nl; (nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         p = nl + 1) {
      double lat = 0, lon = 0;
      const char* q = skip_separators(p, nl);
      q = std::from_chars(q, nl, lat).ptr;
      q = skip_separators(q, nl);
      std::from_chars(q, nl, lon);
      fixed(lat, 11, 8, rec);
      std::memcpy(rec + 11, "   ", 3);
      fixed(lon, 12, 8, rec + 14);
      std::memcpy(rec + 26, "   ", 3);
      // The difference stands where an interpolated value would go, narrowed to float first: 37.5
      // and 6.25 give 31.250, which just fills the field.
      fixed(static_cast<double>(static_cast<float>(lat - lon)), 6, 3, rec + 29);
      rec[35] = '\r';
      rec[36] = '\n';
      if (write(out, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) return 1;
    }
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
    if (n == 0) break;
  }
  close(in);
  close(out);
  return 0;
}
