// Reading a grid from a netCDF file.
#include <gridspline/grid/netcdf_grid.h>

#include <gridspline/grid/detail/file_head.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/detail/child_reading.h>
#include <gridspline/grid/detail/netcdf_classic.h>
#include <gridspline/spline/thread_pool.h>

#if GRID_HAVE_NETCDF
#include <dlfcn.h>
#include <netcdf.h>

#include <cstdint>
#include <new>
#endif

namespace gridspline::grid {

bool is_netcdf_file(const std::string& path) {
  unsigned char head[4] = {};
  if (!detail::file_head(path, head)) return false;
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
  X(nc_inq_dimlen) X(nc_inq_unlimdim) X(nc_inq_att) X(nc_get_att_text) X(nc_get_att_string) X(nc_free_string)   \
  X(nc_get_att_double) X(nc_get_var_double) X(nc_get_vara_double) X(nc_get_vara_float)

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
    // Only in libraries that read netCDF-4 files; without it every variable is contiguous.
    nc_inq_var_chunking =
        reinterpret_cast<decltype(&::nc_inq_var_chunking)>(::dlsym(handle_, "nc_inq_var_chunking"));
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
  decltype(&::nc_inq_var_chunking) nc_inq_var_chunking = nullptr;  // may be absent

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

// Which variables a reading takes, and the words its refusals use for them.
struct shape_rule {
  int min_dims = 1;
  int max_dims = 4;
  // The 2-D reading of read_netcdf_grid: regular axes, a longitude that increases.
  bool two_d = false;
  std::string words = "a numeric variable of 1 to 4 dimensions on coordinate variables";
  std::string none = "numeric variable of 1 to 4 dimensions on coordinate variables";
};

shape_rule two_d_rule() {
  return {2, 2, true, "a 2-D numeric variable on two coordinate variables",
          "2-D numeric variable on latitude and longitude coordinate variables"};
}

// ---------------------------------------------------------------------------------------------
// The values: how a variable's stored numbers become the grid's, which are refused, and where
// each goes in the layout. The reading process applies these rules to what the library reads;
// a direct reading of a netCDF-3 file (read_direct) applies them to what it decodes itself.

struct value_rules {
  packing pack;
  std::vector<double> fill;     // the _FillValue, when given
  std::vector<double> missing;  // the missing_value numbers
  double unset = 0.0;           // the type's default fill when no _FillValue is given (NaN: none)
  bool keep_holes = false;      // a node without a value is a NaN, not refused

  // Whether stored value `v` (unpacked `u`) is a node's value.
  bool sound(double v, double u) const {
    return !std::isnan(v) && !(!fill.empty() && v == fill[0]) && v != unset &&
           std::isfinite(u) && std::find(missing.begin(), missing.end(), v) == missing.end();
  }

  // The first of the stored values v[0..n) that is refused, n when none; the holes among them
  // marked in `hole` (n long) when holes are kept.
  template <class T>
  std::size_t first_refused(const T* v, std::size_t n, std::vector<bool>& hole) const {
    // Blocks are passed by a test without branches, which holds for nearly every block of a
    // sound grid; a block it does not pass is looked at value by value.
    constexpr std::size_t kBlock = 512;
    const packing pk = pack;
    const double mark = fill.empty() ? std::nan("") : fill[0];
    const double none = unset;
    const bool plain_marks = missing.empty();
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t e = std::min(n, b + kBlock);
      if (plain_marks) {
        // NaN fails the first test and equals neither mark (NaN when there is none).
        bool bad = false;
        if (!pk.as_unsigned && !pk.scaled) {
          for (std::size_t j = b; j < e; ++j) {
            const double x = v[j];
            bad |= !(std::fabs(x) <= DBL_MAX) | (x == mark) | (x == none);
          }
        } else {
          for (std::size_t j = b; j < e; ++j) {
            const double x = v[j];
            bad |= !(std::fabs(x) <= DBL_MAX) | !(std::fabs(pk.apply(x)) <= DBL_MAX) |
                   (x == mark) | (x == none);
          }
        }
        if (!bad) continue;
      }
      for (std::size_t j = b; j < e; ++j) {
        const double x = v[j];
        const double u = pack.apply(x);
        if (sound(x, u)) continue;
        if (keep_holes && (std::isnan(x) || std::isfinite(u))) {
          hole[j] = true;
          continue;
        }
        return j;
      }
    }
    return n;
  }

  // Why stored value `v` is refused.
  std::string why_refused(double v) const {
    if (std::isnan(v)) return "NaN";
    if (!fill.empty() && v == fill[0]) return "the _FillValue " + number(v);
    if (std::find(missing.begin(), missing.end(), v) != missing.end()) {
      return "the missing_value " + number(v);
    }
    if (v == unset) return "the default fill value " + number(v);
    return "not finite (" + number(pack.apply(v)) + ")";
  }
};

// The stored variable against the layout.
struct stored_shape {
  std::vector<std::size_t> lengths;  // the node count of each file dimension
  std::vector<int> file_of;          // the file's dimension of each layout axis

