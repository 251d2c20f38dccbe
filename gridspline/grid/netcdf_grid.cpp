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

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/detail/netcdf_classic.h>

#if GRID_HAVE_NETCDF
#include <dlfcn.h>
#include <netcdf.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <new>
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
      const std::string text = why != nullptr ? why : "";
      out_of_memory_ = is_memory_failure(text);
      error_ = std::string("the netCDF library ") + GRID_NETCDF_SONAME + " cannot be loaded" +
               (text.empty() ? std::string() : ": " + text);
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
  // The loader ran out of address space mapping the library or one of its dependencies.
  bool out_of_memory() const { return out_of_memory_; }

#define GRID_NETCDF_MEMBER(name) decltype(&::name) name = nullptr;
  GRID_NETCDF_FUNCTIONS(GRID_NETCDF_MEMBER)
#undef GRID_NETCDF_MEMBER

 private:
  // The dynamic loader's words when a mapping or an allocation is refused (errno is not kept).
  static bool is_memory_failure(const std::string& why) {
    // A full static TLS block is the loader's own limit, not memory running out.
    if (why.find("static TLS") != std::string::npos) return false;
    for (const char* phrase : {"failed to map segment", "cannot map zero-fill pages",
                               "Cannot allocate memory", "cannot allocate memory",
                               "out of memory"}) {
      if (why.find(phrase) != std::string::npos) return true;
    }
    return false;
  }

  void* handle_ = nullptr;
  std::string error_;
  bool out_of_memory_ = false;
};

enum class role { unknown, latitude, longitude };

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Text attributes this reader looks at (units, names, _Unsigned) are short; anything longer
// is a damaged header, not a reason to allocate.
constexpr std::size_t kMaxTextAttribute = 1 << 16;
constexpr std::size_t kMaxNumberAttribute = 1 << 16;

// How a variable's stored numbers become values: _Unsigned first, then scale_factor and
// add_offset, the order of the CF conventions.
struct packing {
  bool as_unsigned = false;
  double wrap = 0.0;  // 2^bits of the stored type, added to a negative number read unsigned
  bool scaled = false;
  double scale = 1.0;
  double offset = 0.0;
  nc_type scale_type = NC_NAT;  // the type the unpacked values are given in

