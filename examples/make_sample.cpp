// Writes a sample grid model and query file for the evaluation program:
//   make_sample DIR [QUERIES [SEED [FIELD [OBSERVATIONS]]]]
// DIR/QUARVEL.dat: the node values of the legacy grid (grid/geometry.h), one per record, rows
// south to north, each row west to east. FIELD is "smooth" (the default: values between about 1
// and 9), "noisy" (the smooth field plus noise of about +-0.5), "constant" (every node 4.25) or
// "huge" (the smooth field scaled by 8e37, so that most values overflow single precision).
// DIR/Input.dat: QUERIES query points (latitude, longitude), mostly inside the window, some on
// its edges and some outside. With OBSERVATIONS > 0, DIR/obs.dat: that many observations
// (longitude, latitude, value) of the smooth field with small errors, a few outliers and a few
// points outside the window.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gridspline/grid/geometry.h>

namespace {

constexpr gridspline::grid::geometry kGrid = gridspline::grid::geometry::legacy();

double smooth(double lat, double lon) {
  return 5.0 + 2.5 * std::sin(0.35 * (lon - kGrid.lon0)) * std::cos(0.45 * (lat - kGrid.lat0)) +
         0.8 * std::sin(1.3 * (lon - 9.0) + 0.7 * (lat - 41.0));
}

void put(std::FILE* f, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::fwrite(buf, 1, static_cast<std::size_t>(r.ptr - buf), f);
}

// A small deterministic generator, so the sample is the same on every machine.
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

enum class Field { Smooth, Noisy, Constant, Huge };

bool parse_field(const std::string& name, Field& out) {
  if (name == "smooth") out = Field::Smooth;
  else if (name == "noisy") out = Field::Noisy;
  else if (name == "constant") out = Field::Constant;
  else if (name == "huge") out = Field::Huge;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_sample DIR [QUERIES [SEED [FIELD [OBSERVATIONS]]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long queries = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20;
  Lcg rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 12345u};
  Field kind = Field::Smooth;
  if (argc > 4 && !parse_field(argv[4], kind)) {
    std::fprintf(stderr, "make_sample: FIELD must be smooth, noisy, constant or huge\n");
    return 2;
  }
  const long observations = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 0;
  // The noise has its own generator, so the queries are the same whatever the field.
  Lcg noise{rng.s ^ 0x9e3779b97f4a7c15ULL};
  auto field = [&](double lat, double lon) {
    switch (kind) {
      case Field::Smooth: return smooth(lat, lon);
      case Field::Noisy: return smooth(lat, lon) + (noise.next() - 0.5);
      case Field::Constant: return 4.25;
      case Field::Huge: return smooth(lat, lon) * 8e37;
    }
    return 0.0;
  };

  std::FILE* g = std::fopen((dir + "/QUARVEL.dat").c_str(), "wb");
  if (!g) {
    std::perror("QUARVEL.dat");
    return 1;
  }
  for (int j = 0; j < kGrid.ny; ++j) {
    for (int i = 0; i < kGrid.nx; ++i) {
      // Rounded to 6 decimals, as a measured model would be stored.
      double v = field(kGrid.node_lat(j), kGrid.node_lon(i));
      if (kind != Field::Huge) v = std::round(v * 1e6) / 1e6;
      put(g, v);
      std::fputs("\r\n", g);
    }
  }
  std::fclose(g);

  std::FILE* q = std::fopen((dir + "/Input.dat").c_str(), "wb");
  if (!q) {
    std::perror("Input.dat");
    return 1;
  }
  static const char* const kFixed[] = {
      "37.0 6.0", "45.5 10.25", "40.5, 12.7", "47.975 18.0", "36.99999999 10.0", "42.0 18.975",
  };
  long written = 0;
  for (const char* line : kFixed) {
    if (written == queries) break;
    std::fprintf(q, "%s\r\n", line);
    ++written;
  }
  for (; written < queries; ++written) {
    // Slightly wider than the window, so a few queries fall outside.
    double lat = 36.9 + rng.next() * 11.2;
    double lon = 5.9 + rng.next() * 13.2;
    lat = std::round(lat * 1e6) / 1e6;
    lon = std::round(lon * 1e6) / 1e6;
    put(q, lat);
    std::fputc(' ', q);
    put(q, lon);
    std::fputs("\r\n", q);
  }
  std::fclose(q);

  if (observations > 0) {
    std::FILE* o = std::fopen((dir + "/obs.dat").c_str(), "wb");
    if (!o) {
      std::perror("obs.dat");
      return 1;
    }
    for (long n = 0; n < observations; ++n) {
      // A few percent fall outside the window, a few percent are outliers.
      const double lat = std::round((36.95 + rng.next() * 11.1) * 1e4) / 1e4;
      const double lon = std::round((5.95 + rng.next() * 13.1) * 1e4) / 1e4;
      double v = smooth(lat, lon) + 0.02 * (rng.next() - 0.5);
      if (rng.next() < 0.03) v += 1.0 + rng.next();
      std::fprintf(o, "%.4f %.4f %.5f\r\n", lon, lat, v);
    }
    std::fclose(o);
  }
  return 0;
}
