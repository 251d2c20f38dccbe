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
#include <gridspline/grid/detail/child_reading.h>
#include <gridspline/grid/detail/netcdf_classic.h>

#if GRID_HAVE_NETCDF
#include <dlfcn.h>
#include <netcdf.h>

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
  reader(const netcdf_library& lib, std::string path, int ncid, bool keep_holes)
      : lib_(lib), path_(std::move(path)), ncid_(ncid), keep_holes_(keep_holes) {}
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
    g.lon_geographic = geographic_longitude(lon_dim, coordinate_of(lon_dim));
    g.pixel_registered = node_offset(varid_) == 1.0 ||
                         (node_offset(varid_) != 0.0 && node_offset(NC_GLOBAL) == 1.0);
    read_stored(g);
    return g;
  }

  // GMT's registration flag: 1 pixel, 0 grid line; -1 when absent or not one number (GMT
  // writes it as an integer; anything else is taken as absent, gridline registration).
  double node_offset(int varid) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    if (!inquire(varid, "node_offset", t, len) || !numeric(t) || len != 1) return -1.0;
    double v = -1.0;
    check(lib_.nc_get_att_double(ncid_, varid, "node_offset", &v), "reading node_offset");
    return v;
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
    if (keep_holes_) hole_.assign(raw_.size(), false);
    for (std::size_t p = 0; p < raw_.size(); ++p) {
      const double v = raw_[p];
      const double u = packing_.apply(v);
      const std::string why = why_refused(v, u);
      if (why.empty()) continue;
      // A value the file marks as missing is a hole; an infinity is a value, and refused.
      if (keep_holes_ && (std::isnan(v) || std::isfinite(u))) {
        hole_[p] = true;
        continue;
      }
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
        const std::size_t p = lon_first_ ? i * ny + jf : jf * nx + i;
        row[i] = !hole_.empty() && hole_[p] ? std::nan("") : packing_.apply(raw_[p]);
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
  bool keep_holes_ = false;  // a node without a value is sent as NaN, not refused
  std::vector<bool> hole_;   // per stored value, when keep_holes_
  int varid_ = -1;
  bool lon_first_ = false;
  packing packing_;
  std::vector<double> raw_;  // the variable as stored, in the file's order
};

// ---------------------------------------------------------------------------------------------
// The reading process (see detail/child_reading.h): the library reads in a child, which sends
// the grid back through a pipe.

constexpr unsigned char kFrameGrid = 'G';  // the grid, then its values
constexpr const char* kLibrary = "the netCDF library";

void send_axis(detail::report_writer& report, const netcdf_axis& a) {
  report.text(a.name);
  report.u64(a.coord.size());
  report.bytes(a.coord.data(), a.coord.size() * sizeof(double));
  report.real(a.slack);
}

bool receive_axis(detail::child_process& child, netcdf_axis& a) {
  std::uint64_t n = 0;
  if (!child.text(a.name) || !child.u64(n) || n < 1 ||
      n > static_cast<std::uint64_t>(max_nodes_per_axis)) {
    return false;
  }
  a.coord.resize(static_cast<std::size_t>(n));
  return child.bytes(a.coord.data(), a.coord.size() * sizeof(double)) &&
         child.bytes(&a.slack, sizeof a.slack);
}

// The child's work: open the file, read the grid, send it.
void read_and_send(const netcdf_library& lib, const std::string& path,
                   std::string_view variable, const netcdf_read_options& options,
                   detail::child_context& context) {
  int ncid = -1;
  const int status = lib.nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (status == NC_ENOMEM) throw std::bad_alloc();
  if (status != NC_NOERR) {
    throw grid_file_error(path + ": cannot be read as netCDF: " + lib.nc_strerror(status));
  }
  reader r(lib, path, ncid, options.keep_holes);
  const netcdf_grid g = r.read_geometry(
      variable, [&](std::uint64_t value_bytes) { context.values_known(value_bytes); });
  std::vector<double> row(g.lon.coord.size());
  detail::report_writer& report = context.report();
  report.tag(kFrameGrid);
  report.text(g.variable);
  send_axis(report, g.lat);
  send_axis(report, g.lon);
  // The axes' flags: bit 0 latitude stored north to south, bit 1 a geographic longitude,
  // bit 2 a pixel-registered grid.
  report.u64((g.lat_flipped ? 1u : 0u) | (g.lon_geographic ? 2u : 0u) |
             (g.pixel_registered ? 4u : 0u));
  r.send_values(g, row,
                [&](const double* v, std::size_t n) { report.bytes(v, n * sizeof(double)); });
}

// With `into`, the values go straight from the pipe into that block (values left empty).
netcdf_grid read_in_child(const netcdf_library& lib, const std::string& path,
                          std::string_view variable, const netcdf_read_options& options,
                          std::uint64_t file_size, spline::block* into) {
  detail::child_reading reading(path, kLibrary, file_size, [&](detail::child_context& context) {
    read_and_send(lib, path, variable, options, context);
  });
  if (reading.next_frame() != kFrameGrid) throw reading.broken();
  detail::child_process& child = reading.frames();
  netcdf_grid g;
  std::uint64_t flipped = 0;
  if (!child.text(g.variable) || !receive_axis(child, g.lat) || !receive_axis(child, g.lon) ||
      !child.u64(flipped)) {
    throw reading.broken();
  }
  if (flipped > 7) throw reading.broken();
  g.lat_flipped = (flipped & 1u) != 0;
  g.lon_geographic = (flipped & 2u) != 0;
  g.pixel_registered = (flipped & 4u) != 0;
  const std::size_t count = g.lon.coord.size() * g.lat.coord.size();
  double* values = nullptr;
  if (into != nullptr) {
    *into = spline::block(count);
    values = into->data();
  } else {
    g.values.resize(count);
    values = g.values.data();
  }
  if (!child.bytes(values, count * sizeof(double))) throw reading.broken();
  reading.finish();
  return g;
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

namespace {

netcdf_grid read_grid(const std::string& path, std::string_view variable,
                      const netcdf_read_options& options, spline::block* into) {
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
  return read_in_child(lib, path, variable, options, static_cast<std::uint64_t>(st.st_size),
                       into);
}

}  // namespace

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable) {
  return read_grid(path, variable, netcdf_read_options{}, nullptr);
}

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable,
                             const netcdf_read_options& options) {
  return read_grid(path, variable, options, nullptr);
}

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable,
                             const netcdf_read_options& options, spline::block& values) {
  return read_grid(path, variable, options, &values);
}

#else

bool netcdf_supported() noexcept { return false; }

std::string netcdf_library_version() { return {}; }

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable) {
  return read_netcdf_grid(path, variable, netcdf_read_options{});
}

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view,
                             const netcdf_read_options&) {
  throw grid_file_error(path +
                        ": is a netCDF file, but this build of grideval reads no netCDF grids");
}

netcdf_grid read_netcdf_grid(const std::string& path, std::string_view variable,
                             spline::block&) {
  return read_netcdf_grid(path, variable);
}

#endif

}  // namespace gridspline::grid
