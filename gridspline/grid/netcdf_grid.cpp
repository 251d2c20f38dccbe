// Reading a grid from a netCDF file.
#include <gridspline/grid/netcdf_grid.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#if GRID_HAVE_NETCDF
#include <dlfcn.h>
#include <netcdf.h>
#endif

namespace gridspline::grid {

bool is_netcdf_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  unsigned char head[4] = {};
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
  if (got < sizeof head) return false;
  if (std::memcmp(head, "CDF", 3) == 0) return head[3] == 1 || head[3] == 2 || head[3] == 5;
  return std::memcmp(head, "\x89HDF", 4) == 0;
}

double netcdf_axis::step() const {
  const std::size_t n = coord.size();
  if (n < 2) return 0.0;
  return (coord[n - 1] - coord[0]) / static_cast<double>(n - 1);
}

double allowed_deviation(const netcdf_axis& axis, double step) {
  return kSpacingTolerance * std::fabs(step) + axis.slack;
}

std::size_t first_misplaced(const netcdf_axis& axis, double origin, double step) {
  const double allowed = allowed_deviation(axis, step);
  for (std::size_t k = 0; k < axis.coord.size(); ++k) {
    const double at = origin + static_cast<double>(k) * step;
    if (!(std::fabs(axis.coord[k] - at) <= allowed)) return k;
  }
  return axis.coord.size();
}

#if GRID_HAVE_NETCDF

namespace {

// The shortest decimal that reads back to `x`, for messages.
std::string number(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// The netCDF library is loaded when a netCDF grid is met, not linked: its dependencies (HDF5,
// curl, TLS, XML...) are some fifty shared objects, whose loading would otherwise lengthen
// every start-up of the program, netCDF or not. Each reading opens its own handle; the
// library stays mapped once loaded (RTLD_NODELETE), so later readings cost a lookup.
#define GRID_NETCDF_FUNCTIONS(X)                                                                \
  X(nc_open) X(nc_close) X(nc_strerror) X(nc_inq_libvers) X(nc_inq_nvars) X(nc_inq_varname)  \
  X(nc_inq_varid) X(nc_inq_varndims) X(nc_inq_vardimid) X(nc_inq_vartype) X(nc_inq_dimname)  \
  X(nc_inq_dimlen) X(nc_inq_att) X(nc_get_att_text) X(nc_get_att_string) X(nc_free_string)   \
  X(nc_get_att_double) X(nc_get_var_double)

class netcdf_library {
 public:
  netcdf_library() {
    handle_ = ::dlopen(GRID_NETCDF_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = std::string("the netCDF library ") + GRID_NETCDF_SONAME + " cannot be loaded" +
               (why != nullptr ? std::string(": ") + why : std::string());
      return;
    }
#define GRID_NETCDF_BIND(name)                                                \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(handle_, #name));        \
  if (name == nullptr) error_ = std::string("the netCDF library lacks ") + #name;
    GRID_NETCDF_FUNCTIONS(GRID_NETCDF_BIND)
#undef GRID_NETCDF_BIND
  }
  netcdf_library(const netcdf_library&) = delete;
  netcdf_library& operator=(const netcdf_library&) = delete;
  ~netcdf_library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // Empty when every function was found.
  const std::string& error() const { return error_; }

#define GRID_NETCDF_MEMBER(name) decltype(&::name) name = nullptr;
  GRID_NETCDF_FUNCTIONS(GRID_NETCDF_MEMBER)
#undef GRID_NETCDF_MEMBER

 private:
  void* handle_ = nullptr;
  std::string error_;
};

enum class role { unknown, latitude, longitude };

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Everything about one open file; closes it on destruction.
class reader {
 public:
  reader(const netcdf_library& lib, std::string path, int ncid)
      : lib_(lib), path_(std::move(path)), ncid_(ncid) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  ~reader() { lib_.nc_close(ncid_); }

  [[noreturn]] void refuse(const std::string& why) const {
    throw grid_file_error(path_ + ": " + why);
  }
  void check(int status, const std::string& doing) const {
    if (status != NC_NOERR) refuse(doing + ": " + lib_.nc_strerror(status));
  }

  std::string var_name(int varid) const {
    char name[NC_MAX_NAME + 1] = {};
    check(lib_.nc_inq_varname(ncid_, varid, name), "reading a variable name");
    return name;
  }
  std::string dim_name(int dimid) const {
    char name[NC_MAX_NAME + 1] = {};
    check(lib_.nc_inq_dimname(ncid_, dimid, name), "reading a dimension name");
    return name;
  }
  std::size_t dim_length(int dimid) const {
    std::size_t n = 0;
    check(lib_.nc_inq_dimlen(ncid_, dimid, &n), "reading a dimension length");
    return n;
  }
  std::vector<int> dims_of(int varid) const {
    int ndims = 0;
    check(lib_.nc_inq_varndims(ncid_, varid, &ndims), "reading a variable");
    std::vector<int> dims(static_cast<std::size_t>(ndims));
    if (ndims > 0) check(lib_.nc_inq_vardimid(ncid_, varid, dims.data()), "reading a variable");
    return dims;
  }
  nc_type type_of(int varid) const {
    nc_type t = NC_NAT;
    check(lib_.nc_inq_vartype(ncid_, varid, &t), "reading a variable type");
    return t;
  }
  static bool numeric(nc_type t) {
    switch (t) {
      case NC_BYTE: case NC_UBYTE: case NC_SHORT: case NC_USHORT: case NC_INT: case NC_UINT:
      case NC_INT64: case NC_UINT64: case NC_FLOAT: case NC_DOUBLE:
        return true;
      default:
        return false;
    }
  }

  // The coordinate variable of a dimension: a 1-D numeric variable of the dimension's name.
  int coordinate_of(int dimid) const {
    int varid = -1;
    if (lib_.nc_inq_varid(ncid_, dim_name(dimid).c_str(), &varid) != NC_NOERR) return -1;
    const std::vector<int> dims = dims_of(varid);
    if (dims.size() != 1 || dims[0] != dimid || !numeric(type_of(varid))) return -1;
    return varid;
  }

  // A text attribute (char or string), "" when absent or of another type.
  std::string text_attribute(int varid, const char* name) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    if (lib_.nc_inq_att(ncid_, varid, name, &t, &len) != NC_NOERR) return {};
    if (t == NC_CHAR) {
      std::string s(len, '\0');
      if (len > 0) check(lib_.nc_get_att_text(ncid_, varid, name, s.data()), "reading an attribute");
      while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
      return s;
    }
    if (t == NC_STRING && len == 1) {
      char* value = nullptr;
      check(lib_.nc_get_att_string(ncid_, varid, name, &value), "reading an attribute");
      std::string s = value != nullptr ? value : "";
      lib_.nc_free_string(1, &value);
      return s;
    }
    return {};
  }

  // A numeric attribute as doubles, empty when absent or not numeric.
  std::vector<double> number_attribute(int varid, const char* name) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    if (lib_.nc_inq_att(ncid_, varid, name, &t, &len) != NC_NOERR || !numeric(t) || len == 0) {
      return {};
    }
    std::vector<double> v(len);
    check(lib_.nc_get_att_double(ncid_, varid, name, v.data()), std::string("reading ") + name);
    return v;
  }

