// Loading the 520 x 440 grid: the text file through the record layer (what every run pays
// today) against the same values from a netCDF file, double and single precision, and the bare
// from_chars parse of the text as the floor of any text reader.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/legacy/grid.h>
#include <gridspline/grid/model.h>
#include <gridspline/grid/netcdf_grid.h>
#include <gridspline/records/records.h>

#if GRID_HAVE_NETCDF
#include <netcdf.h>
#endif

using namespace gridspline;

namespace {

// Times several ways of getting the same grid values into memory. files() writes the text and
// netCDF inputs to a scratch directory on its first call, and each benchmark calls it before its
// timed loop, so creating them is not measured. The values come from the formula in value(), with
// longitude varying fastest in every file. An exit handler removes the directory again.
constexpr grid::geometry kGrid = grid::geometry::legacy();
constexpr int kNx = kGrid.nx;
constexpr int kNy = kGrid.ny;

// A smooth field between 700 and 2300; where the longitude is 6.0 the sine is zero and the value
// is 1500.
double value(int i, int j) {
  const double lon = kGrid.node_lon(i), lat = kGrid.node_lat(j);
  return 1500.0 + 800.0 * std::sin(0.35 * (lon - 6.0)) * std::cos(0.45 * (lat - 37.0));
}

// mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
// real directory name.
char g_dir[] = "/tmp/grid_load_bench.XXXXXX";

void remove_files() {
  // Reads g_dir rather than calling files(): the static string there finishes construction after
  // this handler is registered, so it is already destroyed when the handler runs. Files that were
  // not created just make remove fail, which is ignored.
  const std::string d = g_dir;
  for (const char* f : {"/QUARVEL.dat", "/short.dat", "/double.nc", "/float.nc"}) {
    std::remove((d + f).c_str());
  }
  ::rmdir(g_dir);
}

// A scratch directory holding QUARVEL.dat and its netCDF twins, made once.
const std::string& files() {
  // The static's initialiser runs on the first call only; later calls return the same path without
  // writing anything.
  static const std::string dir = [] {
    if (::mkdtemp(g_dir) == nullptr) std::abort();
    std::atexit(remove_files);
    const std::string d = g_dir;
    std::FILE* f = std::fopen((d + "/QUARVEL.dat").c_str(), "w");
    for (int j = 0; j < kNy; ++j) {
      for (int i = 0; i < kNx; ++i) {
        char buf[32];
        // Without a precision, to_chars writes the shortest text that parses back to the same
        // double.
        const auto r = std::to_chars(buf, buf + sizeof buf, value(i, j));
        std::fwrite(buf, 1, static_cast<std::size_t>(r.ptr - buf), f);
        std::fputs("\r\n", f);
      }
    }
    std::fclose(f);
    // The same values with seven significant digits, as grid files are usually written.
    f = std::fopen((d + "/short.dat").c_str(), "w");
    for (int j = 0; j < kNy; ++j) {
      // Rounds to seven significant digits, so 1523.45678 is stored as 1523.457 and this file's
      // values differ slightly from those of the first.
      for (int i = 0; i < kNx; ++i) std::fprintf(f, "%.7g\r\n", value(i, j));
    }
    std::fclose(f);
#if GRID_HAVE_NETCDF
    std::vector<double> lat, lon, z;
    for (int j = 0; j < kNy; ++j) lat.push_back(kGrid.node_lat(j));
    for (int i = 0; i < kNx; ++i) lon.push_back(kGrid.node_lon(i));
    for (int j = 0; j < kNy; ++j) {
      for (int i = 0; i < kNx; ++i) z.push_back(value(i, j));
    }
    // Both files share one layout and differ in the type of z alone. The dimensions are given as
    // lat, lon, and netCDF varies the last one fastest, which matches the order in which z was
    // filled.
    for (const auto& [file, type] : {std::pair{"/double.nc", NC_DOUBLE}, {"/float.nc", NC_FLOAT}}) {
      int nc = 0, dims[2] = {}, vlat = 0, vlon = 0, vz = 0;
      nc_create((d + file).c_str(), NC_CLOBBER, &nc);
      nc_def_dim(nc, "lat", kNy, &dims[0]);
      nc_def_dim(nc, "lon", kNx, &dims[1]);
      nc_def_var(nc, "lat", NC_DOUBLE, 1, &dims[0], &vlat);
      nc_def_var(nc, "lon", NC_DOUBLE, 1, &dims[1], &vlon);
      nc_def_var(nc, "z", type, 2, dims, &vz);
      // Classic netCDF files accept data only after define mode has ended, so this stands between
      // the definitions and the writes.
      nc_enddef(nc);
      nc_put_var_double(nc, vlat, lat.data());
      nc_put_var_double(nc, vlon, lon.data());
      // The library converts from double to the variable's own type, so the float file is filled
      // from the same array.
      nc_put_var_double(nc, vz, z.data());
      nc_close(nc);
    }
#endif
    return d;
  }();
  return dir;
}

void BM_TextGrid(benchmark::State& state) {
  const std::string dir = files();
  // INICIO is given no path, so the directory with the grid has to be the current one. The scratch
  // path is absolute and stays valid for later benchmarks after the change.
  if (::chdir(dir.c_str()) != 0) std::abort();
  for (auto _ : state) {
    legacy::INICIO(kNx, kNy, kGrid.lat0, kGrid.lon0, kGrid.step);
    benchmark::DoNotOptimize(legacy::DATA_2D.FDATA[0]);
  }
}
BENCHMARK(BM_TextGrid)->Unit(benchmark::kMillisecond);

// The loader alone (no COMMON block), on shortest round-trip values (17 significant digits,
// which go to from_chars) and on seven-digit ones (which the vector reading of plain records
// takes).
void BM_TextGridLoad(benchmark::State& state, const char* file) {
  const std::string path = files() + file;
  std::vector<double> values(static_cast<std::size_t>(kNx) * static_cast<std::size_t>(kNy));
  for (auto _ : state) {
    grid::load_values_into(rec::default_units(), path, kGrid, values.data(), kNx);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK_CAPTURE(BM_TextGridLoad, round_trip, "/QUARVEL.dat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextGridLoad, seven_digits, "/short.dat")->Unit(benchmark::kMillisecond);

// Opening, reading the whole file and allocating the result are timed along with the parse, as a
// loader would have to do them too.
void BM_TextGridBareFromChars(benchmark::State& state, const char* file) {
  const std::string path = files() + file;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    std::vector<double> v;
    v.reserve(kNx * kNy);
    for (const char* p = text.data(); p < text.data() + text.size();) {
      double x = 0;
      // from_chars does not skip line ends, so the inner loop steps over them. It returns its
      // starting point when it finds no number, so progress depends on the file holding nothing
      // but numbers and line ends.
      p = std::from_chars(p, text.data() + text.size(), x).ptr;
      v.push_back(x);
      while (p < text.data() + text.size() && (*p == '\r' || *p == '\n')) ++p;
    }
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK_CAPTURE(BM_TextGridBareFromChars, round_trip, "/QUARVEL.dat")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextGridBareFromChars, seven_digits, "/short.dat")
    ->Unit(benchmark::kMillisecond);

#if GRID_HAVE_NETCDF
void BM_NetcdfGrid(benchmark::State& state, const char* file) {
  const std::string path = files() + file;
  for (auto _ : state) {
    const grid::netcdf_grid g = grid::read_netcdf_grid(path, "");
    benchmark::DoNotOptimize(g.values.data());
  }
}
// The second macro argument is only turned into text for the benchmark's name, which is why a
// keyword can stand there.
BENCHMARK_CAPTURE(BM_NetcdfGrid, double, "/double.nc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NetcdfGrid, float, "/float.nc")->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
