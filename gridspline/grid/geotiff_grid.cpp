// Reading a grid from a GeoTIFF file.
#include <gridspline/grid/geotiff_grid.h>

#include <gridspline/grid/detail/file_head.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if GRID_HAVE_GEOTIFF
#include <dlfcn.h>
#include <gdal.h>
#include <gdal_frmts.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <ogr_srs_api.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/detail/child_reading.h>
#endif

namespace gridspline::grid {

// Answers from four bytes alone, so true means only that the file starts like a TIFF. Whether it
// says where its cells lie is found out later, when read_in_child asks for the geotransform.
bool is_geotiff_file(const std::string& path) {
  unsigned char head[4] = {};
  if (!detail::file_head(path, head)) return false;
  // Byte order first, then the version: 42 for TIFF, 43 for BigTIFF, in that byte order.
  if (head[0] == 'I' && head[1] == 'I') return (head[2] == 42 || head[2] == 43) && head[3] == 0;
  // The zero byte changes sides with the byte order: 4D 4D 00 2A here, against 49 49 2A 00 for the
  // little-endian form.
  if (head[0] == 'M' && head[1] == 'M') return head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return false;
}

// The mean spacing, taken from the two end nodes so that the rounding of the inner ones does not
// enter. Coordinates 10, 10.5, 11 give (11 - 10) / 2 = 0.5; an axis of fewer than two nodes has no
// spacing and gives 0.
double geotiff_axis::step() const {
  const std::size_t n = coord.size();
  if (n < 2) return 0.0;
  return (coord[n - 1] - coord[0]) / static_cast<double>(n - 1);
}

#if GRID_HAVE_GEOTIFF

namespace {

// The shortest decimal that reads back to `x`, for messages.
std::string number(double x) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code is not looked at.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// GDAL is loaded when a GeoTIFF grid is met, not linked: it brings some hundred shared objects
// (PROJ, GEOS, HDF5, curl, database clients...), whose loading would otherwise lengthen every
// start-up of the program. Once loaded it stays mapped (RTLD_NODELETE): what its start-up
// allocated stays reachable, and a later loading costs a lookup.
#define GRID_GDAL_FUNCTIONS(X)                                                                  \
  X(GDALRegister_GTiff) X(GDALOpenEx) X(GDALClose) X(GDALVersionInfo) X(GDALSetCacheMax64)      \
  X(GDALGetRasterXSize) X(GDALGetRasterYSize) X(GDALGetRasterCount) X(GDALGetGeoTransform)      \
  X(GDALGetSpatialRef) X(GDALGetRasterBand) X(GDALGetRasterDataType) X(GDALDataTypeIsComplex)  \
  X(GDALGetRasterNoDataValue) X(GDALGetRasterScale) X(GDALGetRasterOffset) X(GDALRasterIO)     \
  X(GDALGetMetadataItem) X(CPLSetConfigOption) X(CPLSetErrorHandler) X(CPLQuietErrorHandler)   \
  X(CPLGetLastErrorMsg) X(CPLErrorReset) X(OSRIsGeographic) X(OSRGetAngularUnits)

// Holds the library handle and one pointer for each function in the list above, typed by decltype
// from GDAL's own declarations so that a call is checked like a direct one. A failed load does not
// throw: it leaves the pointers null and sets error(), which must therefore be found empty before
// a call through any of them. Copying is barred because the destructor gives the handle back.
class gdal_library {
 public:
  gdal_library() {
    handle_ = ::dlopen(GRID_GDAL_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      const std::string text = why != nullptr ? why : "";
      // The text of dlerror is the only sign of the cause, so a lack of memory is recognised by
      // its wording. A message worded otherwise still ends up in error_, as an ordinary loading
      // failure.
      out_of_memory_ = text.find("cannot allocate memory") != std::string::npos ||
                       text.find("Cannot allocate memory") != std::string::npos ||
                       text.find("failed to map segment") != std::string::npos ||
                       text.find("cannot map zero-fill pages") != std::string::npos;
      error_ = std::string("the GDAL library ") + GRID_GDAL_SONAME + " cannot be loaded" +
               (text.empty() ? std::string() : ": " + text);
      return;
    }
#define GRID_GDAL_BIND(name)                                                   \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(handle_, #name));         \
  if (name == nullptr) error_ = std::string("the GDAL library lacks ") + #name;
    // Binds every name of the list without stopping at a missing one, so error_ ends up naming the
    // last function that was not found.
    GRID_GDAL_FUNCTIONS(GRID_GDAL_BIND)
#undef GRID_GDAL_BIND
  }
  gdal_library(const gdal_library&) = delete;
  gdal_library& operator=(const gdal_library&) = delete;
  ~gdal_library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  const std::string& error() const { return error_; }
  bool out_of_memory() const { return out_of_memory_; }

#define GRID_GDAL_MEMBER(name) decltype(&::name) name = nullptr;
  GRID_GDAL_FUNCTIONS(GRID_GDAL_MEMBER)
#undef GRID_GDAL_MEMBER