  std::size_t total() const {
    std::size_t n = 1;
    for (const std::size_t l : lengths) n *= l;
    return n;
  }
  // Values in one row of the file's first dimension.
  std::size_t row() const {
    std::size_t n = 1;
    for (std::size_t f = 1; f < lengths.size(); ++f) n *= lengths[f];
    return n;
  }
  // Whether the layout is the file's order turned around (every grid but a 2-D one stored
  // longitude first), so that the rows of the file's first dimension are the layout's last
  // axis, each row a block of the layout: then the values can be read and placed a slab of
  // rows at a time.
  bool by_rows() const {
    const std::size_t d = lengths.size();
    if (d < 2) return false;
    for (std::size_t a = 0; a < d; ++a) {
      if (file_of[a] != static_cast<int>(d - 1 - a)) return false;
    }
    return true;
  }
};

// The axis of file dimension f.
const grid_axis& axis_of_dimension(const grid_file& g, std::size_t f) {
  for (const grid_axis& x : g.axes) {
    if (static_cast<std::size_t>(x.dimension) == f) return x;
  }
  return g.axes[0];
}

std::string role_word(axis_role r) {
  return r == axis_role::latitude ? "latitude" : r == axis_role::longitude ? "longitude"
                                                                         : "axis";
}

// The refusal of stored value `v` at position `p` of the file's order (without the file's
// name): the node's indices in the file's order and its coordinates, latitude, longitude, then
// the others as the variable lists them.
std::string node_refusal(const value_rules& rules, const grid_file& g, const stored_shape& s,
                         std::size_t p, double v) {
  const std::size_t d = s.lengths.size();
  std::vector<std::size_t> at(d);
  std::size_t rest = p;
  for (std::size_t f = d; f-- > 0;) {
    at[f] = rest % s.lengths[f];
    rest /= s.lengths[f];
  }
  std::string index;
  for (std::size_t k : at) {
    index += '[';
    index += std::to_string(k);
    index += ']';
  }
  const auto coordinate = [&](std::size_t f) {
    const grid_axis& x = axis_of_dimension(g, f);
    const std::size_t k = x.flipped ? s.lengths[f] - 1 - at[f] : at[f];
    return number(x.coord[k]);
  };
  std::string where;
  for (const axis_role r : {axis_role::latitude, axis_role::longitude}) {
    for (std::size_t f = 0; f < d; ++f) {
      if (axis_of_dimension(g, f).role != r) continue;
      where += (where.empty() ? "" : ", ") + role_word(r) + " " + coordinate(f);
    }
  }
  for (std::size_t f = 0; f < d; ++f) {
    const grid_axis& x = axis_of_dimension(g, f);
    if (x.role != axis_role::other) continue;
    where += (where.empty() ? "" : ", ") + x.name + " " + coordinate(f);
  }
  return "node " + g.variable + index + " at " + where + " is " + rules.why_refused(v) +
         "; every node needs a value";
}

// How layout axes [0, upto) walk the stored values: each one's node count and stride
// (negative when turned around), and the offset of the layout's first node.
struct walk {
  std::vector<std::size_t> n;
  std::vector<std::ptrdiff_t> step;
  std::ptrdiff_t start = 0;
};

walk walk_of(const grid_file& g, const stored_shape& s, std::size_t upto) {
  const std::size_t d = s.lengths.size();
  std::vector<std::size_t> file_stride(d, 1);
  for (std::size_t f = d - 1; f-- > 0;) file_stride[f] = file_stride[f + 1] * s.lengths[f + 1];
  walk w;
  w.n.resize(upto);
  w.step.resize(upto);
  for (std::size_t a = 0; a < upto; ++a) {
    const std::size_t f = static_cast<std::size_t>(s.file_of[a]);
    w.n[a] = s.lengths[f];
    w.step[a] = static_cast<std::ptrdiff_t>(file_stride[f]);
    if (g.axes[a].flipped) {
      w.start += static_cast<std::ptrdiff_t>((w.n[a] - 1) * file_stride[f]);
      w.step[a] = -w.step[a];
    }
  }
  return w;
}

// The unpacked values of stored `v` (holes `hole`, when kept) in the layout order of `w`'s
// axes, from offset `base` on, written to `out` on.
template <class T>
void lay_out(const value_rules& rules, const walk& w, std::ptrdiff_t base, const T* v,
             const std::vector<bool>& hole, double* out) {
  const std::size_t d = w.n.size();
  std::vector<std::size_t> i(d, 0);
  std::size_t lines = 1;
  for (std::size_t a = 1; a < d; ++a) lines *= w.n[a];
  const packing pk = rules.pack;
  const std::size_t n0 = w.n[0];
  const std::ptrdiff_t s0 = w.step[0];
  const double none = std::nan("");
  for (std::size_t l = 0; l < lines; ++l) {
    std::ptrdiff_t at = base;
    for (std::size_t a = 1; a < d; ++a) at += static_cast<std::ptrdiff_t>(i[a]) * w.step[a];
    const T* from = v + at;
    if (hole.empty()) {
      for (std::size_t k = 0; k < n0; ++k) {
        out[k] = pk.apply(from[static_cast<std::ptrdiff_t>(k) * s0]);
      }
    } else {
      for (std::size_t k = 0; k < n0; ++k) {
        const auto p = static_cast<std::size_t>(at + static_cast<std::ptrdiff_t>(k) * s0);
        out[k] = hole[p] ? none : pk.apply(v[p]);
      }
    }
    out += n0;
    for (std::size_t a = 1; a < d; ++a) {
      if (++i[a] < w.n[a]) break;
      i[a] = 0;
    }
  }
}

// Whether a row of the file's first dimension is laid out as stored: no axis within it turned
// around, no unpacking, no holes to mark.
bool stored_as_laid(const value_rules& rules, const grid_file& g) {
  bool plain = !rules.keep_holes && !rules.pack.as_unsigned && !rules.pack.scaled;
  for (std::size_t a = 0; a + 1 < g.axes.size(); ++a) plain = plain && !g.axes[a].flipped;
  return plain;
}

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