  role role_of(int dimid, int coord_var) const {
    const std::string units = lower(text_attribute(coord_var, "units"));
    for (const char* u : {"degrees_north", "degree_north", "degrees_n", "degree_n", "degreesn",
                          "degreen"}) {
      if (units == u) return role::latitude;
    }
    for (const char* u : {"degrees_east", "degree_east", "degrees_e", "degree_e", "degreese",
                          "degreee"}) {
      if (units == u) return role::longitude;
    }
    const std::string standard = lower(text_attribute(coord_var, "standard_name"));
    if (standard == "latitude") return role::latitude;
    if (standard == "longitude") return role::longitude;
    const std::string axis = lower(text_attribute(coord_var, "axis"));
    if (axis == "y") return role::latitude;
    if (axis == "x") return role::longitude;
    const std::string name = lower(dim_name(dimid));
    if (name == "lat" || name == "latitude" || name == "y") return role::latitude;
    if (name == "lon" || name == "longitude" || name == "x") return role::longitude;
    return role::unknown;
  }

  // Whether a longitude coordinate is an angle on the globe (see netcdf_grid::lon_geographic).
  bool geographic_longitude(int dimid, int coord_var) const {
    const std::string units = lower(text_attribute(coord_var, "units"));
    for (const char* u : {"degrees_east", "degree_east", "degrees_e", "degree_e", "degreese",
                          "degreee"}) {
      if (units == u) return true;
    }
    if (!units.empty() && units != "degrees" && units != "degree") return false;
    if (lower(text_attribute(coord_var, "standard_name")) == "longitude") return true;
    for (const std::string& name : {lower(dim_name(dimid)), lower(var_name(coord_var))}) {
      if (name == "lon" || name == "longitude") return true;
    }
    return false;
  }

  // A 2-D numeric variable whose dimensions both have coordinate variables.
  bool is_candidate(int varid) const {
    const std::vector<int> dims = dims_of(varid);
    return dims.size() == 2 && dims[0] != dims[1] && numeric(type_of(varid)) &&
           coordinate_of(dims[0]) >= 0 && coordinate_of(dims[1]) >= 0;
  }

