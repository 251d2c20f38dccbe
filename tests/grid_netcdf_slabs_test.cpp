// The netCDF reader shares a large variable's reading out: slabs of its first dimension at a
// time, a netCDF-3 variable's values read straight from the file by threads, a netCDF-4 one by
// bands of rows in processes of their own. None of that may change what a file gives. Each
// small file (written by ncgen from CDL text) is read whole, one row per slab, and two rows
// per slab (so that the last slab is partial), each with and without a thread pool, directly
// and through the reading process, and by bands; every reading must give the same axes and the
// same values bit for bit, or the same refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gridspline/grid/grid_file.h>
#include <gridspline/grid/netcdf_grid.h>
#include <gridspline/spline/thread_pool.h>
#include "support/test_support.h"

using namespace gridspline;
using ::testing::HasSubstr;
using testing_support::ScratchDir;
using testing_support::write_file;

namespace {

using index_t = std::vector<std::size_t>;  // a node's indices in the file's dimension order

struct dim {
  std::string name;
  std::string units;
  std::vector<double> coord;  // as stored: decreasing for a flipped axis
};

const dim kLatUp{"lat", "degrees_north", {40.0, 40.5, 41.0, 41.5, 42.0}};
const dim kLatDown{"lat", "degrees_north", {42.0, 41.5, 41.0, 40.5, 40.0}};
const dim kLat4Down{"lat", "degrees_north", {11.0, 10.0, 9.0, 8.0}};
const dim kLat2Down{"lat", "degrees_north", {-1.0, -2.0}};
const dim kLat2{"lat", "degrees_north", {-3.0, -2.5}};
const dim kLat3{"lat", "degrees_north", {0.0, 1.0, 2.0}};
const dim kLon3{"lon", "degrees_east", {8.0, 8.25, 8.5}};
const dim kLon4{"lon", "degrees_east", {100.0, 101.0, 102.0, 103.0}};
const dim kLon3Down{"lon", "degrees_east", {8.5, 8.25, 8.0}};
const dim kLon2Down{"lon", "degrees_east", {21.0, 20.0}};
const dim kDepth5{"depth", "km", {0.0, 2.0, 5.0, 10.0, 20.0}};
const dim kDepth5Down{"depth", "km", {20.0, 10.0, 5.0, 2.0, 0.0}};
const dim kDepth2{"depth", "km", {1.0, 3.0}};
const dim kTime3{"time", "days since 2000-01-01", {0.0, 1.0, 3.0}};

// A number that tells every node apart, exact in a float: the indices as base-16 digits, in
// quarters, plus one.
double tag(const index_t& i) {
  double t = 0.0;
  for (std::size_t k : i) t = t * 16.0 + static_cast<double>(k);
  return t * 0.25 + 1.0;
}

std::string text(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

// The stored value of a node: a CDL literal ("NaN", "Infinity", "_" for the fill value, or a
// number).
using stored_fn = std::function<std::string(const index_t&)>;
// What the reading gives for a node: its unpacked value, NaN for a hole.
using value_fn = std::function<double(const index_t&)>;

struct slab_case {
  const char* name;
  std::vector<dim> dims;  // the variable's dimensions in file order
  std::string type;       // the CDL type of the variable
  std::string attributes;  // CDL attribute lines of the variable "v"
  const char* kind;        // ncgen's -k format, "" for the classic one
  bool keep_holes;
  std::vector<int> layout;  // the file dimension of each layout axis
  stored_fn stored;
  value_fn value;     // for a file that is read
  std::string refusal;  // for a file that is refused: what the message says
};

std::string cdl(const slab_case& c) {
  std::ostringstream s;
  s << "netcdf g {\ndimensions:\n";
  for (const dim& d : c.dims) s << " " << d.name << " = " << d.coord.size() << " ;\n";
  s << "variables:\n";
  for (const dim& d : c.dims) {
    s << " double " << d.name << "(" << d.name << ") ;\n";
    s << "  " << d.name << ":units = \"" << d.units << "\" ;\n";
  }
  s << " " << c.type << " v(";
  for (std::size_t k = 0; k < c.dims.size(); ++k) s << (k ? ", " : "") << c.dims[k].name;
  s << ") ;\n" << c.attributes << "data:\n";
  for (const dim& d : c.dims) {
    s << " " << d.name << " = ";
    for (std::size_t k = 0; k < d.coord.size(); ++k) s << (k ? ", " : "") << text(d.coord[k]);
    s << " ;\n";
  }
  s << " v = ";
  index_t i(c.dims.size(), 0);
  for (bool first = true;; first = false) {
    s << (first ? "" : ", ") << c.stored(i);
    std::size_t k = i.size();
    while (k-- > 0 && ++i[k] == c.dims[k].coord.size()) i[k] = 0;
    if (k == static_cast<std::size_t>(-1)) break;
  }
  s << " ;\n}\n";
  return s.str();
}

void make(const std::string& path, const slab_case& c) {
  const std::string text_of = cdl(c);
  write_file(path + ".cdl", text_of);
  const std::string kind = *c.kind ? std::string(" -k ") + c.kind : std::string();
  const int st = std::system(("ncgen" + kind + " -o " + path + " " + path + ".cdl 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text_of;
}

bool skipped() {
  return !grid::netcdf_supported() || std::system("command -v ncgen >/dev/null 2>&1") != 0;
}

// Stored values: the tag of every node but those listed, which hold the given literals.
struct mark {
  index_t at;
  std::string literal;
};
stored_fn tags_with(std::vector<mark> marks) {
  return [marks](const index_t& i) {
    for (const mark& m : marks) {
      if (m.at == i) return m.literal;
    }
    return text(tag(i));
  };
}
// Expected values: the tag of every node, NaN at the holes.
value_fn tags_but(std::vector<index_t> holes) {
  return [holes](const index_t& i) {
    for (const index_t& h : holes) {
      if (h == i) return std::nan("");
    }
    return tag(i);
  };
}

// A short packed as 0.5 x stored + 10, the stored numbers reaching below zero.
double packed_short(const index_t& i) { return tag(i) * 4.0 - 20.0; }

const std::vector<slab_case>& cases() {
  static const std::vector<slab_case> all = {
      {"2-D, latitude increasing", {kLatUp, kLon3}, "double", "", "", false, {1, 0},
       tags_with({}), tags_but({}), ""},
      {"2-D, latitude decreasing", {kLatDown, kLon3}, "double", "", "", false, {1, 0},
       tags_with({}), tags_but({}), ""},
      {"2-D, longitude decreasing", {kLatUp, kLon3Down}, "double", "", "", false, {1, 0},
       tags_with({}), tags_but({}), ""},
      {"2-D stored longitude first", {kLon3, kLatUp}, "double", "", "", false, {0, 1},
       tags_with({}), tags_but({}), ""},
      {"3-D, middle axis decreasing", {kDepth5, kLat4Down, kLon3}, "double", "", "", false,
       {2, 1, 0}, tags_with({}), tags_but({}), ""},
      {"4-D, two axes decreasing", {kTime3, kDepth2, kLat2Down, kLon2Down}, "double", "", "",
       false, {3, 2, 1, 0}, tags_with({}), tags_but({}), ""},
      {"short, scaled and offset", {kLatUp, kLon3}, "short",
       "  v:scale_factor = 0.5 ;\n  v:add_offset = 10. ;\n", "", false, {1, 0},
       [](const index_t& i) { return text(packed_short(i)); },
       [](const index_t& i) { return packed_short(i) * 0.5 + 10.0; }, ""},
      {"short read unsigned, latitude decreasing", {kLatDown, kLon3}, "short",
       "  v:_Unsigned = \"true\" ;\n  v:scale_factor = 0.25 ;\n", "", false, {1, 0},
       [](const index_t& i) { return text(packed_short(i)); },
       [](const index_t& i) {
         const double s = packed_short(i);
         return (s < 0.0 ? s + 65536.0 : s) * 0.25;
       },
       ""},
      {"float, first axis decreasing", {kDepth5Down, kLat2, kLon3}, "float", "", "", false,
       {2, 1, 0}, tags_with({}), tags_but({}), ""},
      // Holes in three different rows, of each kind.
      {"holes kept", {kLatUp, kLon3}, "double",
       "  v:_FillValue = -9999. ;\n  v:missing_value = -8888. ;\n", "", true, {1, 0},
       tags_with({{{0, 1}, "-9999."}, {{2, 2}, "-8888."}, {{4, 0}, "NaN"}}),
       tags_but({{0, 1}, {2, 2}, {4, 0}}), ""},
      // The type's default fill value too (no _FillValue), read from the file's end.
      {"holes kept, first axis decreasing", {kDepth5Down, kLat2, kLon3}, "float",
       "  v:missing_value = -5.f ;\n", "", true, {2, 1, 0},
       tags_with({{{0, 1, 2}, "_"}, {{1, 0, 0}, "NaN"}, {{3, 1, 1}, "-5.f"},
                  {{4, 0, 2}, "NaN"}}),
       tags_but({{0, 1, 2}, {1, 0, 0}, {3, 1, 1}, {4, 0, 2}}), ""},
      {"netCDF-4 chunked", {kLatUp, kLon4}, "double",
       "  v:_ChunkSizes = 2, 3 ;\n  v:_DeflateLevel = 1 ;\n", "nc4", false, {1, 0},
       tags_with({}), tags_but({}), ""},
      {"netCDF-4 chunked, first axis decreasing, holes kept", {kDepth5Down, kLat3, kLon3Down},
       "double", "  v:_ChunkSizes = 2, 3, 2 ;\n  v:_DeflateLevel = 1 ;\n", "nc4", true,
       {2, 1, 0}, tags_with({{{1, 2, 0}, "NaN"}, {{4, 0, 1}, "NaN"}}),
       tags_but({{1, 2, 0}, {4, 0, 1}}), ""},

      // Refusals: two bad nodes in different slabs; the message names the first in the
      // file's order, however the rows are read.
      {"refused, latitude increasing", {kLatUp, kLon3}, "double",
       "  v:missing_value = -8888. ;\n", "", false, {1, 0},
       tags_with({{{1, 2}, "-8888."}, {{3, 0}, "NaN"}}), nullptr,
       "node v[1][2] at latitude 40.5, longitude 8.5 is the missing_value -8888"},
      {"refused, latitude decreasing", {kLatDown, kLon3}, "double",
       "  v:_FillValue = -9999. ;\n", "", false, {1, 0},
       tags_with({{{1, 1}, "-9999."}, {{3, 2}, "NaN"}}), nullptr,
       "node v[1][1] at latitude 41.5, longitude 8.25 is the _FillValue -9999"},
      {"refused, 3-D first axis decreasing", {kDepth5Down, kLat2, kLon3}, "float", "", "", false,
       {2, 1, 0}, tags_with({{{0, 1, 1}, "_"}, {{4, 0, 0}, "NaN"}}), nullptr,
       "node v[0][1][1] at latitude -2.5, longitude 8.25, depth 20 is the default fill value"},
      // An infinity is refused with holes kept, though a hole precedes it.
      {"refused infinity, holes kept, latitude decreasing", {kLatDown, kLon3}, "double", "",
       "", true, {1, 0},
       tags_with({{{1, 0}, "Infinity"}, {{3, 1}, "-Infinity"}, {{4, 2}, "NaN"},
                  {{0, 2}, "NaN"}}),
       nullptr, "node v[1][0] at latitude 41.5, longitude 8 is not finite (inf)"},
      {"refused, netCDF-4 chunked, latitude decreasing", {kLatDown, kLon4}, "double",
       "  v:_ChunkSizes = 2, 3 ;\n  v:_DeflateLevel = 1 ;\n", "nc4", false, {1, 0},
       tags_with({{{0, 3}, "NaN"}, {{4, 0}, "NaN"}}), nullptr,
       "node v[0][3] at latitude 42, longitude 103 is NaN"},
  };
  return all;
}

// A reading: the grid, or the refusal's message.
struct outcome {
  grid::grid_file g;
  std::string refusal;
};

// How a reading is shared out (grid::netcdf_read_options): none of it may change what it gives.
struct mode {
  std::size_t slab_bytes;
  spline::thread_pool* pool;
  bool direct;            // a netCDF-3 variable's values read straight from the file
  std::uint64_t bands_from;  // from this many bytes, read by bands of rows in processes of their own
};

outcome read(const std::string& path, const mode& m, bool keep_holes) {
  grid::netcdf_read_options options;
  options.slab_bytes = m.slab_bytes;
  options.pool = m.pool;
  options.direct = m.direct;
  options.bands_from = m.bands_from;
  options.keep_holes = keep_holes;
  outcome o;
  try {
    grid::read_netcdf_axes(path, "", options, o.g);
  } catch (const grid::grid_file_error& e) {
    o.refusal = e.what();
  }
  return o;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The value the case gives for layout node p of `g`.
double expected_at(const slab_case& c, const grid::grid_file& g, std::size_t p) {
  index_t i(c.dims.size(), 0);
  for (const grid::grid_axis& a : g.axes) {
    const std::size_t n = a.coord.size();
    const std::size_t k = p % n;
    p /= n;
    i[static_cast<std::size_t>(a.dimension)] = a.flipped ? n - 1 - k : k;
  }
  return c.value(i);
}

// Every way of reading `path`: slabs of the whole variable, of one row, and of two rows (a
// partial last slab for an odd count of rows), each without and with a pool; a netCDF-3
// variable's values also read straight from the file; with the pool, also by bands of rows in
// processes of their own (every variable counting as large).
template <class Check>
void each_reading(const slab_case& c, const std::string& path, Check&& check) {
  std::size_t row_bytes = sizeof(double);
  for (std::size_t k = 1; k < c.dims.size(); ++k) row_bytes *= c.dims[k].coord.size();
  spline::thread_pool pool(4);
  const std::uint64_t never = ~std::uint64_t{0};
  for (const std::size_t slab_bytes : {std::size_t{1} << 40, std::size_t{1}, 2 * row_bytes}) {
    for (const mode& m : {mode{slab_bytes, nullptr, false, never},
                          mode{slab_bytes, nullptr, true, never},
                          mode{slab_bytes, &pool, false, never}, mode{slab_bytes, &pool, true, never},
                          mode{slab_bytes, &pool, false, 0}}) {
      SCOPED_TRACE("slab_bytes " + std::to_string(slab_bytes) + (m.pool ? ", pool" : ", no pool") +
                   (m.direct ? ", direct" : "") + (m.bands_from == 0 ? ", bands" : ""));
      check(read(path, m, c.keep_holes));
    }
  }
}

}  // namespace

// The axes and values come out the same in every mode, and each node holds its own value (a
// hole NaN) at its place in the layout.
TEST(NetcdfSlabs, EveryModeReadsTheSameGrid) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  for (const slab_case& c : cases()) {
    if (!c.refusal.empty()) continue;
    SCOPED_TRACE(c.name);
    make("g.nc", c);
    bool first = true;
    std::vector<grid::grid_axis> axes;
    std::vector<double> values;
    each_reading(c, "g.nc", [&](const outcome& o) {
      ASSERT_EQ(o.refusal, "");
      const grid::grid_file& g = o.g;
      ASSERT_EQ(g.axes.size(), c.layout.size());
      std::vector<double> got(g.values.data(), g.values.data() + g.values.size());
      if (first) {
        // The reference: its geometry from the case, each value from its node's indices.
        for (std::size_t a = 0; a < g.axes.size(); ++a) {
          const dim& d = c.dims[static_cast<std::size_t>(c.layout[a])];
          EXPECT_EQ(g.axes[a].dimension, c.layout[a]);
          EXPECT_EQ(g.axes[a].name, d.name);
          const bool down = d.coord.size() > 1 && d.coord.back() < d.coord.front();
          EXPECT_EQ(g.axes[a].flipped, down);
          std::vector<double> up = d.coord;
          if (down) up.assign(d.coord.rbegin(), d.coord.rend());
          EXPECT_EQ(g.axes[a].coord, up);
        }
        std::size_t count = 1;
        for (const dim& d : c.dims) count *= d.coord.size();
        ASSERT_EQ(got.size(), count);
        for (std::size_t p = 0; p < count; ++p) {
          const double want = expected_at(c, g, p);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got[p])) << "node " << p << " holds " << got[p];
          } else {
            EXPECT_EQ(got[p], want) << "node " << p;
          }
        }
        axes = g.axes;
        values = got;
        first = false;
        return;
      }
      ASSERT_EQ(g.axes.size(), axes.size());
      for (std::size_t a = 0; a < axes.size(); ++a) {
        EXPECT_EQ(g.axes[a].name, axes[a].name);
        EXPECT_TRUE(same_bits(g.axes[a].coord, axes[a].coord));
        EXPECT_EQ(g.axes[a].flipped, axes[a].flipped);
        EXPECT_EQ(g.axes[a].role, axes[a].role);
        EXPECT_EQ(g.axes[a].geographic, axes[a].geographic);
        EXPECT_EQ(g.axes[a].dimension, axes[a].dimension);
        EXPECT_EQ(std::memcmp(&g.axes[a].slack, &axes[a].slack, sizeof(double)), 0);
      }
      EXPECT_TRUE(same_bits(got, values));
    });
  }
}