  // A numeric variable of the dimensions wanted, each distinct and with a coordinate variable.
  bool is_candidate(int varid, const shape_rule& rule) const {
    const std::vector<int> dims = dims_of(varid);
    if (static_cast<int>(dims.size()) < rule.min_dims ||
        static_cast<int>(dims.size()) > rule.max_dims || !numeric(type_of(varid))) {
      return false;
    }
    for (std::size_t a = 0; a < dims.size(); ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        if (dims[a] == dims[b]) return false;
      }
      if (coordinate_of(dims[a]) < 0) return false;
    }
    return true;
  }
  // A coordinate variable is the axis of others, not a grid of its own.
  bool is_coordinate(int varid) const {
    const std::vector<int> dims = dims_of(varid);
    return dims.size() == 1 && coordinate_of(dims[0]) == varid;
  }

  int choose_variable(std::string_view wanted, const shape_rule& rule) const {
    int nvars = 0;
    check(lib_.nc_inq_nvars(ncid_, &nvars), "listing the variables");
    std::vector<int> candidates;
    std::size_t most = 0;
    for (int v = 0; v < nvars; ++v) {
      if (!is_candidate(v, rule) || (!rule.two_d && is_coordinate(v))) continue;
      candidates.push_back(v);
      most = std::max(most, dims_of(v).size());
    }
    // "2-D variables: z, w" when they are all of one shape, else each with its own.
    const auto listing = [&](const std::vector<int>& vars, bool prefix) {
      std::string names;
      bool same = true;
      for (int v : vars) same = same && dims_of(v).size() == dims_of(vars[0]).size();
      for (int v : vars) {
        names += (names.empty() ? "" : ", ") + var_name(v);
        if (!same) names += " (" + std::to_string(dims_of(v).size()) + "-D)";
      }
      if (!prefix) return names;
      return (same ? std::to_string(dims_of(vars[0]).size()) + "-D variables: "
                   : std::string("grid variables: ")) + names;
    };
    if (!wanted.empty()) {
      int varid = -1;
      if (lib_.nc_inq_varid(ncid_, std::string(wanted).c_str(), &varid) != NC_NOERR) {
        refuse("has no variable '" + std::string(wanted) + "'" +
               (candidates.empty() ? "" : " (" + listing(candidates, true) + ")"));
      }
      if (!is_candidate(varid, rule)) {
        const std::size_t n = dims_of(varid).size();
        refuse("variable '" + std::string(wanted) + "' is not " + rule.words +
               " (it has " + std::to_string(n) + (n == 1 ? " dimension)" : " dimensions)"));
      }
      return varid;
    }
    if (candidates.empty()) refuse("holds no " + rule.none);
    std::vector<int> best;
    for (int v : candidates) {
      if (dims_of(v).size() == most) best.push_back(v);
    }
    if (best.size() > 1) {
      refuse("holds several " + std::to_string(most) + "-D variables (" + listing(best, false) +
             "); pick one with --var");
    }
    return best[0];
  }

  // The node count of an axis, checked against the per-axis limit before anything is sized by
  // it: a small file may declare any length.
  std::size_t axis_length(int dimid, const std::string& what) const {
    const std::size_t n = dim_length(dimid);
    if (n > static_cast<std::size_t>(max_nodes_per_axis)) {
      refuse(what + " '" + dim_name(dimid) + "' has " + std::to_string(n) +
             " nodes; grideval takes at most " + std::to_string(max_nodes_per_axis) +
             " per axis");
    }
    if (n == 0) refuse(what + " '" + dim_name(dimid) + "' has no nodes");
    return n;
  }

  grid_axis axis(int dimid, std::size_t n, const std::string& what) const {
    const int varid = coordinate_of(dimid);
    grid_axis a;
    a.name = var_name(varid);
    const packing p = packing_of(varid);
    a.coord.resize(n);
    check(lib_.nc_get_var_double(ncid_, varid, a.coord.data()), "reading " + a.name);
    for (double& c : a.coord) c = p.apply(c);
    for (std::size_t k = 0; k < a.coord.size(); ++k) {
      if (!std::isfinite(a.coord[k])) {
        refuse(what + " " + a.name + "[" + std::to_string(k) + "] is " + number(a.coord[k]));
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
  void check_regular(const grid_axis& a, const std::string& what) const {
    const double step = a.step();
    if (a.coord.size() > 1 && !(step != 0.0)) {
      refuse(what + " '" + a.name + "' starts and ends at " + number(a.coord.front()));
    }
    netcdf_axis line{a.name, a.coord, a.slack};
    const std::size_t k = first_misplaced(line, a.coord.front(), step);
    if (k < a.coord.size()) {
      refuse(what + " '" + a.name + "' is not regularly spaced: " + a.name + "[" +
             std::to_string(k) + "] = " + number(a.coord[k]) + ", a spacing of " +
             number(step) + " puts it at " +
             number(a.coord.front() + static_cast<double>(k) * step));
    }
  }

  // Strictly monotonic, any spacing.
  void check_monotone(const grid_axis& a, const std::string& what) const {
    const std::size_t n = a.coord.size();
    if (n > 1 && !(a.coord.back() != a.coord.front())) {
      refuse(what + " '" + a.name + "' starts and ends at " + number(a.coord.front()));
    }
    const bool up = n > 1 && a.coord.back() > a.coord.front();
    for (std::size_t k = 1; k < n; ++k) {
      const double d = a.coord[k] - a.coord[k - 1];
      if (!(up ? d > 0.0 : d < 0.0)) {
        refuse(what + " '" + a.name + "' is not strictly monotone: " + a.name + "[" +
               std::to_string(k) + "] = " + number(a.coord[k]) + " follows " +
               number(a.coord[k - 1]));
      }
    }
  }

  // The grid but its values, which `send_values` delivers. `sizes_known` is told the bytes the
  // values take before anything that size is allocated.
  template <class SizesKnown>
  grid_file read_geometry(std::string_view wanted, const shape_rule& rule,
                          SizesKnown&& sizes_known) {
    grid_file g;
    g.kind = grid_kind::netcdf;
    varid_ = choose_variable(wanted, rule);
    g.variable = var_name(varid_);
    const std::vector<int> dims = dims_of(varid_);
    const std::size_t d = dims.size();
    std::vector<axis_role> roles(d, axis_role::other);
    std::vector<bool> known(d, false);
    for (std::size_t f = 0; f < d; ++f) {
      const role r = role_of(dims[f], coordinate_of(dims[f]));
      known[f] = r != role::unknown;
      roles[f] = r == role::latitude    ? axis_role::latitude
                 : r == role::longitude ? axis_role::longitude
                                        : axis_role::other;
    }
    if (d == 2) {
      // Two dimensions are latitude and longitude: a role not recognised is the other one's
      // complement, and with neither recognised the COARDS order (longitude varies fastest).
      if (!known[0] && !known[1]) {
        roles = {axis_role::latitude, axis_role::longitude};
      } else if (!known[0]) {
        roles[0] = roles[1] == axis_role::latitude ? axis_role::longitude : axis_role::latitude;
      } else if (!known[1]) {
        roles[1] = roles[0] == axis_role::latitude ? axis_role::longitude : axis_role::latitude;
      }
      if (roles[0] == roles[1]) {
        refuse("both dimensions of '" + g.variable + "' are " + role_word(roles[0]));
      }
    } else {
      for (std::size_t f = 0; f < d; ++f) {
        for (std::size_t e = 0; e < f; ++e) {
          if (roles[f] != axis_role::other && roles[f] == roles[e]) {
            refuse("two dimensions of '" + g.variable + "' are " + role_word(roles[f]) + " ('" +
                   dim_name(dims[e]) + "' and '" + dim_name(dims[f]) + "')");
          }
        }
      }
    }
    // The layout: the file's (its last dimension fastest), a 2-D grid with longitude fastest.
    shape_.file_of.assign(d, 0);
    for (std::size_t a = 0; a < d; ++a) shape_.file_of[a] = static_cast<int>(d - 1 - a);
    if (d == 2 && roles[0] == axis_role::longitude) shape_.file_of = {0, 1};
    shape_.lengths.assign(d, 0);
    std::uint64_t total = 1;
    for (std::size_t f = 0; f < d; ++f) {
      shape_.lengths[f] = axis_length(dims[f], role_word(roles[f]));
      if (__builtin_mul_overflow(total, static_cast<std::uint64_t>(shape_.lengths[f]), &total) ||
          total > (std::uint64_t{1} << 56)) {
        refuse("'" + g.variable + "' has more nodes than any machine holds");
      }
    }
    sizes_known(total * sizeof(double));
    // Read latitude first, then longitude, then the others as the variable lists them, each
    // into its place in the layout.
    g.axes.resize(d);
    std::vector<std::size_t> reading;
    for (const axis_role r : {axis_role::latitude, axis_role::longitude}) {
      for (std::size_t a = 0; a < d; ++a) {
        if (roles[static_cast<std::size_t>(shape_.file_of[a])] == r) reading.push_back(a);
      }
    }
    for (std::size_t f = 0; f < d; ++f) {
      if (roles[f] != axis_role::other) continue;
      for (std::size_t a = 0; a < d; ++a) {
        if (static_cast<std::size_t>(shape_.file_of[a]) == f) reading.push_back(a);
      }
    }
    for (const std::size_t a : reading) {
      const std::size_t f = static_cast<std::size_t>(shape_.file_of[a]);
      grid_axis x = axis(dims[f], shape_.lengths[f], role_word(roles[f]));
      x.role = roles[f];
      x.dimension = static_cast<int>(f);
      if (x.role == axis_role::longitude) {
        x.geographic = geographic_longitude(dims[f], coordinate_of(dims[f]));
      }
      g.axes[a] = std::move(x);
    }
    if (rule.two_d) {
      // Latitude (axis 1), then longitude; a decreasing longitude only once both are regular.
      check_regular(g.axes[1], "latitude");
      check_regular(g.axes[0], "longitude");
      if (g.axes[0].step() < 0.0) {
        refuse("longitude '" + g.axes[0].name + "' decreases; grideval needs it west to east");
      }
    } else {
      for (const grid_axis& x : g.axes) check_monotone(x, role_word(x.role));
    }
    for (grid_axis& x : g.axes) {
      if (x.coord.size() > 1 && x.coord.back() < x.coord.front()) {
        std::reverse(x.coord.begin(), x.coord.end());
        x.flipped = true;
      }
    }
    g.pixel_registered = node_offset(varid_) == 1.0 ||
                         (node_offset(varid_) != 0.0 && node_offset(NC_GLOBAL) == 1.0);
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

  // The rules for the chosen variable's values (read_geometry has chosen it).
  value_rules rules() const {
    value_rules r;
    r.pack = packing_of(varid_);
    // Fill and missing values compare with the stored (packed) numbers, as written.
    r.fill = number_attribute(varid_, "_FillValue");
    r.missing = number_attribute(varid_, "missing_value");
    r.unset = r.fill.empty() ? default_fill(type_of(varid_)) : std::nan("");
    r.keep_holes = keep_holes_;
    return r;
  }
  const stored_shape& shape() const { return shape_; }
  nc_type stored_type() const { return type_of(varid_); }
  // Whether the variable's values lie in one block of the file (a netCDF-3 variable not along
  // the record dimension).
  bool contiguous_in_file() const {
    int unlimited = -1;
    if (lib_.nc_inq_unlimdim(ncid_, &unlimited) != NC_NOERR) return false;
    const std::vector<int> dims = dims_of(varid_);
    return unlimited < 0 || std::find(dims.begin(), dims.end(), unlimited) == dims.end();
  }

  // Reads, checks and hands over the values: the unpacked values in the layout, as pieces
  // sink(values, n) in layout order. A node without a value is refused, the first in the
  // file's order; when holes are kept it is a NaN instead (an infinity is refused all the same).
  //
  // Where the rows of the file's first dimension are the layout's (stored_shape::by_rows), the
  // variable is read a slab of rows at a time, so that the reading process never holds the
  // whole grid (a large grid's pages, fresh from the system, cost more than its reading) and
  // each slab travels while the next is read. Otherwise it is read whole, then sent a line at a
  // time.
  template <class Sink>
  void send_values(const grid_file& g, const value_rules& rules, std::size_t slab_bytes,
                   Sink&& sink) {
    const std::size_t rows = slab_rows(slab_bytes);
    if (rows == 0 || rows >= shape_.lengths[0]) {
      send_whole(g, rules, sink);
    } else {
      send_rows(g, rules, rows, 0, shape_.lengths[0], sink);
    }
  }

  // Rows of the file's first dimension read at a time: about `slab_bytes` of values, in whole
  // chunk rows (a chunk that two slabs cut would be read, and uncompressed, twice); 0 when the
  // variable cannot be read by rows.
  std::size_t slab_rows(std::size_t slab_bytes) const {
    const std::size_t unit = band_unit();
    if (unit == 0) return 0;
    return std::max<std::size_t>(1, slab_bytes / sizeof(double) / shape_.row() / unit) * unit;
  }

  // The rows of the file's first dimension that slabs and bands are made of a multiple of: a
  // chunk's (1 for contiguous storage); 0 when the variable cannot be read by bands.
  std::size_t band_unit() const {
    if (!shape_.by_rows()) return 0;
    if (lib_.nc_inq_var_chunking == nullptr) return 1;
    int storage = NC_CONTIGUOUS;
    std::vector<std::size_t> chunk(shape_.lengths.size(), 0);
    if (lib_.nc_inq_var_chunking(ncid_, varid_, &storage, chunk.data()) != NC_NOERR) return 0;
    return storage == NC_CHUNKED ? chunk[0] : 1;
  }

  // Rows [rb, re) of the file's first dimension (the whole of a band), as send_values sends
  // its values.
  template <class Sink>
  void send_band(const grid_file& g, const value_rules& rules, std::size_t slab_bytes,
                 std::size_t rb, std::size_t re, Sink&& sink) const {
    const std::size_t rows = slab_rows(slab_bytes);
    if (rows == 0) refuse("cannot be read by bands");
    send_rows(g, rules, rows, rb, re, sink);
  }

  // Rows [rb, re) by send_slabs, `rows` at a time. Floats stored as they are travel as floats,
  // half the bytes: their doubles are exact.
  template <class Sink>
  void send_rows(const grid_file& g, const value_rules& rules, std::size_t rows, std::size_t rb,
                 std::size_t re, Sink&& sink) const {
    if (type_of(varid_) == NC_FLOAT && stored_as_laid(rules, g)) {
      send_slabs<float>(g, rules, rows, rb, re, sink);
    } else {
      send_slabs<double>(g, rules, rows, rb, re, sink);
    }
  }

  [[noreturn]] void refuse_node(const value_rules& rules, const grid_file& g, std::size_t p,
                                double v) const {
    refuse(node_refusal(rules, g, shape_, p, v));
  }

  // The whole variable at once, then a line along axis 0 at a time.
  template <class Sink>
  void send_whole(const grid_file& g, const value_rules& rules, Sink&& sink) const {
    const std::size_t total = shape_.total();
    // The library writes every value: no zero-fill first, and a large grid on huge pages.
    spline::block raw(total);
    check(lib_.nc_get_var_double(ncid_, varid_, raw.data()), "reading '" + g.variable + "'");
    std::vector<bool> hole;
    if (rules.keep_holes) hole.assign(total, false);
    const std::size_t bad = rules.first_refused(raw.data(), total, hole);
    if (bad < total) refuse_node(rules, g, bad, raw.data()[bad]);
    const std::size_t d = g.axes.size();
    const walk all = walk_of(g, shape_, d);
    std::vector<std::size_t> i(d, 0);
    std::size_t lines = 1;
    for (std::size_t a = 1; a < d; ++a) lines *= all.n[a];
    std::vector<double> line(all.n[0]);
    walk one = all;  // the line: axis 0 alone
    one.n.resize(1);
    one.step.resize(1);
    for (std::size_t l = 0; l < lines; ++l) {
      std::ptrdiff_t base = all.start;
      for (std::size_t a = 1; a < d; ++a) base += static_cast<std::ptrdiff_t>(i[a]) * all.step[a];
      lay_out(rules, one, base, raw.data(), hole, line.data());
      sink(line.data(), line.size());
      for (std::size_t a = 1; a < d; ++a) {
        if (++i[a] < all.n[a]) break;
        i[a] = 0;
      }
    }
  }

  int read_slab(const std::size_t* start, const std::size_t* count, double* to) const {
    return lib_.nc_get_vara_double(ncid_, varid_, start, count, to);
  }
  int read_slab(const std::size_t* start, const std::size_t* count, float* to) const {
    return lib_.nc_get_vara_float(ncid_, varid_, start, count, to);
  }

  // Rows [rb, re) of the file's first dimension (the layout's last axis), read as T (float
  // only for rows laid out as stored) in slabs that start at multiples of `rows` (whole chunks
  // of a chunked variable), sent in layout order: from rb up or, with that axis turned around,
  // from re down.
  template <class T, class Sink>
  void send_slabs(const grid_file& g, const value_rules& rules, std::size_t rows, std::size_t rb,
                  std::size_t re, Sink&& sink) const {
    const std::size_t d = shape_.lengths.size();
    const std::size_t inner = shape_.row();
    // Within a row, the layout's other axes walk as they would in the whole variable.
    const walk in_row = walk_of(g, shape_, d - 1);
    const bool down = g.axes[d - 1].flipped;
    const bool as_stored = stored_as_laid(rules, g);
    const std::size_t most = std::min(rows, re - rb) * inner;  // the largest slab's values
    std::vector<T> stored(most);
    std::vector<double> laid(as_stored ? 0 : most);
    std::vector<bool> hole;
    std::vector<std::size_t> start(d, 0);
    std::vector<std::size_t> count(shape_.lengths);
    // A refused value found: with the rows read from the file's end, an earlier one may follow.
    bool refused = false;
    std::size_t bad_at = 0;
    double bad_value = 0.0;
    const std::size_t first = rb / rows;
    const std::size_t slabs = (re + rows - 1) / rows - first;
    for (std::size_t s = 0; s < slabs; ++s) {
      const std::size_t k = down ? first + slabs - 1 - s : first + s;
      const std::size_t r0 = std::max(rb, k * rows);
      const std::size_t r1 = std::min(re, (k + 1) * rows);
      const std::size_t m = r1 - r0;
      start[0] = r0;
      count[0] = m;
      check(read_slab(start.data(), count.data(), stored.data()), "reading '" + g.variable + "'");
      if (rules.keep_holes) hole.assign(m * inner, false);
      const std::size_t bad = rules.first_refused(stored.data(), m * inner, hole);
      if (bad < m * inner) {
        refused = true;
        bad_at = r0 * inner + bad;
        bad_value = stored[bad];
        if (!down) break;
      }
      if (refused) continue;
      if (as_stored && !down) {
        // The stored rows are the layout's: sent as they are.
        sink(stored.data(), m * inner);
        continue;
      }
      double* out = laid.data();
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t r = down ? r1 - 1 - j : r0 + j;
        if (as_stored) {
          sink(stored.data() + (r - r0) * inner, inner);
          continue;
        }
        lay_out(rules, in_row, static_cast<std::ptrdiff_t>((r - r0) * inner) + in_row.start,
                stored.data(), hole, out);
        out += inner;
      }
      if (!as_stored) sink(laid.data(), m * inner);
    }
    if (refused) refuse_node(rules, g, bad_at, bad_value);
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
  int varid_ = -1;
  stored_shape shape_;
};

// ---------------------------------------------------------------------------------------------
// The reading process (see detail/child_reading.h): the library reads in a child, which sends
// the grid back through a pipe.

constexpr unsigned char kFrameGrid = 'G';    // the grid but its values
constexpr unsigned char kFrameValues = 'V';  // u64 n, then the next n values in layout order
constexpr unsigned char kFrameFloats = 'F';  // the same, each value a float
// The most dimensions a grid has.
constexpr int spline_max_dims = 4;
constexpr const char* kLibrary = "the netCDF library";

// An axis's flags in the report: bits 0-1 its role, bit 2 flipped, bit 3 geographic.
std::uint64_t axis_flags(const grid_axis& a) {
  const std::uint64_t role = a.role == axis_role::latitude ? 1 : a.role == axis_role::longitude
                                                                     ? 2 : 0;
  return role | (a.flipped ? 4u : 0u) | (a.geographic ? 8u : 0u);
}

void send_axis(detail::report_writer& report, const grid_axis& a) {
  report.text(a.name);
  report.u64(a.coord.size());
  report.bytes(a.coord.data(), a.coord.size() * sizeof(double));
  report.real(a.slack);
  report.u64(static_cast<std::uint64_t>(a.dimension));
  report.u64(axis_flags(a));
}

bool receive_axis(detail::child_process& child, grid_axis& a) {
  std::uint64_t n = 0;
  if (!child.text(a.name) || !child.u64(n) || n < 1 ||
      n > static_cast<std::uint64_t>(max_nodes_per_axis)) {
    return false;
  }
  a.coord.resize(static_cast<std::size_t>(n));
  std::uint64_t dimension = 0;
  std::uint64_t flags = 0;
  if (!child.bytes(a.coord.data(), a.coord.size() * sizeof(double)) ||
      !child.bytes(&a.slack, sizeof a.slack) || !child.u64(dimension) || !child.u64(flags) ||
      dimension >= static_cast<std::uint64_t>(spline_max_dims) || flags > 15 ||
      (flags & 3u) == 3u) {
    return false;
  }
  a.dimension = static_cast<int>(dimension);
  a.role = (flags & 3u) == 1u ? axis_role::latitude : (flags & 3u) == 2u ? axis_role::longitude
                                                                          : axis_role::other;
  a.flipped = (flags & 4u) != 0;
  a.geographic = (flags & 8u) != 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// A netCDF-3 variable read straight from the file. Its values lie in one block at an offset the
// header gives, big-endian, one type throughout: nothing the library adds is needed for them
// once the reading process has chosen the variable and sent the rules of its values. The file
// is then read by the caller's threads, each a run of rows decoded, checked and placed, with no
// value crossing the pipe.

constexpr unsigned char kFrameRules = 'R';  // the values' rules: this side reads the values

// The classic types read here: those whose every value a double holds exactly.
bool direct_type(int type) {
  return type == NC_BYTE || type == NC_SHORT || type == NC_INT || type == NC_FLOAT ||
         type == NC_DOUBLE;
}

void send_rules(detail::report_writer& report, const value_rules& r, int type) {
  report.u64(static_cast<std::uint64_t>(type));
  report.u64(r.pack.as_unsigned ? 1u : 0u);
  report.real(r.pack.wrap);
  report.u64(r.pack.scaled ? 1u : 0u);
  report.real(r.pack.scale);
  report.real(r.pack.offset);
  report.u64(r.fill.size());
  for (const double v : r.fill) report.real(v);
  report.u64(r.missing.size());
  for (const double v : r.missing) report.real(v);
  report.real(r.unset);
}

bool receive_rules(detail::child_process& child, value_rules& r, int& type) {
  std::uint64_t t = 0, as_unsigned = 0, scaled = 0, fills = 0, missing = 0;
  if (!child.u64(t) || !direct_type(static_cast<int>(t)) || !child.u64(as_unsigned) ||
      as_unsigned > 1 || !child.bytes(&r.pack.wrap, sizeof(double)) || !child.u64(scaled) ||
      scaled > 1 || !child.bytes(&r.pack.scale, sizeof(double)) ||
      !child.bytes(&r.pack.offset, sizeof(double)) || !child.u64(fills) ||
      fills > kMaxNumberAttribute) {
    return false;
  }
  type = static_cast<int>(t);
  r.pack.as_unsigned = as_unsigned == 1;
  r.pack.scaled = scaled == 1;
  r.fill.resize(static_cast<std::size_t>(fills));
  if (!child.bytes(r.fill.data(), r.fill.size() * sizeof(double)) || !child.u64(missing) ||
      missing > kMaxNumberAttribute) {
    return false;
  }
  r.missing.resize(static_cast<std::size_t>(missing));
  return child.bytes(r.missing.data(), r.missing.size() * sizeof(double)) &&
         child.bytes(&r.unset, sizeof(double));
}

// The stored shape of a grid as the report gives it: each axis's file dimension.
stored_shape shape_of(const grid_file& g) {
  stored_shape s;
  s.lengths.assign(g.axes.size(), 0);
  for (const grid_axis& a : g.axes) {
    s.file_of.push_back(a.dimension);
    s.lengths[static_cast<std::size_t>(a.dimension)] = a.coord.size();
  }
  return s;
}

// One stored value of a classic type, big-endian at `p`, as T.
template <class T>
T decode(const unsigned char* p) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(p[0]);
  } else if constexpr (sizeof(T) == 2) {
    std::uint16_t u = 0;
    std::memcpy(&u, p, 2);
    return std::bit_cast<T>(__builtin_bswap16(u));
  } else if constexpr (sizeof(T) == 4) {
    std::uint32_t u = 0;
    std::memcpy(&u, p, 4);
    return std::bit_cast<T>(__builtin_bswap32(u));
  } else {
    std::uint64_t u = 0;
    std::memcpy(&u, p, 8);
    return std::bit_cast<T>(__builtin_bswap64(u));
  }
}

// A refused value met by a thread: its position in the file's order and its stored number.
struct refused_value {
  std::size_t at;
  double value;
};

// Reads, checks and places the values of classic type T, rows of the file's first dimension
// shared out over the pool's threads in runs of successive rows: a run's first refused value
// is the first in the file's order of any run at or after it, and the pool hands back the
// exception of the first run in order, so the refusal is the first in the file's order.
template <class T>
void read_rows(int fd, std::uint64_t begin, const grid_file& g, const value_rules& rules,
               const stored_shape& shape, double* values, spline::thread_pool* pool) {
  const std::size_t d = shape.lengths.size();
  const std::size_t n0 = shape.lengths[0];
  const std::size_t inner = shape.row();
  const std::size_t row_bytes = inner * sizeof(T);
  const walk in_row = walk_of(g, shape, d - 1);
  const bool down = g.axes[d - 1].flipped;
  const bool as_stored = stored_as_laid(rules, g);
  // About a megabyte of the file at a time.
  const std::size_t piece = std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes);
  const auto run = [&](std::size_t first, std::size_t end) {
    std::vector<unsigned char> raw(std::min(piece, end - first) * row_bytes);
    std::vector<T> stored(std::min(piece, end - first) * inner);
    std::vector<bool> hole;
    for (std::size_t r0 = first; r0 < end; r0 += piece) {
      const std::size_t m = std::min(piece, end - r0);
      const std::size_t bytes = m * row_bytes;
      const auto offset = static_cast<off_t>(begin + r0 * row_bytes);
      for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::pread(fd, raw.data() + got, bytes - got,
                                  offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw grid_file_error(std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0) throw grid_file_error("is cut short while its values are read");
        got += static_cast<std::size_t>(n);
      }
      for (std::size_t j = 0; j < m * inner; ++j) stored[j] = decode<T>(raw.data() + j * sizeof(T));
      if (rules.keep_holes) hole.assign(m * inner, false);
      const std::size_t bad = rules.first_refused(stored.data(), m * inner, hole);
      if (bad < m * inner) throw refused_value{r0 * inner + bad, static_cast<double>(stored[bad])};
      for (std::size_t r = r0; r < r0 + m; ++r) {
        double* to = values + (down ? n0 - 1 - r : r) * inner;
        const T* from = stored.data() + (r - r0) * inner;
        if (as_stored) {
          std::copy(from, from + inner, to);
        } else {
          lay_out(rules, in_row, static_cast<std::ptrdiff_t>((r - r0) * inner) + in_row.start,
                  stored.data(), hole, to);
        }
      }
    }
  };
  if (pool != nullptr) {
    // Each thread writes (and so faults in) the pages of its own rows.
    pool->for_each_slice(n0, piece, run);
  } else {
    run(0, n0);
  }
}

// Reads the values of `g` (a variable of type `type`, laid out by rows) from the netCDF-3 file
// at `path` into `values`. False, nothing thrown, when the header this reading finds does not
// declare the variable as the reading process reported it (the file changed in between, or
// the two readings of its header differ): the caller reads the values through the library.
bool read_direct(const std::string& path, const grid_file& g, const value_rules& rules, int type,
                 double* values, spline::thread_pool* pool) {
  const stored_shape shape = shape_of(g);
  if (!shape.by_rows()) return false;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw grid_file_error(path + ": cannot be opened: " + std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  classic_layout layout;
  std::string why;
  if (!read_classic_layout(fd, layout, why)) return false;
  const classic_variable* found = nullptr;
  for (const classic_variable& v : layout.variables) {
    if (v.name == g.variable) found = &v;
  }
  if (found == nullptr || found->record || found->type != type ||
      found->shape.size() != shape.lengths.size()) {
    return false;
  }
  for (std::size_t f = 0; f < shape.lengths.size(); ++f) {
    if (found->shape[f] != shape.lengths[f]) return false;
  }
  std::uint64_t end = 0;
  const std::uint64_t size = type == NC_DOUBLE ? 8 : type == NC_FLOAT || type == NC_INT ? 4
                             : type == NC_SHORT ? 2 : 1;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape.total()), size, &end) ||
      __builtin_add_overflow(end, found->begin, &end) || end > layout.file_size) {
    return false;
  }
  try {
    switch (type) {
      case NC_BYTE: read_rows<signed char>(fd, found->begin, g, rules, shape, values, pool); break;
      case NC_SHORT: read_rows<std::int16_t>(fd, found->begin, g, rules, shape, values, pool); break;
      case NC_INT: read_rows<std::int32_t>(fd, found->begin, g, rules, shape, values, pool); break;
      case NC_FLOAT: read_rows<float>(fd, found->begin, g, rules, shape, values, pool); break;
      default: read_rows<double>(fd, found->begin, g, rules, shape, values, pool); break;
    }
  } catch (const refused_value& r) {
    throw grid_file_error(path + ": " + node_refusal(rules, g, shape, r.at, r.value));
  } catch (const grid_file_error& e) {
    throw grid_file_error(path + ": " + e.what());
  }
  return true;
}