  double apply(double stored) const {
    double v = stored;
    if (as_unsigned && v < 0.0) v += wrap;
    return scaled ? v * scale + offset : v;
  }
};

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
    if (status == NC_ENOMEM) throw std::bad_alloc();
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
    if (ndims < 0 || ndims > NC_MAX_VAR_DIMS) {
      refuse("variable " + std::to_string(varid) + " declares " + std::to_string(ndims) +
             " dimensions; the file is damaged");
    }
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

  // Whether the attribute exists, with its type and length.
  bool inquire(int varid, const char* name, nc_type& t, std::size_t& len) const {
    t = NC_NAT;
    len = 0;
    const int status = lib_.nc_inq_att(ncid_, varid, name, &t, &len);
    if (status == NC_ENOTATT) return false;
    check(status, std::string("reading the attribute ") + name);
    return true;
  }

  // A text attribute (char or string), "" when absent or of another type.
  std::string text_attribute(int varid, const char* name) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    if (!inquire(varid, name, t, len)) return {};
    if ((t == NC_CHAR || t == NC_STRING) && len > kMaxTextAttribute) {
      refuse("the attribute " + std::string(name) + " of '" + var_name(varid) + "' declares " +
             std::to_string(len) + " characters; the file is damaged");
    }
    if (t == NC_CHAR) {
      std::string s(len, '\0');
      if (len > 0) {
        check(lib_.nc_get_att_text(ncid_, varid, name, s.data()), "reading an attribute");
      }
      while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
      return s;
    }
    if (t == NC_STRING && len == 1) {
      char* value = nullptr;
      check(lib_.nc_get_att_string(ncid_, varid, name, &value), "reading an attribute");
      std::string s = value != nullptr ? value : "";
      if (s.size() > kMaxTextAttribute) s.clear();
      lib_.nc_free_string(1, &value);
      return s;
    }
    return {};
  }

  // A numeric attribute as doubles, empty when absent. Text where a number belongs is refused:
  // ignoring it would read packed or missing values as values.
  std::vector<double> number_attribute(int varid, const char* name, nc_type* type = nullptr) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    if (!inquire(varid, name, t, len)) return {};
    if (!numeric(t)) {
      refuse("the " + std::string(name) + " of '" + var_name(varid) + "' is " +
             (t == NC_CHAR || t == NC_STRING ? "text" : "not a number") +
             "; it must be a number");
    }
    if (len == 0) return {};
    if (len > kMaxNumberAttribute) {
      refuse("the " + std::string(name) + " of '" + var_name(varid) + "' declares " +
             std::to_string(len) + " values; the file is damaged");
    }
    std::vector<double> v(len);
    check(lib_.nc_get_att_double(ncid_, varid, name, v.data()), std::string("reading ") + name);
    if (type != nullptr) *type = t;
    return v;
  }

  packing packing_of(int varid) const {
    packing p;
    const nc_type t = type_of(varid);
    nc_type at = NC_NAT;
    std::size_t len = 0;
    if (inquire(varid, "_Unsigned", at, len)) {
      const std::string flag = lower(text_attribute(varid, "_Unsigned"));
      if ((at != NC_CHAR && at != NC_STRING) || (flag != "true" && flag != "false")) {
        refuse("the _Unsigned of '" + var_name(varid) + "' is neither \"true\" nor \"false\"");
      }
      // Only the signed integer types have an unsigned reading; the others keep their values.
      const double wrap = t == NC_BYTE ? 0x1p8 : t == NC_SHORT ? 0x1p16 : t == NC_INT ? 0x1p32
                          : t == NC_INT64 ? 0x1p64 : 0.0;
      p.as_unsigned = flag == "true" && wrap != 0.0;
      p.wrap = wrap;
    }
    for (const char* name : {"scale_factor", "add_offset"}) {
      nc_type type = NC_NAT;
      const std::vector<double> v = number_attribute(varid, name, &type);
      if (v.empty()) continue;
      if (v.size() != 1) {
        refuse("the " + std::string(name) + " of '" + var_name(varid) + "' holds " +
               std::to_string(v.size()) + " numbers; it must hold one");
      }
      p.scaled = true;
      (name[0] == 's' ? p.scale : p.offset) = v[0];
      if (p.scale_type == NC_NAT || type == NC_DOUBLE) p.scale_type = type;
    }
    return p;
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

  // The node count of an axis, checked against the per-axis limit before anything is sized by
  // it: a small file may declare any length.
  std::size_t axis_length(int dimid, const char* what) const {
    const std::size_t n = dim_length(dimid);
    if (n > static_cast<std::size_t>(max_nodes_per_axis)) {
      refuse(std::string(what) + " '" + dim_name(dimid) + "' has " + std::to_string(n) +
             " nodes; grideval takes at most " + std::to_string(max_nodes_per_axis) +
             " per axis");
    }
    if (n == 0) refuse(std::string(what) + " '" + dim_name(dimid) + "' has no nodes");
    return n;
  }

  netcdf_axis axis(int dimid, std::size_t n, const char* what) const {
    const int varid = coordinate_of(dimid);
    netcdf_axis a;
    a.name = var_name(varid);
    const packing p = packing_of(varid);
    a.coord.resize(n);
    check(lib_.nc_get_var_double(ncid_, varid, a.coord.data()), "reading " + a.name);
    for (double& c : a.coord) c = p.apply(c);
    for (std::size_t k = 0; k < a.coord.size(); ++k) {
      if (!std::isfinite(a.coord[k])) {
        refuse(std::string(what) + " " + a.name + "[" + std::to_string(k) + "] is " +
               number(a.coord[k]));
      }
    }
    // Packed coordinates are exact only to half the packing step, and carry the rounding of
    // the type the scale is given in; plain ones the rounding of their own type.
    const nc_type t = p.scaled ? p.scale_type : type_of(varid);
    const double eps = t == NC_FLOAT ? FLT_EPSILON : t == NC_DOUBLE ? DBL_EPSILON : 0.0;
    const double extent = std::max(std::fabs(a.coord.front()), std::fabs(a.coord.back()));
    a.slack = 2.0 * (p.scaled ? std::max(eps, DBL_EPSILON) : eps) * extent;
    if (p.scaled && !is_float(type_of(varid))) a.slack += 0.5 * std::fabs(p.scale);
    return a;
  }
  static bool is_float(nc_type t) { return t == NC_FLOAT || t == NC_DOUBLE; }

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

  // The grid but its values, which `send_values` delivers. `sizes_known` is told the bytes the
  // values take before anything that size is allocated.
  template <class SizesKnown>
  netcdf_grid read_geometry(std::string_view wanted, SizesKnown&& sizes_known) {
    netcdf_grid g;
    varid_ = choose_variable(wanted);
    g.variable = var_name(varid_);
    const std::vector<int> dims = dims_of(varid_);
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
    lon_first_ = r0 == role::longitude;
    const int lat_dim = lon_first_ ? dims[1] : dims[0];
    const int lon_dim = lon_first_ ? dims[0] : dims[1];
    const std::size_t ny = axis_length(lat_dim, "latitude");
    const std::size_t nx = axis_length(lon_dim, "longitude");
    sizes_known(nx * ny * sizeof(double));
    g.lat = axis(lat_dim, ny, "latitude");
    g.lon = axis(lon_dim, nx, "longitude");
    check_regular(g.lat, "latitude");
    check_regular(g.lon, "longitude");
    if (g.lon.step() < 0.0) {
      refuse("longitude '" + g.lon.name + "' decreases; grideval needs it west to east");
    }
    if (g.lat.step() < 0.0) {
      std::reverse(g.lat.coord.begin(), g.lat.coord.end());
      g.lat_flipped = true;
    }
    read_stored(g);
    return g;
  }

  // Reads the variable as stored and refuses a node without a value, in the file's order.
  void read_stored(const netcdf_grid& g) {
    const std::size_t nx = g.lon.coord.size();
    const std::size_t ny = g.lat.coord.size();
    raw_.assign(nx * ny, 0.0);
    check(lib_.nc_get_var_double(ncid_, varid_, raw_.data()), "reading '" + g.variable + "'");
    packing_ = packing_of(varid_);

    // Fill and missing values compare with the stored (packed) numbers, as written.
    const std::vector<double> fill = number_attribute(varid_, "_FillValue");
    const std::vector<double> missing = number_attribute(varid_, "missing_value");
    const double default_value = fill.empty() ? default_fill(type_of(varid_)) : std::nan("");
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
    const std::size_t inner = lon_first_ ? ny : nx;
    for (std::size_t p = 0; p < raw_.size(); ++p) {
      const double v = raw_[p];
      const std::string why = why_refused(v, packing_.apply(v));
      if (why.empty()) continue;
      const std::size_t outer_k = p / inner;
      const std::size_t inner_k = p % inner;
      const std::size_t i = lon_first_ ? outer_k : inner_k;   // longitude index, as in the file
      const std::size_t jf = lon_first_ ? inner_k : outer_k;  // latitude index, as in the file
      const std::size_t j = g.lat_flipped ? ny - 1 - jf : jf;
      refuse("node " + g.variable + "[" + std::to_string(outer_k) + "][" +
             std::to_string(inner_k) + "] at latitude " + number(g.lat.coord[j]) +
             ", longitude " + number(g.lon.coord[i]) + " is " + why +
             "; every node needs a value");
    }
  }

  // The unpacked values row by row, south to north, west to east, through `row` (nx values),
  // so that no second copy of the grid is made.
  template <class Sink>
  void send_values(const netcdf_grid& g, std::vector<double>& row, Sink&& sink) const {
    const std::size_t nx = g.lon.coord.size();
    const std::size_t ny = g.lat.coord.size();
    for (std::size_t j = 0; j < ny; ++j) {
      const std::size_t jf = g.lat_flipped ? ny - 1 - j : j;
      for (std::size_t i = 0; i < nx; ++i) {
        row[i] = packing_.apply(raw_[lon_first_ ? i * ny + jf : jf * nx + i]);
      }
      sink(row.data(), nx);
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
  int varid_ = -1;
  bool lon_first_ = false;
  packing packing_;
  std::vector<double> raw_;  // the variable as stored, in the file's order
};

// ---------------------------------------------------------------------------------------------
// The reading process.
//
// The netCDF and HDF5 libraries trust a file's header: a damaged file can make them crash,
// loop or allocate without bound. So the library reads in a child process under limits of
// processor time and address space, and sends the grid back through a pipe; the parent turns
// the child's death, its time running out or a broken report into a refusal of the file. A
// refusal inside the child (a grid_file_error) travels back as its message.

constexpr unsigned char kFrameBudget = 'B';   // u64: the child's processor-time budget, seconds
constexpr unsigned char kFrameRefused = 'E';  // string: the refusal's message
constexpr unsigned char kFrameMemory = 'M';   // u8: 1 when our own cap, not the user's, held
constexpr unsigned char kFrameGrid = 'G';     // the grid, then its values

// Processor time for opening and inquiring (seconds, plus one per 32 MiB of file), and for the
// values (plus one per 16 MiB of them): generous for any sound file, short for a loop.
constexpr std::uint64_t kOpenSeconds = 4;
constexpr std::uint64_t kValueSeconds = 4;
// Address space beyond what the process maps at the fork: for opening, and on top of twice the
// values' bytes for reading them.
constexpr std::uint64_t kOpenHeadroom = std::uint64_t{1} << 30;
// Address space that must be free at the start, or the user's own limit leaves the library too
// little to work in (that is memory running out, not a damaged file).
constexpr std::size_t kStartProbe = std::size_t{32} << 20;
// Strings in the report (variable and axis names, messages) are far shorter.
constexpr std::uint64_t kMaxReportString = std::uint64_t{1} << 20;

std::uint64_t open_budget(std::uint64_t file_size) { return kOpenSeconds + (file_size >> 25); }
std::uint64_t value_budget(std::uint64_t value_bytes) {
  return kValueSeconds + (value_bytes >> 24);
}
// The parent waits this long in real time for a child of `cpu` seconds of processor time.
std::chrono::seconds wall_budget(std::uint64_t cpu) {
  return std::chrono::seconds(30 + 4 * std::min<std::uint64_t>(cpu, std::uint64_t{1} << 40));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// In a sanitizer build the child's standard error goes to a memory file the parent reads when
// the child ends without a report. The sanitizers see into the libraries too (HDF5's own
// faults are caught at its calls of memcpy); a report whose first frame outside the sanitizer
// run-time lies in a shared object is the library's, a crash of the reading like any other.
// One in this program's own code (or any UBSan report: only this code is instrumented) is a
// fault to fix: it is printed and the program aborts.
class sanitizer_log {
 public:
  sanitizer_log() {
    if (kSanitized) fd_ = ::memfd_create("netcdf-reader-log", MFD_CLOEXEC);
  }
  sanitizer_log(const sanitizer_log&) = delete;
  sanitizer_log& operator=(const sanitizer_log&) = delete;
  ~sanitizer_log() {
    if (fd_ >= 0) ::close(fd_);
  }
  // In the child: standard error into the log (else /dev/null, as `null` is).
  void attach(int null) const {
    if (fd_ >= 0) {
      ::dup2(fd_, 2);
    } else if (null >= 0) {
      ::dup2(null, 2);
    }
  }
  // In the parent, after the child ended without its report.
  void judge() const {
    if (fd_ < 0) return;
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (text.empty() || !ours(text)) return;
    (void)!::write(2, text.data(), text.size());
    std::abort();
  }

 private:
  static bool ours(const std::string& text) {
    if (text.find("runtime error:") != std::string::npos) return true;
    std::size_t at = 0;
    while ((at = text.find("    #", at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      const std::string frame = text.substr(at, end == std::string::npos ? end : end - at);
      at = end == std::string::npos ? text.size() : end;
      if (frame.find("sanitizer") != std::string::npos ||
          frame.find("__interceptor_") != std::string::npos) {
        continue;
      }
      return frame.find(".so") == std::string::npos;
    }
    return false;
  }
  int fd_ = -1;
};

// The child's end of the pipe. A failed write means the parent is gone: the child leaves.
class report_writer {
 public:
  explicit report_writer(int fd) : fd_(fd) {}
  void bytes(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(kChildLostParent);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void tag(unsigned char t) { bytes(&t, 1); }
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void real(double v) { bytes(&v, sizeof v); }
  // Nothing here allocates: a frame, once begun, is always finished.
  void text(std::string_view s) {
    const std::size_t n = std::min<std::size_t>(s.size(), kMaxReportString);
    u64(n);
    bytes(s.data(), n);
  }
  // The three pieces as one string.
  void text(std::string_view a, std::string_view b, std::string_view c) {
    const std::size_t total = a.size() + b.size() + c.size();
    if (total > kMaxReportString) return text(a);
    u64(total);
    bytes(a.data(), a.size());
    bytes(b.data(), b.size());
    bytes(c.data(), c.size());
  }
  void axis(const netcdf_axis& a) {
    text(a.name);
    u64(a.coord.size());
    bytes(a.coord.data(), a.coord.size() * sizeof(double));
    real(a.slack);
  }
  static constexpr int kChildLostParent = 3;

 private:
  int fd_;
};

// Limits of the child process, set once it runs.
class child_limits {
 public:
  explicit child_limits(std::uint64_t file_size) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // a crash leaves no core file behind
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::getrlimit(RLIMIT_AS, &user_as_);
    mapped_at_start_ = mapped_bytes();
    cpu(open_budget(file_size));
    address_space(kOpenHeadroom);
  }

  // Raises the processor-time limit to `seconds` in all (never above the user's hard limit).
  void cpu(std::uint64_t seconds) {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_CPU, &r) != 0) return;
    const rlim_t want = static_cast<rlim_t>(seconds);
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_CPU, &r);
  }
  // Lets the process map `headroom` bytes beyond what it had at the start, within the user's
  // own soft limit.
  void address_space(std::uint64_t headroom) {
    if (mapped_at_start_ == 0) return;  // unknown: only the user's limit applies
    std::uint64_t cap = 0;
    if (__builtin_add_overflow(mapped_at_start_, headroom, &cap)) cap = ~std::uint64_t{0};
    const bool user_limited = user_as_.rlim_cur != RLIM_INFINITY;
    own_cap_binds_ = !user_limited || cap < static_cast<std::uint64_t>(user_as_.rlim_cur);
    struct rlimit r = user_as_;
    if (own_cap_binds_) r.rlim_cur = static_cast<rlim_t>(cap);
    ::setrlimit(RLIMIT_AS, &r);
  }
  // Whether a refused allocation met this reader's cap rather than the user's limit.
  bool own_cap_binds() const { return own_cap_binds_; }

 private:
  static std::uint64_t mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    std::uint64_t pages = 0;
    const auto r = std::from_chars(text, text + n, pages);
    if (r.ec != std::errc()) return 0;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  struct rlimit user_as_ = {RLIM_INFINITY, RLIM_INFINITY};
  std::uint64_t mapped_at_start_ = 0;
  bool own_cap_binds_ = false;
};

// The child: console events and crashes take their default course (the parent has its own
// handlers, which must not run here), descriptors 0 and 1 (and 2, but in sanitizer builds) lead
// to /dev/null, the limits are set, and the report goes to `out`. Never returns.
[[noreturn]] void child_main(const netcdf_library& lib, const std::string& path,
                             std::string_view variable, std::uint64_t file_size, int out,
                             pid_t parent, const sanitizer_log& log) {
  // A parent that ends (an interrupt's _exit) takes its reader along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) ::_exit(report_writer::kChildLostParent);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGXCPU, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                  SIGABRT}) {
    ::signal(sig, SIG_DFL);
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
  }
  log.attach(null);
  report_writer report(out);
  bool opening = true;
  child_limits limits(file_size);
  try {
    // Under a tight limit of the user's, the library would fail in ways that look like damage.
    void* probe = ::mmap(nullptr, kStartProbe, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) throw std::bad_alloc();
    ::munmap(probe, kStartProbe);

    int ncid = -1;
    const int status = lib.nc_open(path.c_str(), NC_NOWRITE, &ncid);
    if (status == NC_ENOMEM) throw std::bad_alloc();
    if (status != NC_NOERR) {
      throw grid_file_error(path + ": cannot be read as netCDF: " + lib.nc_strerror(status));
    }
    reader r(lib, path, ncid);
    const netcdf_grid g = r.read_geometry(variable, [&](std::uint64_t value_bytes) {
      const std::uint64_t cpu = open_budget(file_size) + value_budget(value_bytes);
      report.tag(kFrameBudget);
      report.u64(cpu);
      limits.cpu(cpu);
      std::uint64_t headroom = 0;
      if (__builtin_mul_overflow(value_bytes, std::uint64_t{2}, &headroom) ||
          __builtin_add_overflow(headroom, kOpenHeadroom, &headroom)) {
        headroom = ~std::uint64_t{0};
      }
      limits.address_space(headroom);
      opening = false;
    });
    std::vector<double> row(g.lon.coord.size());
    report.tag(kFrameGrid);
    report.text(g.variable);
    report.axis(g.lat);
    report.axis(g.lon);
    report.u64(g.lat_flipped ? 1 : 0);
    r.send_values(g, row,
                  [&](const double* v, std::size_t n) { report.bytes(v, n * sizeof(double)); });
  } catch (const grid_file_error& e) {
    report.tag(kFrameRefused);
    report.text(e.what());
  } catch (const std::bad_alloc&) {
    // Our cap on opening holds a sound file easily; a file that needs more is damaged. Past
    // that, or under the user's own limit, memory ran out.
    report.tag(kFrameMemory);
    const unsigned char ours = opening && limits.own_cap_binds() ? 1 : 0;
    report.bytes(&ours, 1);
  } catch (const std::exception& e) {
    report.tag(kFrameRefused);
    report.text(path, ": cannot be read: ", e.what());
  }
  ::_exit(0);
}

// SIGCHLD ignored (or SA_NOCLDWAIT) would have the kernel reap the child before it is waited
// for: its default is restored for the reading.
class child_signal_default {
 public:
  child_signal_default() {
    if (::sigaction(SIGCHLD, nullptr, &old_) != 0) return;
    if (old_.sa_handler != SIG_IGN && (old_.sa_flags & SA_NOCLDWAIT) == 0) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    changed_ = ::sigaction(SIGCHLD, &dfl, nullptr) == 0;
  }
  child_signal_default(const child_signal_default&) = delete;
  child_signal_default& operator=(const child_signal_default&) = delete;
  ~child_signal_default() {
    if (changed_) ::sigaction(SIGCHLD, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  bool changed_ = false;
};

// The parent's side: the pipe read against a deadline, and the child waited for whatever
// happens (an exception on the way kills it first).
class child_process {
 public:
  child_process(pid_t pid, int fd, std::uint64_t cpu)
      : pid_(pid), fd_(fd), start_(std::chrono::steady_clock::now()) {
    budget(cpu);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(fd_);
  }

  void budget(std::uint64_t cpu) {
    cpu_ = cpu;
    deadline_ = start_ + wall_budget(cpu);
  }
  std::uint64_t cpu_budget() const { return cpu_; }
  bool timed_out() const { return timed_out_; }

  // Exactly `n` bytes, false at the end of the pipe or the deadline (the child is then killed).
  bool bytes(void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        ::kill(pid_, SIGKILL);
        return false;
      }
      struct pollfd pfd = {fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      const ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool u64(std::uint64_t& v) { return bytes(&v, sizeof v); }
  bool text(std::string& s) {
    std::uint64_t n = 0;
    if (!u64(n) || n > kMaxReportString) return false;
    s.resize(static_cast<std::size_t>(n));
    return bytes(s.data(), s.size());
  }
  bool axis(netcdf_axis& a) {
    std::uint64_t n = 0;
    if (!text(a.name) || !u64(n) || n < 1 || n > static_cast<std::uint64_t>(max_nodes_per_axis)) {
      return false;
    }
    a.coord.resize(static_cast<std::size_t>(n));
    return bytes(a.coord.data(), a.coord.size() * sizeof(double)) &&
           bytes(&a.slack, sizeof a.slack);
  }

  // Waits for the child; its wait status, -1 if it cannot be had.
  int wait() {
    int status = -1;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  int fd_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t cpu_ = 0;
  bool timed_out_ = false;
};

// Why a child that sent no complete report ended, in words for the user.
std::string child_failure(const child_process& child, int status) {
  const std::string damaged = "; the file is damaged";
  if (child.timed_out()) {
    return "the netCDF library did not finish reading it within " +
           std::to_string(wall_budget(child.cpu_budget()).count()) + " seconds" + damaged;
  }
  if (status != -1 && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU) {
      return "the netCDF library did not finish reading it within " +
             std::to_string(child.cpu_budget()) + " seconds of processor time" + damaged;
    }
    const char* name = ::strsignal(sig);
    return "the netCDF library crashed reading it (signal " + std::to_string(sig) +
           (name != nullptr ? std::string(", ") + name : std::string()) + ")" + damaged;
  }
  if (status != -1 && WIFEXITED(status)) {
    return "the process reading it ended with status " + std::to_string(WEXITSTATUS(status)) +
           " before it reported";
  }
  return "the process reading it was lost";
}

netcdf_grid read_in_child(const netcdf_library& lib, const std::string& path,
                          std::string_view variable, std::uint64_t file_size) {
  const child_signal_default sigchld;
  const sanitizer_log log;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (errno == ENOMEM) throw std::bad_alloc();
    throw grid_file_error(path + ": cannot start reading it: " + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main(lib, path, variable, file_size, fds[1], parent, log);
  }
  const int fork_errno = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    if (fork_errno == ENOMEM) throw std::bad_alloc();
    throw grid_file_error(path + ": cannot start a process to read it: " +
                          std::strerror(fork_errno));
  }
  child_process child(pid, fds[0], open_budget(file_size));
  const auto broken = [&]() -> grid_file_error {
    const int status = child.wait();
    log.judge();
    if (kSanitized && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
      return grid_file_error(path + ": the netCDF library crashed reading it (a fault the "
                                    "sanitizer caught); the file is damaged");
    }
    return grid_file_error(path + ": " + child_failure(child, status));
  };
  for (;;) {
    unsigned char tag = 0;
    if (!child.bytes(&tag, 1)) throw broken();
    if (tag == kFrameBudget) {
      std::uint64_t cpu = 0;
      if (!child.u64(cpu)) throw broken();
      child.budget(cpu);
      continue;
    }
    if (tag == kFrameRefused) {
      std::string message;
      if (!child.text(message)) throw broken();
      child.wait();
      throw grid_file_error(message);
    }
    if (tag == kFrameMemory) {
      unsigned char ours = 0;
      if (!child.bytes(&ours, 1)) throw broken();
      child.wait();
      if (ours == 0) throw std::bad_alloc();
      throw grid_file_error(path + ": opening it took more memory than any sound file of its "
                            "size needs; the file is damaged");
    }
    if (tag != kFrameGrid) throw broken();
    netcdf_grid g;
    std::uint64_t flipped = 0;
    if (!child.text(g.variable) || !child.axis(g.lat) || !child.axis(g.lon) ||
        !child.u64(flipped)) {
      throw broken();
    }
    g.lat_flipped = flipped != 0;
    g.values.resize(g.lon.coord.size() * g.lat.coord.size());
    if (!child.bytes(g.values.data(), g.values.size() * sizeof(double))) throw broken();
    const int status = child.wait();
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw grid_file_error(path + ": " + child_failure(child, status));
    }
    return g;
  }
}

// A netCDF-3 file must hold every value its header places; the library would read a missing
// tail as zeros or fill values.
void check_classic_size(const std::string& path, int fd) {
  classic_layout layout;
  std::string why;
  if (!read_classic_layout(fd, layout, why)) throw grid_file_error(path + ": " + why);
  if (layout.file_size < layout.data_end) {
    throw grid_file_error(path + ": is cut short: its header places data up to byte " +
                          std::to_string(layout.data_end) + ", but the file has " +
                          std::to_string(layout.file_size) + " bytes (a truncated copy?)");
  }
}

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
  if (lib.out_of_memory()) throw std::bad_alloc();
  if (!lib.error().empty()) {
    throw grid_file_error(path + ": is a netCDF file, but " + lib.error());
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw grid_file_error(path + ": cannot be opened: " + std::strerror(errno));
  }
  struct stat st {};
  unsigned char head[4] = {};
  const bool measured = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  try {
    if (!measured) throw grid_file_error(path + ": cannot be read as netCDF: not a regular file "
                                         "with a netCDF signature");
    if (std::memcmp(head, "CDF", 3) == 0) check_classic_size(path, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return read_in_child(lib, path, variable, static_cast<std::uint64_t>(st.st_size));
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