// A file with two refused nodes in different slabs is refused in every mode with one message,
// which names the first of them in the file's order.
TEST(NetcdfSlabs, EveryModeRefusesTheFirstBadNode) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  ScratchDir dir;
  for (const slab_case& c : cases()) {
    if (c.refusal.empty()) continue;
    SCOPED_TRACE(c.name);
    make("g.nc", c);
    std::string message;
    each_reading(c, "g.nc", [&](const outcome& o) {
      ASSERT_NE(o.refusal, "");
      if (message.empty()) {
        message = o.refusal;
        EXPECT_THAT(message, HasSubstr("g.nc"));
        EXPECT_THAT(message, HasSubstr(c.refusal));
      }
      EXPECT_EQ(o.refusal, message);
    });
  }
}

// A system that grants fewer processes than the bands (a limit on a user's processes, as batch
// systems set) gets the variable through the one reading process after all: the same grid,
// not a refusal. Run in a child process as a user of its own, which a process limit binds.
TEST(NetcdfSlabs, TooFewProcessesForTheBandsReadThroughOne) {
  if (skipped()) GTEST_SKIP() << "no netCDF reading or no ncgen";
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the reading as another user under a process limit";
  }
  ScratchDir dir;
  const auto found = std::find_if(cases().begin(), cases().end(), [](const slab_case& c) {
    return std::string(c.name) == "netCDF-4 chunked";
  });
  ASSERT_NE(found, cases().end());
  make("g.nc", *found);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod("g.nc", 0644), 0);
  const std::uint64_t never = ~std::uint64_t{0};
  const outcome whole = read("g.nc", mode{std::size_t{1} << 40, nullptr, false, never}, false);
  ASSERT_EQ(whole.refusal, "");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A user nothing else runs as; room for this process, its pool's three workers and one
    // reading process at a time: the first band starts, the second cannot.
    constexpr uid_t kAlone = 64999;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kAlone) != 0 || ::setuid(kAlone) != 0) {
      ::_exit(2);
    }
    spline::thread_pool pool(4);
    if (pool.size() != 4) ::_exit(3);
    const struct rlimit limit = {5, 5};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(4);
    const outcome banded = read("g.nc", mode{1, &pool, false, 0}, false);
    const bool same =
        banded.refusal.empty() && banded.g.values.size() == whole.g.values.size() &&
        std::memcmp(banded.g.values.data(), whole.g.values.data(),
                    whole.g.values.size() * sizeof(double)) == 0;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 2) {
    // A container may map no such user, or grant fewer threads.
    GTEST_SKIP() << "cannot run the reading as another user under a process limit here (step "
                 << WEXITSTATUS(status) << ")";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another grid or a refusal";
}