// Each band at least this large (or else fewer bands): a process of its own costs its start
// and its opening of the file.
constexpr std::uint64_t kBandBytes = std::uint64_t{16} << 20;

constexpr unsigned char kFrameBands = 'P';  // u64: the rows a band is made of a multiple of

int open_netcdf(const netcdf_library& lib, const std::string& path) {
  int ncid = -1;
  const int status = lib.nc_open(path.c_str(), NC_NOWRITE, &ncid);
  if (status == NC_ENOMEM) throw std::bad_alloc();
  if (status != NC_NOERR) {
    throw grid_file_error(path + ": cannot be read as netCDF: " + lib.nc_strerror(status));
  }
  return ncid;
}

// The values' frames of a reading process.
void send_frame(detail::report_writer& report, const float* v, std::size_t n) {
  report.tag(kFrameFloats);
  report.u64(n);
  report.bytes(v, n * sizeof *v);
}
void send_frame(detail::report_writer& report, const double* v, std::size_t n) {
  report.tag(kFrameValues);
  report.u64(n);
  report.bytes(v, n * sizeof *v);
}

// The child's work: open the file, read the grid, send it. With `bands`, a large variable
// that bands can read is not sent: the parent reads it by bands (read_band).
void read_and_send(const netcdf_library& lib, const std::string& path,
                   std::string_view variable, const netcdf_read_options& options,
                   const shape_rule& rule, bool direct, bool bands,
                   detail::child_context& context) {
  reader r(lib, path, open_netcdf(lib, path), options.keep_holes);
  const grid_file g = r.read_geometry(
      variable, rule, [&](std::uint64_t value_bytes) { context.values_known(value_bytes); });
  const value_rules rules = r.rules();
  detail::report_writer& report = context.report();
  report.tag(kFrameGrid);
  report.text(g.variable);
  report.u64(g.axes.size());
  for (const grid_axis& a : g.axes) send_axis(report, a);
  report.u64(g.pixel_registered ? 1u : 0u);
  if (direct && r.shape().by_rows() && direct_type(r.stored_type()) && r.contiguous_in_file()) {
    report.tag(kFrameRules);
    send_rules(report, rules, r.stored_type());
    return;
  }
  if (bands && r.shape().total() * sizeof(double) >= options.bands_from) {
    const std::size_t unit = r.band_unit();
    if (unit > 0 && unit < r.shape().lengths[0]) {
      report.tag(kFrameBands);
      report.u64(unit);
      return;
    }
  }
  r.send_values(g, rules, options.slab_bytes,
                [&](const auto* v, std::size_t n) { send_frame(report, v, n); });
}

