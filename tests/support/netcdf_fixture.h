// Small netCDF files written with the netCDF library for the reader's tests: a 2-D variable on
// latitude and longitude coordinate variables, in any of the four formats.
#pragma once

#include <gtest/gtest.h>
#include <netcdf.h>

#include <string>
#include <utility>
#include <vector>

namespace netcdf_fixture {

inline void ok(int status) { ASSERT_EQ(status, NC_NOERR) << nc_strerror(status); }

// One small file: a 2-D variable on latitude and longitude coordinate variables.
struct nc_spec {
  int format = NC_CLOBBER;  // | NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4
  std::string lat_name = "lat";
  std::string lon_name = "lon";
  std::string lat_units = "degrees_north";
  std::string lon_units = "degrees_east";
  nc_type coord_type = NC_DOUBLE;
  std::vector<double> lat;  // as stored (packed when coord_attributes pack them)
  std::vector<double> lon;
  bool lon_first = false;  // z(lon, lat) instead of z(lat, lon)
  std::string var = "z";
  nc_type var_type = NC_FLOAT;
  std::vector<double> values;  // in file order, as stored
  std::vector<std::pair<std::string, double>> attributes;  // numeric, of the variable's type
  std::vector<std::pair<std::string, std::string>> text_attributes;  // of the variable
  std::vector<std::pair<std::string, double>> coord_attributes;  // doubles, on both coordinates
  std::vector<std::pair<std::string, std::string>> coord_text_attributes;
  std::string extra_var;       // a second 2-D variable on the same dimensions
};

inline void put_text(int nc, int var, const std::string& name, const std::string& text) {
  ok(nc_put_att_text(nc, var, name.c_str(), text.size(), text.c_str()));
}

inline void write_nc(const std::string& path, const nc_spec& s) {
  int nc = 0;
  ok(nc_create(path.c_str(), s.format, &nc));
  int dlat = 0, dlon = 0, vlat = 0, vlon = 0, vz = 0, vx = 0;
  ok(nc_def_dim(nc, s.lat_name.c_str(), s.lat.size(), &dlat));
  ok(nc_def_dim(nc, s.lon_name.c_str(), s.lon.size(), &dlon));
  ok(nc_def_var(nc, s.lat_name.c_str(), s.coord_type, 1, &dlat, &vlat));
  ok(nc_def_var(nc, s.lon_name.c_str(), s.coord_type, 1, &dlon, &vlon));
  if (!s.lat_units.empty()) put_text(nc, vlat, "units", s.lat_units);
  if (!s.lon_units.empty()) put_text(nc, vlon, "units", s.lon_units);
  for (const int v : {vlat, vlon}) {
    for (const auto& [name, value] : s.coord_attributes) {
      ok(nc_put_att_double(nc, v, name.c_str(), NC_DOUBLE, 1, &value));
    }
    for (const auto& [name, text] : s.coord_text_attributes) put_text(nc, v, name, text);
  }
  const int dims[2] = {s.lon_first ? dlon : dlat, s.lon_first ? dlat : dlon};
  ok(nc_def_var(nc, s.var.c_str(), s.var_type, 2, dims, &vz));
  for (const auto& [name, value] : s.attributes) {
    // Fill values take the variable's type; scale and offset the unpacked one.
    const bool fill = name == "_FillValue" || name == "missing_value";
    ok(nc_put_att_double(nc, vz, name.c_str(), fill ? s.var_type : NC_DOUBLE, 1, &value));
  }
  for (const auto& [name, text] : s.text_attributes) put_text(nc, vz, name, text);
  if (!s.extra_var.empty()) ok(nc_def_var(nc, s.extra_var.c_str(), NC_DOUBLE, 2, dims, &vx));
  ok(nc_enddef(nc));
  ok(nc_put_var_double(nc, vlat, s.lat.data()));
  ok(nc_put_var_double(nc, vlon, s.lon.data()));
  ok(nc_put_var_double(nc, vz, s.values.data()));
  if (!s.extra_var.empty()) ok(nc_put_var_double(nc, vx, s.values.data()));
  ok(nc_close(nc));
}

inline std::vector<double> line(double first, double step, int n) {
  std::vector<double> v;
  for (int k = 0; k < n; ++k) v.push_back(first + k * step);
  return v;
}

// 3 latitudes by 4 longitudes; value 10 * row + column, rows south to north.
inline nc_spec small_grid() {
  nc_spec s;
  s.lat = line(40.0, 0.5, 3);
  s.lon = line(8.0, 0.5, 4);
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 4; ++i) s.values.push_back(10.0 * j + i);
  }
  return s;
}

inline std::vector<double> small_values() { return small_grid().values; }

// The four formats, by the name a test reports them under.
struct format_case {
  const char* name;
  int format;
};
inline constexpr format_case kFormats[] = {{"classic", NC_CLOBBER},
                                           {"offset64", NC_CLOBBER | NC_64BIT_OFFSET},
                                           {"data64", NC_CLOBBER | NC_64BIT_DATA},
                                           {"netcdf4", NC_CLOBBER | NC_NETCDF4}};

}  // namespace netcdf_fixture

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include <gridspline/grid/netcdf_grid.h>