  int choose_variable(std::string_view wanted) const {
    int nvars = 0;
    check(lib_.nc_inq_nvars(ncid_, &nvars), "listing the variables");
    std::vector<int> candidates;
    std::string names;
    for (int v = 0; v < nvars; ++v) {
      if (!is_candidate(v)) continue;
      candidates.push_back(v);
      names += (names.empty() ? "" : ", ") + var_name(v);
    }
    if (!wanted.empty()) {
      int varid = -1;
      if (lib_.nc_inq_varid(ncid_, std::string(wanted).c_str(), &varid) != NC_NOERR) {
        refuse("has no variable '" + std::string(wanted) + "'" +
               (names.empty() ? "" : " (2-D variables: " + names + ")"));
      }
      if (!is_candidate(varid)) {
        const std::size_t n = dims_of(varid).size();
        refuse("variable '" + std::string(wanted) +
               "' is not a 2-D numeric variable on two coordinate variables (it has " +
               std::to_string(n) + (n == 1 ? " dimension)" : " dimensions)"));
      }
      return varid;
    }
    if (candidates.empty()) {
      refuse("holds no 2-D numeric variable on latitude and longitude coordinate variables");
    }
    if (candidates.size() > 1) refuse("holds several 2-D variables (" + names + "); pick one "
                                      "with --var");
    return candidates[0];
  }

  netcdf_axis axis(int dimid, const char* what) const {
    const int varid = coordinate_of(dimid);
    netcdf_axis a;
    a.name = var_name(varid);
    a.coord.resize(dim_length(dimid));
    if (a.coord.empty()) refuse(std::string(what) + " '" + a.name + "' has no nodes");
    check(lib_.nc_get_var_double(ncid_, varid, a.coord.data()), "reading " + a.name);
    for (std::size_t k = 0; k < a.coord.size(); ++k) {
      if (!std::isfinite(a.coord[k])) {
        refuse(std::string(what) + " " + a.name + "[" + std::to_string(k) + "] is " +
               number(a.coord[k]));
      }
    }
    const nc_type t = type_of(varid);
    const double eps = t == NC_FLOAT ? FLT_EPSILON : t == NC_DOUBLE ? DBL_EPSILON : 0.0;
    a.slack = 2.0 * eps * std::max(std::fabs(a.coord.front()), std::fabs(a.coord.back()));
    return a;
  }

  // Strictly monotonic and regular: every coordinate near the line through the end ones.
  void check_regular(const netcdf_axis& a, const char* what) const {
    const double step = a.step();
    if (a.coord.size() > 1 && !(step != 0.0)) {
      refuse(std::string(what) + " '" + a.name + "' starts and ends at " +
             number(a.coord.front()));
    }
    const std::size_t k = first_misplaced(a, a.coord.front(), step);
    if (k < a.coord.size()) {
      refuse(std::string(what) + " '" + a.name + "' is not regularly spaced: " + a.name + "[" +
             std::to_string(k) + "] = " + number(a.coord[k]) + ", a spacing of " +
             number(step) + " puts it at " +
             number(a.coord.front() + static_cast<double>(k) * step));
    }
  }

  netcdf_grid read(std::string_view wanted) const {
    netcdf_grid g;
    const int varid = choose_variable(wanted);
    g.variable = var_name(varid);
    const std::vector<int> dims = dims_of(varid);
    role r0 = role_of(dims[0], coordinate_of(dims[0]));
    role r1 = role_of(dims[1], coordinate_of(dims[1]));
    if (r0 == role::unknown && r1 == role::unknown) {
      r0 = role::latitude;
      r1 = role::longitude;
    } else if (r0 == role::unknown) {
      r0 = r1 == role::latitude ? role::longitude : role::latitude;
    } else if (r1 == role::unknown) {
      r1 = r0 == role::latitude ? role::longitude : role::latitude;
    }
    if (r0 == r1) {
      refuse("both dimensions of '" + g.variable + "' are " +
             (r0 == role::latitude ? "latitude" : "longitude"));
    }
    const bool lon_first = r0 == role::longitude;
    const int lat_dim = lon_first ? dims[1] : dims[0];
    const int lon_dim = lon_first ? dims[0] : dims[1];
    g.lat = axis(lat_dim, "latitude");
    g.lon = axis(lon_dim, "longitude");
    check_regular(g.lat, "latitude");
    check_regular(g.lon, "longitude");
    if (g.lon.step() < 0.0) {
      refuse("longitude '" + g.lon.name + "' decreases; grideval needs it west to east");
    }
    if (g.lat.step() < 0.0) {
      std::reverse(g.lat.coord.begin(), g.lat.coord.end());
      g.lat_flipped = true;
    }
    g.lon_geographic = geographic_longitude(lon_dim, coordinate_of(lon_dim));
    read_values(varid, lon_first, g);
    return g;
  }