// A band's child: the same variable, rows [rb, re) of its first dimension. The file must still
// hold what the first reading found (`rows` rows of `row` values).
void read_band(const netcdf_library& lib, const std::string& path, const std::string& variable,
               const netcdf_read_options& options, const shape_rule& rule, std::size_t rows,
               std::size_t row, std::size_t rb, std::size_t re, detail::child_context& context) {
  reader r(lib, path, open_netcdf(lib, path), options.keep_holes);
  const grid_file g = r.read_geometry(variable, rule, [&](std::uint64_t) {
    context.values_known((re - rb) * row * sizeof(double));
  });
  if (r.shape().lengths[0] != rows || r.shape().row() != row || !r.shape().by_rows()) {
    throw grid_file_error(path + ": changed while it was read");
  }
  const value_rules rules = r.rules();
  detail::report_writer& report = context.report();
  r.send_band(g, rules, options.slab_bytes, rb, re,
              [&](const auto* v, std::size_t n) { send_frame(report, v, n); });
}

// Receives `count` values in frames into `values`.
void receive_values(detail::child_reading& reading, double* values, std::size_t count,
                    std::vector<float>& floats) {
  detail::child_process& child = reading.frames();
  for (std::size_t got = 0; got < count;) {
    const unsigned char tag = reading.next_frame();
    std::uint64_t n = 0;
    if ((tag != kFrameValues && tag != kFrameFloats) || !child.u64(n) || n == 0 ||
        n > count - got) {
      throw reading.broken();
    }
    if (tag == kFrameValues) {
      if (!child.bytes(values + got, static_cast<std::size_t>(n) * sizeof(double))) {
        throw reading.broken();
      }
      got += static_cast<std::size_t>(n);
      continue;
    }
    // Floats a piece at a time through a small buffer, each widened (exactly) into its place.
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t piece = std::min<std::size_t>(left, std::size_t{1} << 16);
      floats.resize(piece);
      if (!child.bytes(floats.data(), piece * sizeof(float))) throw reading.broken();
      std::copy(floats.begin(), floats.end(), values + got);
      got += piece;
      left -= piece;
    }
  }
}