namespace netcdf_fixture {

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The small grid in each format of kFormats, with a text and a fill-value attribute, as bytes:
// the originals that damaged copies are made from.
inline std::vector<std::string> damage_originals() {
  std::vector<std::string> originals;
  for (const format_case& f : kFormats) {
    nc_spec s = small_grid();
    s.format = f.format;
    s.text_attributes = {{"long_name", "depth"}};
    s.attributes = {{"_FillValue", -9999.0}};
    write_nc("original.nc", s);
    originals.push_back(file_bytes("original.nc"));
  }
  return originals;
}

// How the reading of a damaged copy ended.
enum class damage_outcome { read, refused, crashed, stopped, failed };

// Reads `path`, which must be read or refused with one line naming the file; never a crash, a
// hang, another exception, or a reading process that ended without its report.
inline damage_outcome read_damaged(const std::string& path, const std::string& recipe) {
  try {
    gridspline::grid::read_netcdf_grid(path, "");
    return damage_outcome::read;
  } catch (const gridspline::grid::grid_file_error& e) {
    const std::string what = e.what();
    const bool sound = what.rfind(path + ": ", 0) == 0 && what.find('\n') == std::string::npos &&
                       what.find("before it reported") == std::string::npos &&
                       what.find("was lost") == std::string::npos;
    EXPECT_TRUE(sound) << recipe << ": " << what;
    if (!sound) return damage_outcome::failed;
    const bool crash = what.find("crashed") != std::string::npos;
    const bool stop = what.find("did not finish") != std::string::npos;
    if (crash || stop) std::cout << recipe << ": " << what << "\n";
    return crash ? damage_outcome::crashed : stop ? damage_outcome::stopped
                                                  : damage_outcome::refused;
  } catch (const std::exception& e) {
    ADD_FAILURE() << recipe << ": " << e.what();
    return damage_outcome::failed;
  }
}

// Damaged copies of the small grid in each format, made from a seed: bytes overwritten, bits
// flipped, counts and lengths set to extremes, the file cut or a piece repeated. Each is
// checked by read_damaged. Returns how many were read.
inline int check_mutants(int count, std::uint64_t seed) {
  const std::vector<std::string> originals = damage_originals();
  static constexpr std::uint64_t kExtremes[] = {0,
                                               1,
                                               0x7FFFFFFF,
                                               0x80000000,
                                               0xFFFFFFFF,
                                               std::uint64_t{1} << 40,
                                               std::uint64_t{1} << 62,
                                               std::uint64_t{1} << 63,
                                               ~std::uint64_t{0}};
  std::mt19937_64 rng(seed);
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int read = 0, crashed = 0, stopped = 0;
  for (int m = 0; m < count; ++m) {
    const std::size_t which = static_cast<std::size_t>(m) % originals.size();
    std::string bytes = originals[which];
    std::ostringstream recipe;
    recipe << "mutant " << m << " of seed " << seed << " (" << kFormats[which].name << "):";
    const std::size_t edits = 1 + pick(3);
    for (std::size_t e = 0; e < edits && !bytes.empty(); ++e) {
      // Headers sit in the first few hundred bytes; most edits go there.
      const std::size_t span =
          pick(2) == 0 ? bytes.size() : std::min<std::size_t>(bytes.size(), 512);
      std::size_t at = pick(span);
      switch (pick(5)) {
        case 0:
          bytes[at] = static_cast<char>(pick(256));
          recipe << " byte " << at << "="
                 << static_cast<int>(static_cast<unsigned char>(bytes[at]));
          break;
        case 1:
          {
            const int bit = static_cast<int>(pick(8));
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
            recipe << " bit " << bit << " at " << at;
          }
          break;
        case 2: {
          const std::uint64_t v = kExtremes[pick(std::size(kExtremes))];
          const std::size_t width = pick(2) == 0 ? 4 : 8;
          at -= at % 4;
          for (std::size_t k = 0; k < width && at + k < bytes.size(); ++k) {
            bytes[at + k] = static_cast<char>(v >> (8 * (width - 1 - k)));
          }
          recipe << " " << width << " bytes at " << at << "=" << v;
          break;
        }
        case 3:
          bytes.resize(std::max<std::size_t>(at, 4));
          recipe << " cut to " << bytes.size();
          break;
        default: {
          const std::size_t len = std::min<std::size_t>(1 + pick(64), bytes.size() - at);
          bytes.insert(at, bytes.substr(at, len));
          recipe << " repeat " << len << " at " << at;
          break;
        }
      }
    }
    put_bytes("mutant.nc", bytes);
    switch (read_damaged("mutant.nc", recipe.str())) {
      case damage_outcome::read: ++read; break;
      case damage_outcome::crashed: ++crashed; break;
      case damage_outcome::stopped: ++stopped; break;
      default: break;
    }
  }
  std::cout << count << " damaged files (seed " << seed << "): " << read << " read, "
            << count - read << " refused, of which " << crashed << " crashed the library and "
            << stopped << " were stopped\n";
  return read;
}

}  // namespace netcdf_fixture

namespace netcdf_fixture {

// One edit of an original: `width` bytes at `at` set to `value` (big-endian), or, with width 0,
// the `value` bytes from `at` on repeated in place.
struct damage {
  std::size_t at;
  std::size_t width;
  std::uint64_t value;
};

inline std::string damaged(std::string bytes, const damage& d) {
  if (d.width == 0) {
    bytes.insert(d.at, bytes.substr(d.at, static_cast<std::size_t>(d.value)));
    return bytes;
  }
  for (std::size_t k = 0; k < d.width && d.at + k < bytes.size(); ++k) {
    bytes[d.at + k] = static_cast<char>(d.value >> (8 * (d.width - 1 - k)));
  }
  return bytes;
}

}  // namespace netcdf_fixture