 private:
  void* handle_ = nullptr;
  std::string error_;
  bool out_of_memory_ = false;
};

// The reader's own frame: the grid, then its values row by row.
constexpr unsigned char kFrameGrid = 'G';

// What GDAL said last, for a message ("" when nothing).
std::string last_error(const gdal_library& lib, const std::string& alias, const std::string& path) {
  const char* m = lib.CPLGetLastErrorMsg();
  std::string s = m != nullptr ? m : "";
  // GDAL names the file by the descriptor path it was given; the user knows it by theirs.
  for (std::size_t at = 0; (at = s.find(alias, at)) != std::string::npos; at += path.size()) {
    // The search resumes after the inserted path, so a path that contains the alias itself is not
    // replaced again without end.
    s.replace(at, alias.size(), path);
  }
  // Line breaks become spaces, which keeps the message on one line when it is joined to a refusal.
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The child's side: everything GDAL does happens here.
void read_in_child(const std::string& path, const geotiff_read_options& options,
                   detail::child_context& context) {
  // Builds the error but leaves the throw to the caller, so that each way out is visible where it
  // happens.
  const auto refuse = [&](const std::string& why) -> grid_file_error {
    return grid_file_error(path + ": " + why);
  };
  const gdal_library lib;
  // Tested before error(), which is set as well when memory runs out: a passing shortage must not
  // be reported as a fault of the installed library.
  if (lib.out_of_memory()) throw std::bad_alloc();
  if (!lib.error().empty()) throw refuse("is a GeoTIFF file, but " + lib.error());

  // GDAL is told to look at the one file it is given: no sidecar file beside it (.aux.xml,
  // .tfw, .msk, .ovr) may change what it reads, and a setting in the environment gives way to
  // these. Its block cache stays small: the band is read once, in one piece.
  lib.CPLSetErrorHandler(lib.CPLQuietErrorHandler);
  lib.CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
  lib.CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");
  lib.CPLSetConfigOption("GDAL_GEOREF_SOURCES", "INTERNAL");
  // Keeps GDAL's half-cell shift for point-registered files. The centre formula below adds half a
  // cell to every file, so without the shift such a grid would lie half a cell off.
  lib.CPLSetConfigOption("GTIFF_POINT_GEO_IGNORE", "NO");
  lib.CPLSetConfigOption("GDAL_NUM_THREADS", "1");
  lib.GDALSetCacheMax64(std::int64_t{64} << 20);
  lib.GDALRegister_GTiff();

  // The file the parent recognised, by its descriptor: GDAL would otherwise read a name under
  // /vsi... as one of its virtual file systems.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw refuse(std::string("cannot be opened: ") + std::strerror(errno));
  // For descriptor 3 the alias is /proc/self/fd/3. It resolves through the open descriptor, which
  // must therefore stay open until GDAL has opened the alias.
  std::string alias = "/proc/self/fd/" + std::to_string(fd);
  if (struct stat st {}; ::stat(alias.c_str(), &st) != 0) {
    // No /proc: the name itself, which must then be no name of GDAL's virtual file systems.
    if (path.starts_with("/vsi")) throw refuse("cannot be opened: /proc is not mounted");
    // The leading ./ makes a relative name plainly a path: one starting with GTIFF_DIR: would
    // otherwise be taken for GDAL's own syntax for picking a directory of the file.
    alias = path.starts_with("/") ? path : "./" + path;
  }
  const char* const drivers[] = {"GTiff", nullptr};
  // Clears what earlier calls left behind, so that last_error can only give a message from this
  // opening.
  lib.CPLErrorReset();
  GDALDatasetH ds = lib.GDALOpenEx(alias.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers,
                                   nullptr, nullptr);
  if (ds == nullptr) {
    const std::string why = last_error(lib, alias, path);
    throw refuse("cannot be read as GeoTIFF" + (why.empty() ? std::string() : ": " + why));
  }
  // Closed on every way out of the body, a refusal included, so that GDAL's own checks of its
  // state at closing run in the child too (its _exit would otherwise drop the dataset).
  struct closer {
    const gdal_library& lib;
    GDALDatasetH ds;
    // The closer is declared after `lib` and so destroyed before it: the dataset is closed while
    // the library handle is still held.
    ~closer() { lib.GDALClose(ds); }
  } close_dataset{lib, ds};

  geotiff_grid g;
  const int nx = lib.GDALGetRasterXSize(ds);
  const int ny = lib.GDALGetRasterYSize(ds);
  g.bands = lib.GDALGetRasterCount(ds);
  g.band = options.band;
  if (nx < 1 || ny < 1) throw refuse("holds no raster");
  // With both counts at most 2^20, the node count stays within 2^40 and its size in bytes within
  // 2^43, so the products below cannot overflow 64 bits.
  if (nx > max_nodes_per_axis || ny > max_nodes_per_axis) {
    throw refuse("its raster of " + std::to_string(nx) + " x " + std::to_string(ny) +
                 " cells exceeds " + std::to_string(max_nodes_per_axis) + " nodes per axis");
  }
  if (options.band < 1 || options.band > g.bands) {
    throw refuse("has " + std::to_string(g.bands) + (g.bands == 1 ? " band" : " bands") +
                 ", so no band " + std::to_string(options.band));
  }

  // In order: x origin, x per column, x per row, y origin, y per column, y per row. The starting
  // values are the identity, which would place cells at their own indices, so only the returned
  // status tells that a file has no geotransform.
  double t[6] = {0, 1, 0, 0, 0, 1};
  if (lib.GDALGetGeoTransform(ds, t) != CE_None) {
    throw refuse("has no geotransform: where its cells lie is not known");
  }
  for (const double v : t) {
    if (!std::isfinite(v)) throw refuse("its geotransform holds a number that is not finite");
  }
  if (t[2] != 0.0 || t[4] != 0.0) {
    throw refuse("its geotransform is rotated or sheared (terms " + number(t[2]) + " and " +
                 number(t[4]) + "); only rasters aligned with their axes are read");
  }
  // Columns are never reordered, so x must grow with the column. Rows may run either way, because
  // rows_flipped turns them round later.
  if (!(t[1] > 0.0)) {
    throw refuse("its columns run " + std::string(t[1] < 0.0 ? "east to west" : "nowhere") +
                 " (x spacing " + number(t[1]) + "); only west to east is read");
  }
  if (t[5] == 0.0) throw refuse("its y spacing is 0");

  g.geographic = false;
  // A file without a spatial reference is not refused: its axes are taken as plain x and y.
  if (OGRSpatialReferenceH srs = lib.GDALGetSpatialRef(ds); srs != nullptr) {
    g.geographic = lib.OSRIsGeographic(srs) != 0;
    if (g.geographic) {
      char* unit = nullptr;
      const double radians = lib.OSRGetAngularUnits(srs, &unit);
      constexpr double kDegree = 3.14159265358979323846 / 180.0;
      // The tolerance is relative and admits only rounding in the stored unit. Grads, at pi / 200
      // radians, are a tenth smaller than degrees and are refused.
      if (!(std::fabs(radians - kDegree) <= 1e-12 * kDegree)) {
        throw refuse("its geographic coordinates are in " +
                     std::string(unit != nullptr ? unit : "an unknown unit") +
                     ", not in degrees");
      }
    }
  }
  // GDAL gives every geotransform as pixel-is-area (corners of cells), whatever the file's
  // registration: the nodes are the centres either way, and only the grid's cover differs.
  const char* area = lib.GDALGetMetadataItem(ds, GDALMD_AREA_OR_POINT, nullptr);
  // A file that does not state its registration counts as pixel-registered; only an explicit
  // "Point" clears the flag.
  g.pixel_registered = area == nullptr || std::strcmp(area, GDALMD_AOP_POINT) != 0;
  g.rows_flipped = t[5] < 0.0;
  g.x.name = g.geographic ? "longitude" : "x";
  g.y.name = g.geographic ? "latitude" : "y";
  g.x.coord.resize(static_cast<std::size_t>(nx));
  g.y.coord.resize(static_cast<std::size_t>(ny));
  for (int i = 0; i < nx; ++i) {
    // Half a cell leads from the corner to the centre: an origin of 6 and a spacing of 0.5 put
    // column 0 at 6.25 and column 1 at 6.75.
    g.x.coord[static_cast<std::size_t>(i)] = t[0] + (i + 0.5) * t[1];
  }
  for (int j = 0; j < ny; ++j) {
    // Coordinates are stored in ascending y whatever the file's row order. With 3 rows from y = 40
    // and a spacing of -1, j = 0 takes file row 2 at 37.5 and j = 2 takes row 0 at 39.5.
    const int row = g.rows_flipped ? ny - 1 - j : j;
    g.y.coord[static_cast<std::size_t>(j)] = t[3] + (row + 0.5) * t[5];
  }
  // A valid geotransform can still give equal neighbours: around 1e17 doubles lie 16 apart, so a
  // spacing of 1 is lost in rounding. Very large terms can also overflow to infinity.
  for (const geotiff_axis* a : {&g.x, &g.y}) {
    for (std::size_t k = 0; k < a->coord.size(); ++k) {
      if (!std::isfinite(a->coord[k]) || (k > 0 && !(a->coord[k] > a->coord[k - 1]))) {
        throw refuse("its " + a->name + " coordinates are not increasing finite numbers near " +
                     number(a->coord[k]));
      }
    }
  }

  GDALRasterBandH band = lib.GDALGetRasterBand(ds, options.band);
  if (band == nullptr) throw refuse("band " + std::to_string(options.band) + " cannot be read");
  if (lib.GDALDataTypeIsComplex(lib.GDALGetRasterDataType(band)) != 0) {
    throw refuse("band " + std::to_string(options.band) + " holds complex numbers");
  }
  int has = 0;
  g.nodata = lib.GDALGetRasterNoDataValue(band, &has);
  g.has_nodata = has != 0;
  int has_scale = 0;
  int has_offset = 0;
  const double scale = lib.GDALGetRasterScale(band, &has_scale);
  const double offset = lib.GDALGetRasterOffset(band, &has_offset);
  // A scale of 1 with an offset of 0 counts as unscaled, so those values are passed on without any
  // arithmetic.
  const bool scaled = (has_scale != 0 && scale != 1.0) || (has_offset != 0 && offset != 0.0);
  if (scaled && (!std::isfinite(scale) || !std::isfinite(offset))) {
    throw refuse("the scale or offset of band " + std::to_string(options.band) +
                 " is not finite");
  }

  const std::uint64_t count = static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny);
  // The size is announced before the buffer is allocated and read, at 8 bytes a value whatever
  // type the file stores: 520 x 440 nodes make 1,830,400 bytes.
  context.values_known(count * sizeof(double));
  std::vector<double> raw(static_cast<std::size_t>(count));
  lib.CPLErrorReset();
  // The window and the buffer have the same dimensions, so nothing is resampled; GDAL converts the
  // stored type to double, and the two zeros ask for tightly packed rows.
  if (lib.GDALRasterIO(band, GF_Read, 0, 0, nx, ny, raw.data(), nx, ny, GDT_Float64, 0, 0) !=
      CE_None) {
    const std::string why = last_error(lib, alias, path);
    throw refuse("band " + std::to_string(options.band) + " cannot be read" +
                 (why.empty() ? std::string() : ": " + why));
  }

  // Holes and infinities, in the file's order, before any value is sent.
  const std::string lat_name = g.geographic ? "latitude " : "y ";
  const std::string lon_name = g.geographic ? ", longitude " : ", x ";
  for (std::size_t p = 0; p < raw.size(); ++p) {
    const double v = raw[p];
    // Nodata is compared with the stored value, before scaling. With nodata -9999 and a scale of
    // 0.1 the scaled value would be -999.9 and the hole would be missed.
    const bool hole = std::isnan(v) || (g.has_nodata && v == g.nodata);
    const double u = scaled ? v * scale + offset : v;
    // NaN and nodata both become NaN, so a reader of the values has a single mark to test for.
    if (hole && options.keep_holes) {
      raw[p] = std::nan("");
      continue;
    }
    // The scaled result is tested, so a product that overflows is refused too. keep_holes does not
    // excuse an infinity unless it is the nodata value itself.
    if (!hole && std::isfinite(u)) {
      raw[p] = u;
      continue;
    }
    const std::size_t row = p / static_cast<std::size_t>(nx);
    const std::size_t col = p % static_cast<std::size_t>(nx);
    // The message gives the row as the file counts it, while the y axis is ascending and needs its
    // own index. In a flipped 520 x 440 raster, p = 1300 is row 2, column 260, and its y is at j =
    // 437.
    const std::size_t j = g.rows_flipped ? static_cast<std::size_t>(ny) - 1 - row : row;
    const std::string what = std::isnan(v) ? "NaN"
                             : hole        ? "the nodata value " + number(v)
                                           : "not finite (" + number(u) + ")";
    throw refuse("node of band " + std::to_string(options.band) + " at row " +
                 std::to_string(row) + ", column " + std::to_string(col) + " (" + lat_name +
                 number(g.y.coord[j]) + lon_name + number(g.x.coord[col]) + ") is " + what +
                 "; every node needs a value");
  }

  detail::report_writer& out = context.report();
  // The order of these writes is the format, and read_geotiff_grid reads the fields back in the
  // same order: a change here needs the same change there.
  out.tag(kFrameGrid);
  const std::uint64_t flags = (g.geographic ? 1u : 0u) | (g.pixel_registered ? 2u : 0u) |
                              (g.rows_flipped ? 4u : 0u) | (g.has_nodata ? 8u : 0u);
  out.u64(flags);
  out.u64(static_cast<std::uint64_t>(g.bands));
  out.real(g.nodata);
  out.u64(static_cast<std::uint64_t>(nx));
  out.bytes(g.x.coord.data(), g.x.coord.size() * sizeof(double));
  out.u64(static_cast<std::uint64_t>(ny));
  out.bytes(g.y.coord.data(), g.y.coord.size() * sizeof(double));
  // Rows leave in the order of the y axis, lowest first, so a flipped raster is sent from its last
  // row to its first.
  for (int j = 0; j < ny; ++j) {
    const std::size_t row = static_cast<std::size_t>(g.rows_flipped ? ny - 1 - j : j);
    out.bytes(raw.data() + row * static_cast<std::size_t>(nx),
              static_cast<std::size_t>(nx) * sizeof(double));
  }
}

}  // namespace

bool geotiff_supported() noexcept { return true; }

// Loads the library in the calling process, not in a child. When loading fails, the reason is
// returned in place of a version, so a non-empty answer does not prove that GDAL is usable.
std::string geotiff_library_version() {
  const gdal_library lib;
  if (!lib.error().empty()) return lib.error();
  const char* v = lib.GDALVersionInfo("RELEASE_NAME");
  return v != nullptr ? v : "";
}

// The parent's side: it starts the child, then rebuilds the grid from the frame that read_in_child
// writes. Node (i, j) ends up at values[j * nx + i], with j counted from the lowest y. `values` is
// replaced only after the axes have been accepted, but a failure after that point leaves the
// caller's former block gone.
geotiff_grid read_geotiff_grid(const std::string& path, const geotiff_read_options& options,
                               spline::block& values) {
  // Refused before a child is started; the upper limit depends on the file and is checked in the
  // child.
  if (options.band < 1) throw grid_file_error(path + ": band " + std::to_string(options.band) +
                                              " does not exist; bands count from 1");
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw grid_file_error(path + ": cannot be read as GeoTIFF: not a regular file");
  }
  detail::child_reading reading(
      path, "the GDAL library", static_cast<std::uint64_t>(st.st_size),
      [&](detail::child_context& context) { read_in_child(path, options, context); });
  if (reading.next_frame() != kFrameGrid) throw reading.broken();
  detail::child_process& in = reading.frames();
  geotiff_grid g;
  g.band = options.band;
  std::uint64_t flags = 0;
  std::uint64_t bands = 0;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  const auto axis = [&](std::uint64_t& n, geotiff_axis& a) {
    // The count is checked before the resize, so a damaged frame can ask for no more than 2^20
    // doubles, or 8 MiB, per axis.
    if (!in.u64(n) || n < 1 || n > static_cast<std::uint64_t>(max_nodes_per_axis)) return false;
    a.coord.resize(static_cast<std::size_t>(n));
    return in.bytes(a.coord.data(), a.coord.size() * sizeof(double));
  };
  // The operands run left to right and so consume the fields in the order they were written,
  // stopping at the first that fails. Four flag bits allow at most 15, and the limit on bands lets
  // the later cast to int keep its value.
  if (!in.u64(flags) || flags > 15 || !in.u64(bands) || bands < 1 || bands > (1u << 31) - 1 ||
      !in.bytes(&g.nodata, sizeof g.nodata) || !axis(nx, g.x) || !axis(ny, g.y)) {
    throw reading.broken();
  }
  g.geographic = (flags & 1u) != 0;
  g.pixel_registered = (flags & 2u) != 0;
  g.rows_flipped = (flags & 4u) != 0;
  g.has_nodata = (flags & 8u) != 0;
  g.bands = static_cast<int>(bands);
  // The names are not sent but derived again from the flag, so this rule must match the one in
  // read_in_child.
  g.x.name = g.geographic ? "longitude" : "x";
  g.y.name = g.geographic ? "latitude" : "y";
  values = spline::block(static_cast<std::size_t>(nx * ny));
  if (!in.bytes(values.data(), values.size() * sizeof(double))) throw reading.broken();
  // The grid is handed back only after finish() has returned, even though all the values have
  // arrived by then.
  reading.finish();
  return g;
}

#else

bool geotiff_supported() noexcept { return false; }

std::string geotiff_library_version() { return {}; }

geotiff_grid read_geotiff_grid(const std::string& path, const geotiff_read_options&,
                               spline::block&) {
  // The message calls the file a GeoTIFF without looking at it, so the caller is expected to have
  // asked is_geotiff_file first.
  throw grid_file_error(path +
                        ": is a GeoTIFF file, but this build of grideval reads no GeoTIFF grids");
}

#endif

}  // namespace gridspline::grid