  void read_values(int varid, bool lon_first, netcdf_grid& g) const {
    const std::size_t nx = g.lon.coord.size();
    const std::size_t ny = g.lat.coord.size();
    std::vector<double> raw(nx * ny);
    check(lib_.nc_get_var_double(ncid_, varid, raw.data()), "reading '" + g.variable + "'");

    const std::vector<double> scale = number_attribute(varid, "scale_factor");
    const std::vector<double> offset = number_attribute(varid, "add_offset");
    const double a = scale.empty() ? 1.0 : scale[0];
    const double b = offset.empty() ? 0.0 : offset[0];
    const bool packed = !scale.empty() || !offset.empty();

    // Fill and missing values compare with the stored (packed) numbers, as written.
    const std::vector<double> fill = number_attribute(varid, "_FillValue");
    const std::vector<double> missing = number_attribute(varid, "missing_value");
    const double default_value = fill.empty() ? default_fill(type_of(varid)) : std::nan("");
    const auto why_refused = [&](double v, double u) -> std::string {
      if (std::isnan(v)) return "NaN";
      if (!fill.empty() && v == fill[0]) return "the _FillValue " + number(v);
      if (std::find(missing.begin(), missing.end(), v) != missing.end()) {
        return "the missing_value " + number(v);
      }
      if (v == default_value) return "the default fill value " + number(v);
      if (!std::isfinite(u)) return "not finite (" + number(u) + ")";
      return {};
    };

    g.values.resize(nx * ny);
    const std::size_t inner = lon_first ? ny : nx;
    for (std::size_t p = 0; p < raw.size(); ++p) {
      const std::size_t outer_k = p / inner;
      const std::size_t inner_k = p % inner;
      const std::size_t i = lon_first ? outer_k : inner_k;   // longitude index, as in the file
      const std::size_t jf = lon_first ? inner_k : outer_k;  // latitude index, as in the file
      const std::size_t j = g.lat_flipped ? ny - 1 - jf : jf;
      const double v = raw[p];
      const double u = packed ? v * a + b : v;
      const std::string why = why_refused(v, u);
      if (!why.empty()) {
        refuse("node " + g.variable + "[" + std::to_string(outer_k) + "][" +
               std::to_string(inner_k) + "] at latitude " + number(g.lat.coord[j]) +
               ", longitude " + number(g.lon.coord[i]) + " is " + why +
               "; every node needs a value");
      }
      g.values[j * nx + i] = u;
    }
  }

  // The library's default fill value of a type; NaN where none is assumed (bytes).
  static double default_fill(nc_type t) {
    switch (t) {
      case NC_SHORT: return NC_FILL_SHORT;
      case NC_USHORT: return NC_FILL_USHORT;
      case NC_INT: return NC_FILL_INT;
      case NC_UINT: return NC_FILL_UINT;
      case NC_INT64: return static_cast<double>(NC_FILL_INT64);
      case NC_UINT64: return static_cast<double>(NC_FILL_UINT64);
      case NC_FLOAT: return static_cast<double>(NC_FILL_FLOAT);
      case NC_DOUBLE: return NC_FILL_DOUBLE;
      default: return std::nan("");
    }
  }

 private:
  const netcdf_library& lib_;
  std::string path_;
  int ncid_;
};

}  // namespace

bool netcdf_supported() noexcept { return true; }

std::string netcdf_library_version() {
  const netcdf_library lib;
  if (!lib.error().empty()) return lib.error();
  std::string v = lib.nc_inq_libvers();
  // "4.9.0 of Jul  1 2022 ..." : the number is enough.
  const std::size_t blank = v.find(' ');
  return blank == std::string::npos ? v : v.substr(0, blank);
}

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable) {
  const netcdf_library lib;
  if (!lib.error().empty()) {
    throw grid_file_error(path + ": is a netCDF file, but " + lib.error());
  }
  int ncid = -1;
  const int status = lib.nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (status != NC_NOERR) {
    throw grid_file_error(path + ": cannot be read as netCDF: " + lib.nc_strerror(status));
  }
  const reader r(lib, path, ncid);
  return r.read(variable);
}

#else

bool netcdf_supported() noexcept { return false; }

std::string netcdf_library_version() { return {}; }

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view) {
  throw grid_file_error(path +
                        ": is a netCDF file, but this build of grideval reads no netCDF grids");
}

#endif

}  // namespace gridspline::grid
