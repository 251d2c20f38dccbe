/*
 * Decides whether a grid's longitudes close into a full circle, and rearranges grids that do. The
 * test compares a number of steps with 360 degrees: nx steps mean the circle closes without a
 * repeated column, nx - 1 steps mean the last column sits on the first. global_layout adds the
 * comparison of values and holes, and make_global acts on its answer, changing geometry, values
 * and holes together. circle_order then works on the nodes alone, finding the column from which
 * the wrapped longitudes increase.
 */
#include <gridspline/grid/global.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <gridspline/grid/netcdf_grid.h>

namespace gridspline::grid {

namespace {

// Whether lon0 + count * dlon lies on lon0 + 360, to the coordinate tolerance of the reader.
bool reaches_turn(double lon0, double dlon, double count) {
  const double tolerance =
      kSpacingTolerance * dlon + 2.0 * FLT_EPSILON * (std::fabs(lon0) + full_turn);
  return std::fabs(count * dlon - full_turn) <= tolerance;
}
bool reaches_turn(const geometry& g, double count) { return reaches_turn(g.lon0, g.dlon(), count); }

// Equal as node values: the same number, or both holes.
bool same_node(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The flags of a mask without its last column.
void drop_last_flags(int nx, int ny, std::vector<std::uint8_t>& flags) {
  const auto w = static_cast<std::size_t>(nx);
  // Row 0 is already in place. Later rows move towards the front in increasing order, so none is
  // overwritten before it is moved; source and target can overlap (with nx = 3, row 1 goes from
  // 3..4 to 2..3), hence memmove.
  for (std::size_t j = 1; j < static_cast<std::size_t>(ny); ++j) {
    std::memmove(flags.data() + j * (w - 1), flags.data() + j * w, w - 1);
  }
  flags.resize((w - 1) * static_cast<std::size_t>(ny));
}

}  // namespace

longitude_layout axis_layout(std::span<const double> x, int k) {
  const std::size_t n = x.size();
  if (n < 2 || !std::isfinite(x[0]) || !std::isfinite(x[n - 1]) || !(x[0] < x[n - 1])) return {};
  const double count = static_cast<double>(n);
  const double step = (x[n - 1] - x[0]) / (count - 1.0);
  const int columns = static_cast<int>(n);
  // Nodes 0, 90, 180, 270 have step 90 and 4 * 90 = 360: periodic as they stand. With 360 added, 5
  // * 90 misses but 4 * 90 fits, so the last node is to be dropped if the remaining 4 are at least
  // k.
  if (reaches_turn(x[0], step, count)) return {columns >= k, false};
  if (reaches_turn(x[0], step, count - 1.0)) return {columns - 1 >= k, columns - 1 >= k};
  return {};
}

bool covers_circle(const geometry& g, int kx) {
  try {
    g.validate();
  } catch (const std::invalid_argument&) {
    return false;
  }
  return g.nx >= kx && reaches_turn(g, static_cast<double>(g.nx));
}

longitude_layout global_layout(const geometry& g, std::span<const double> values, int kx,
                               const hole_mask& holes) {
  try {
    g.validate();
  } catch (const std::invalid_argument&) {
    return {};
  }
  const auto nx = static_cast<std::size_t>(g.nx);
  const auto ny = static_cast<std::size_t>(g.ny);
  if (values.size() != nx * ny) return {};
  if (reaches_turn(g, static_cast<double>(g.nx))) return {g.nx >= kx, false};
  if (g.nx >= 2 && reaches_turn(g, static_cast<double>(g.nx) - 1.0)) {
    for (std::size_t j = 0; j < ny; ++j) {
      const bool hole_first = !holes.empty() && holes.hole(0, static_cast<int>(j));
      const bool hole_last = !holes.empty() && holes.hole(g.nx - 1, static_cast<int>(j));
      // A hole in only one of the two columns means they differ; where both are holes the stored
      // values are not compared.
      if (hole_first != hole_last) return {};
      if (!hole_first && !same_node(values[j * nx], values[j * nx + nx - 1])) return {};
    }
    // Both flags fall together: with nx = 4 and kx = 4 only 3 columns would remain, so the
    // repeated column stays.
    return {g.nx - 1 >= kx, g.nx - 1 >= kx};
  }
  return {};
}

geometry without_last_column(const geometry& g) {
  geometry d = g;
  d.nx = g.nx - 1;
  return d;
}

void drop_last_column(int nx, int ny, std::span<double> values) {
  const auto w = static_cast<std::size_t>(nx);
  for (std::size_t j = 1; j < static_cast<std::size_t>(ny); ++j) {
    std::memmove(values.data() + j * (w - 1), values.data() + j * w, (w - 1) * sizeof(double));
  }
}

bool make_global(geometry& g, spline::block& values, hole_mask& holes, int kx) {
  const longitude_layout layout = global_layout(g, values.values(), kx, holes);
  if (!layout.drop_last) return layout.periodic;
  const geometry d = without_last_column(g);
  const auto w = static_cast<std::size_t>(d.nx);
  const auto ny = static_cast<std::size_t>(d.ny);
  spline::block kept(w * ny);
  for (std::size_t j = 0; j < ny; ++j) {
    std::memcpy(kept.data() + j * w, values.data() + j * (w + 1), w * sizeof(double));
  }
  if (!holes.empty()) {
    std::vector<std::uint8_t> flags = holes.flags();
    // Needs the old g.nx as row length, so g is replaced only at the end.
    drop_last_flags(g.nx, g.ny, flags);
    holes = hole_mask::from_flags(d.nx, d.ny, flags);
  }
  values = std::move(kept);
  g = d;
  return layout.periodic;
}

circle_nodes circle_order(const geometry& g) {
  const std::vector<double> nodes = g.lon_nodes();
  const std::size_t n = nodes.size();
  circle_nodes c;
  if (n == 0) return c;
  std::vector<double> rep(n);
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rep[i] = wrap_longitude(nodes[i], 0.0);
    if (rep[i] < rep[first]) first = i;
  }
  c.lon.resize(n);
  // Nodes -180, -90, 0, 90 wrap to 180, 270, 0, 90; the smallest is at column 2, giving 0, 90,
  // 180, 270 and rotation 2.
  for (std::size_t m = 0; m < n; ++m) c.lon[m] = rep[(first + m) % n];
  bool increasing = c.lon.back() < c.lon.front() + full_turn;
  for (std::size_t m = 1; m < n && increasing; ++m) increasing = c.lon[m - 1] < c.lon[m];
  if (!increasing) {
    c.lon = nodes;
    return c;
  }
  c.rotation = static_cast<int>(first);
  return c;
}

}  // namespace gridspline::grid