// The values of `g` read by bands of `unit`-row multiples of its file's first dimension, each
// band by a process of its own, the pipes received by the pool's threads: the library reads
// (and uncompresses) on as many processors as there are bands. A refusal is the first band's
// in the file's order, so the first refused node in that order. False, nothing read, when the
// bands' processes cannot all be started.
template <class Place>
bool read_by_bands(const netcdf_library& lib, const std::string& path, const grid_file& g,
                   const netcdf_read_options& options, const shape_rule& rule,
                   std::uint64_t file_size, std::size_t unit, std::size_t count, Place&& place) {
  const stored_shape shape = shape_of(g);
  const std::size_t n0 = shape.lengths[0];
  const std::size_t row = shape.row();
  const std::size_t units = (n0 + unit - 1) / unit;
  const std::size_t by_size = std::max<std::size_t>(
      1, static_cast<std::size_t>(count * sizeof(double) /
                                  std::min<std::uint64_t>(kBandBytes, options.bands_from + 1)));
  const std::size_t bands = std::min({static_cast<std::size_t>(options.pool->size()), units,
                                      by_size});
  const bool down = g.axes.back().flipped;
  struct band {
    std::size_t rb, re;
    std::unique_ptr<detail::child_reading> reading;
  };
  // The processes start before the values' storage is taken: none of them maps it. A system
  // that grants fewer processes than bands (a limit on processes, memory for their tables)
  // gets the one reading process after all.
  std::vector<band> parts(bands);
  try {
    for (std::size_t b = 0; b < bands; ++b) {
      band& part = parts[b];
      part.rb = std::min(n0, units * b / bands * unit);
      part.re = std::min(n0, units * (b + 1) / bands * unit);
      part.reading = std::make_unique<detail::child_reading>(
          path, kLibrary, file_size, [&, rb = part.rb, re = part.re](detail::child_context& c) {
            read_band(lib, path, g.variable, options, rule, n0, row, rb, re, c);
          });
    }
  } catch (const grid_file_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  double* values = place(g, count);
  options.pool->for_each_slice(bands, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> floats;
    for (std::size_t b = begin; b < end; ++b) {
      band& part = parts[b];
      // A band's rows in the layout: the same rows, or turned around with the first dimension.
      const std::size_t first = down ? n0 - part.re : part.rb;
      receive_values(*part.reading, values + first * row, (part.re - part.rb) * row, floats);
      part.reading->finish();
    }
  });
  return true;
}

