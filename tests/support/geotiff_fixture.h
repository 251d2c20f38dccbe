// Small GeoTIFF files for the reader's tests, written by gdal_translate from an ASCII grid, and
// the same grids as text grids of one value per record.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace geotiff_fixture {

// The raster: kNx x kNy cells of kCell degrees (or metres) from the lower-left corner (x0, y0).
constexpr int kNx = 8;
constexpr int kNy = 6;

// Values exact in decimal and in binary, so that the ASCII grid and the text grid hold the same
// doubles; `band` shifts them, so that bands differ.
inline double value(int i, int j, int band = 1) {
  return 100.0 * band + 3.0 * i + 7.0 * j + 0.25 * ((i * j + band) % 5);
}

struct raster {
  double x0 = 20.0;  // lower-left corner
  double y0 = 10.0;
  double cell = 0.5;
  std::string srs = "EPSG:4326";  // "" for none
  bool point = false;             // pixel-is-point
  bool south_up = false;          // rows stored south to north
  int band = 1;                   // which values (see value())
  bool nodata = true;             // NODATA_value -9999
  std::vector<std::pair<int, int>> holes;  // (i, j) nodes holding -9999
};

inline bool hole(const raster& r, int i, int j) {
  for (const auto& h : r.holes) {
    if (h.first == i && h.second == j) return true;
  }
  return false;
}

// The ASCII grid: rows north to south (or south to north for a south-up raster, whose corners
// gdal_translate is then told).
inline std::string ascii(const raster& r) {
  std::ostringstream s;
  s.precision(17);
  s << "ncols " << kNx << "\nnrows " << kNy << "\nxllcorner " << r.x0 << "\nyllcorner " << r.y0
    << "\ncellsize " << r.cell << "\n";
  if (r.nodata) s << "NODATA_value -9999\n";
  for (int k = 0; k < kNy; ++k) {
    const int j = r.south_up ? k : kNy - 1 - k;
    for (int i = 0; i < kNx; ++i) {
      s << (i ? " " : "") << (hole(r, i, j) ? -9999.0 : value(i, j, r.band));
    }
    s << "\n";
  }
  return s.str();
}

inline bool run(const std::string& command) {
  const int st = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline bool have_gdal_translate() { return run("command -v gdal_translate"); }

// Writes `name` (a GeoTIFF of Float64 cells) in the current folder.
inline bool make(const std::string& name, const raster& r) {
  testing_support::write_file(name + ".asc", ascii(r));
  std::ostringstream c;
  c.precision(17);
  c << "gdal_translate -q -of GTiff -ot Float64";
  if (!r.srs.empty()) c << " -a_srs " << r.srs;
  if (r.point) c << " -mo AREA_OR_POINT=Point";
  if (r.south_up) {
    // The upper-left corner given as the south-west one: the first row is the southern one.
    c << " -a_ullr " << r.x0 << " " << r.y0 << " " << r.x0 + kNx * r.cell << " "
      << r.y0 + kNy * r.cell;
  }
  c << " " << name << ".asc " << name;
  return run(c.str());
}

// Two rasters as the two bands of one GeoTIFF.
inline bool make_two_bands(const std::string& name, const raster& first, const raster& second) {
  return make(name + ".1.tif", first) && make(name + ".2.tif", second) &&
         run("gdalbuildvrt -q -separate " + name + ".vrt " + name + ".1.tif " + name + ".2.tif") &&
         run("gdal_translate -q -of GTiff " + name + ".vrt " + name);
}

// The same nodes as a text grid (rows south to north), with the options that place them: the
// cell centres.
inline std::string text_grid(const raster& r) {
  std::ostringstream s;
  s.precision(17);
  for (int j = 0; j < kNy; ++j) {
    for (int i = 0; i < kNx; ++i) s << value(i, j, r.band) << "\n";
  }
  return s.str();
}

inline std::vector<std::string> text_options(const raster& r, const std::string& file) {
  std::ostringstream lat, lon, step;
  lat.precision(17);
  lon.precision(17);
  step.precision(17);
  lat << r.y0 + 0.5 * r.cell;
  lon << r.x0 + 0.5 * r.cell;
  step << r.cell;
  return {"--grid", file, "--nodes", std::to_string(kNx), std::to_string(kNy), "--origin",
          lat.str(), lon.str(), "--step", step.str()};
}

}  // namespace geotiff_fixture
