/*
 * Node values are read from a text file one row of longitudes at a time, then fitted with a tensor
 * spline on the nodes the geometry places. Both steps need the same geometry, since the build
 * throws unless it gets exactly nx * ny values.
 */
#include "grid/model.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "records/records.h"

namespace grid {

namespace {

constexpr int kGridUnit = 1;

}  // namespace

double model::not_a_value() { return std::numeric_limits<double>::quiet_NaN(); }

spline::build_status model::build(const geometry& g, std::span<const double> values, int kx,
                                  int ky, const spline::message_sink& sink, model& out) {
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  const std::size_t ny = static_cast<std::size_t>(g.ny);
  if (values.size() != nx * ny) {
    throw std::invalid_argument("grid::model::build: " + std::to_string(values.size()) +
                                " values for a grid of " + std::to_string(nx) + " x " +
                                std::to_string(ny) + " nodes");
  }
  const std::vector<double> x = g.lon_nodes();
  const std::vector<double> y = g.lat_nodes();
  spline::tensor_spline s;
  const spline::build_status status =
      spline::tensor_spline::build(x, y, values.data(), nx, kx, ky, sink, s);
  // Other statuses still deliver a model; on error, as on a throw, out keeps what it held.
  if (status == spline::build_status::error) return status;
  model m;
  m.geom_ = g;
  m.window_ = g.window();
  // XKNOT(NX + 1), the end of the spline's x range.
  m.last_x_knot_ = s.x_knots()[static_cast<std::size_t>(s.nx())];
  // Must follow the knot read above, because the move gives up the contents of s.
  m.spline_ = std::move(s);
  m.built_ = true;
  out = std::move(m);
  return status;
}

// Does not validate g itself. The stride counts doubles: with nx 3 and stride 5, row 1 starts at
// out[5] and out[3] and out[4] stay untouched.
void load_values_into(std::string_view path, const geometry& g, double* out,
                      std::size_t row_stride) {
  rec::open(kGridUnit, path, "OLD");
  // No end-of-file branch: a short file is the end-of-file stop.
  for (int j = 0; j < g.ny; ++j) {
    double* row = out + static_cast<std::size_t>(j) * row_stride;
    for (int i = 0; i < g.nx; ++i) rec::read_list(kGridUnit, {row[i]}, rec::OnEof::Stop);
  }
  rec::close(kGridUnit);
}

std::vector<double> load_values(std::string_view path, const geometry& g) {
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  std::vector<double> values(nx * static_cast<std::size_t>(g.ny));
  load_values_into(path, g, values.data(), nx);
  return values;
}

}  // namespace grid