// The grid, its values into the storage `place` gives for their count; with `direct`, the
// values of a netCDF-3 file are read here, straight from it, when the variable allows.
template <class Place>
grid_file read_in_child(const netcdf_library& lib, const std::string& path,
                        std::string_view variable, const netcdf_read_options& options,
                        const shape_rule& rule, std::uint64_t file_size, bool direct,
                        Place&& place) {
  const bool bands = options.pool != nullptr && options.pool->size() > 1;
  detail::child_reading reading(path, kLibrary, file_size, [&](detail::child_context& context) {
    read_and_send(lib, path, variable, options, rule, direct, bands, context);
  });
  if (reading.next_frame() != kFrameGrid) throw reading.broken();
  detail::child_process& child = reading.frames();
  grid_file g;
  g.kind = grid_kind::netcdf;
  std::uint64_t dims = 0;
  if (!child.text(g.variable) || !child.u64(dims) || dims < 1 ||
      dims > static_cast<std::uint64_t>(spline_max_dims)) {
    throw reading.broken();
  }
  g.axes.resize(static_cast<std::size_t>(dims));
  std::size_t count = 1;
  unsigned dimensions_seen = 0;
  for (grid_axis& a : g.axes) {
    if (!receive_axis(child, a)) throw reading.broken();
    if (__builtin_mul_overflow(count, a.coord.size(), &count) ||
        count > (std::size_t{1} << 56) || static_cast<std::size_t>(a.dimension) >= g.axes.size() ||
        (dimensions_seen & (1u << a.dimension)) != 0) {
      throw reading.broken();
    }
    dimensions_seen |= 1u << a.dimension;
  }
  std::uint64_t flags = 0;
  if (!child.u64(flags) || flags > 1) throw reading.broken();
  g.pixel_registered = flags == 1;
  unsigned char tag = reading.next_frame();
  if (tag == kFrameBands) {
    std::uint64_t unit = 0;
    if (!bands || !child.u64(unit) || unit == 0 || unit >= g.axes.back().coord.size() ||
        !shape_of(g).by_rows()) {
      throw reading.broken();
    }
    reading.finish();
    if (read_by_bands(lib, path, g, options, rule, file_size, static_cast<std::size_t>(unit),
                      count, place)) {
      return g;
    }
    netcdf_read_options one = options;
    one.bands_from = ~std::uint64_t{0};
    return read_in_child(lib, path, variable, one, rule, file_size, direct, place);
  }
  double* values = place(g, count);
  if (tag == kFrameRules) {
    value_rules rules;
    int type = 0;
    if (!receive_rules(child, rules, type)) throw reading.broken();
    rules.keep_holes = options.keep_holes;
    reading.finish();
    if (read_direct(path, g, rules, type, values, options.pool)) return g;
    return read_in_child(lib, path, variable, options, rule, file_size, false, place);
  }
  // The pages the values will fill are taken from the system across the threads meanwhile.
  const detail::page_taker pages(values, count, options.pool);
  // The values come in frames, so that a node refused late in the reading still arrives as
  // its refusal.
  reading.put_back(tag);
  std::vector<float> floats;
  receive_values(reading, values, count, floats);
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

// Opens what the library will read: a regular file with a netCDF signature, and a netCDF-3
// one whole. Returns its size; `classic` tells whether it is netCDF-3.
std::uint64_t checked_file_size(const netcdf_library& lib, const std::string& path,
                                bool& classic) {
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
    classic = std::memcmp(head, "CDF", 3) == 0;
    if (classic) check_classic_size(path, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return static_cast<std::uint64_t>(st.st_size);
}

// The 2-D reading, its values in `into` when given, else in the grid's own vector.
netcdf_grid read_grid(const std::string& path, std::string_view variable,
                      const netcdf_read_options& options, spline::block* into) {
  const netcdf_library lib;
  bool classic = false;
  const std::uint64_t size = checked_file_size(lib, path, classic);
  netcdf_grid out;
  grid_file g = read_in_child(lib, path, variable, options, two_d_rule(), size,
                              classic && options.direct,
                              [&](const grid_file&, std::size_t count) {
                                if (into != nullptr) {
                                  *into = spline::block(count);
                                  return into->data();
                                }
                                out.values.resize(count);
                                return out.values.data();
                              });
  const auto plain = [](grid_axis& a) { return netcdf_axis{a.name, std::move(a.coord), a.slack}; };
  out.variable = std::move(g.variable);
  out.lat_flipped = g.axes[1].flipped;
  out.lon_geographic = g.axes[0].geographic;
  out.pixel_registered = g.pixel_registered;
  out.lat = plain(g.axes[1]);
  out.lon = plain(g.axes[0]);
  return out;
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

void read_netcdf_axes(const std::string& path, std::string_view variable,
                      const netcdf_read_options& options, grid_file& out) {
  const netcdf_library lib;
  bool classic = false;
  const std::uint64_t size = checked_file_size(lib, path, classic);
  spline::block values;
  grid_file g = read_in_child(lib, path, variable, options, shape_rule{}, size,
                              classic && options.direct,
                              [&](const grid_file&, std::size_t count) {
                                values = spline::block(count);
                                return values.data();
                              });
  out.kind = grid_kind::netcdf;
  out.variable = std::move(g.variable);
  out.axes = std::move(g.axes);
  out.values = std::move(values);
  out.pixel_registered = g.pixel_registered;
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
                             const netcdf_read_options& options, spline::block&) {
  return read_netcdf_grid(path, variable, options);
}

void read_netcdf_axes(const std::string& path, std::string_view variable,
                      const netcdf_read_options& options, grid_file&) {
  read_netcdf_grid(path, variable, options);
}

#endif

}  // namespace gridspline::grid
