#include <gridspline/grid/model.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <gridspline/records/records.h>

namespace gridspline::grid {

namespace {

constexpr int kGridUnit = 1;

}  // namespace

double model::not_a_value() { return std::numeric_limits<double>::quiet_NaN(); }

namespace {

// The geometry's checks of a build: throws for an invalid geometry or a count that is not its
// node count.
void check_build(const geometry& g, std::size_t count) {
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  const std::size_t ny = static_cast<std::size_t>(g.ny);
  if (count != nx * ny) {
    throw std::invalid_argument("grid::model::build: " + std::to_string(count) +
                                " values for a grid of " + std::to_string(nx) + " x " +
                                std::to_string(ny) + " nodes");
  }
}

}  // namespace

spline::build_status model::build(const geometry& g, std::span<const double> values, int kx,
                                  int ky, const spline::message_sink& sink, model& out) {
  check_build(g, values.size());
  spline::tensor_spline s;
  const spline::build_status status = spline::tensor_spline::build(
      g.lon_nodes(), g.lat_nodes(), values.data(), static_cast<std::size_t>(g.nx), kx, ky, sink,
      s);
  if (status != spline::build_status::error) out = from_spline(g, std::move(s));
  return status;
}

spline::build_status model::build(const geometry& g, spline::block&& values, int kx, int ky,
                                  const spline::message_sink& sink, model& out) {
  check_build(g, values.size());
  spline::tensor_spline s;
  const spline::build_status status = spline::tensor_spline::build(
      g.lon_nodes(), g.lat_nodes(), std::move(values), kx, ky, sink, s);
  if (status != spline::build_status::error) out = from_spline(g, std::move(s));
  return status;
}

model model::from_spline(const geometry& g, spline::tensor_spline s) {
  g.validate();
  if (s.empty() || s.nx() != g.nx || s.ny() != g.ny) {
    throw std::invalid_argument("grid::model::from_spline: the spline's coefficients are not "
                                "the geometry's nodes");
  }
  model m;
  m.geom_ = g;
  m.window_ = g.window();
  m.last_x_knot_ = s.x_knots()[static_cast<std::size_t>(s.nx())];
  m.spline_ = std::move(s);
  m.built_ = true;
  return m;
}

void load_values_into(rec::UnitTable& units, std::string_view path, const geometry& g,
                      double* out, std::size_t row_stride) {
  units.open(kGridUnit, path, "OLD");
  // No end-of-file branch: a short file is the end-of-file stop.
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  for (int j = 0; j < g.ny; ++j) {
    units.read_list_each(kGridUnit, out + static_cast<std::size_t>(j) * row_stride, nx,
                         rec::OnEof::Stop);
  }
  units.close(kGridUnit);
}

std::vector<double> load_values(rec::UnitTable& units, std::string_view path,
                                const geometry& g) {
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  std::vector<double> values(nx * static_cast<std::size_t>(g.ny));
  load_values_into(units, path, g, values.data(), nx);
  return values;
}

}  // namespace gridspline::grid
