// Baseline for the start-up and throughput ratios: the evaluation program's whole job minus the
// spline. Reads and parses QUARVEL.dat (legacy geometry, one value per line), then reads
// Input.dat, parses two numbers per line, takes the nearest node's value (the sentinel outside
// the window), formats the same 35-character records with std::to_chars and writes each with its
// own write() to Output.dat. No units, no free-form rules, no spline. With the argument
// "blocks", the records go out in blocks of whole records of at most 64 KiB instead: the
// buffered floor of the option runs.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kNx = 520;
constexpr int kNy = 440;
constexpr double kLat0 = 37.0;
constexpr double kLon0 = 6.0;
constexpr double kStep = 13421773.0 / 536870912.0;

// Calls `line(begin, end)` for every line of `path` (end at the LF, a CR before it dropped).
template <class Line>
bool for_each_line(const char* path, Line line) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) return false;
    have += static_cast<std::size_t>(n);
    char* p = buf.data();
    char* const end = p + have;
    for (char* nl; (nl = static_cast<char*>(
                        std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         p = nl + 1) {
      line(p, nl > p && nl[-1] == '\r' ? nl - 1 : nl);
    }
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
    if (n == 0) break;
  }
  close(fd);
  return true;
}

const char* skip_separators(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
  return p;
}

void fixed(double v, int width, int decimals, char* out) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  const int len = static_cast<int>(r.ptr - buf);
  if (len > width) {
    std::memset(out, '*', static_cast<std::size_t>(width));
    return;
  }
  std::memset(out, ' ', static_cast<std::size_t>(width - len));
  std::memcpy(out + (width - len), buf, static_cast<std::size_t>(len));
}

}  // namespace

int main(int argc, char** argv) {
  const bool blocks = argc > 1 && std::strcmp(argv[1], "blocks") == 0;
  std::vector<double> values(static_cast<std::size_t>(kNx) * kNy);
  std::size_t count = 0;
  const bool grid_read = for_each_line("QUARVEL.dat", [&](const char* p, const char* end) {
    if (count < values.size()) std::from_chars(p, end, values[count++]);
  });
  if (!grid_read || count != values.size()) return 1;

  const float lat_hi = static_cast<float>(kLat0 + (kNy - 1) * kStep);
  const float lon_hi = static_cast<float>(kLon0 + (kNx - 1) * kStep);
  const int out = open("Output.dat", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  bool written = true;
  std::vector<char> block(65536);
  std::size_t used = 0;
  const auto put = [&](const char* rec, std::size_t size) {
    if (!blocks) {
      written = written && write(out, rec, size) == static_cast<ssize_t>(size);
      return;
    }
    if (used + size > block.size()) {
      written = written && write(out, block.data(), used) == static_cast<ssize_t>(used);
      used = 0;
    }
    std::memcpy(block.data() + used, rec, size);
    used += size;
  };
  char rec[37];
  const bool queries_read = for_each_line("Input.dat", [&](const char* p, const char* end) {
    double lat = 0, lon = 0;
    const char* q = skip_separators(p, end);
    q = std::from_chars(q, end, lat).ptr;
    q = skip_separators(q, end);
    std::from_chars(q, end, lon);
    float value = 99.9999f;
    if (lat >= kLat0 && lat <= static_cast<double>(lat_hi) && lon >= kLon0 &&
        lon <= static_cast<double>(lon_hi)) {
      const long i = std::lround((lon - kLon0) / kStep);
      const long j = std::lround((lat - kLat0) / kStep);
      value = static_cast<float>(values[static_cast<std::size_t>(j * kNx + i)]);
    }
    fixed(lat, 11, 8, rec);
    std::memcpy(rec + 11, "   ", 3);
    fixed(lon, 12, 8, rec + 14);
    std::memcpy(rec + 26, "   ", 3);
    fixed(static_cast<double>(value), 6, 3, rec + 29);
    rec[35] = '\r';
    rec[36] = '\n';
    put(rec, sizeof rec);
  });
  if (used > 0) written = written && write(out, block.data(), used) == static_cast<ssize_t>(used);
  close(out);
  return queries_read && written ? 0 : 1;
}
