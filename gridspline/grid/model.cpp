/*
 * Builds 2-D spline models on latitude and longitude grids and derives variants of them. A build
 * checks the geometry and the value count, runs the tensor spline and only then assigns the model,
 * so an error status leaves the caller's output as it was. A plain model takes the columns as they
 * stand; a periodic one turns them round the circle first and keeps the rotation, which hole
 * queries need to get back to grid columns. Variants are changed copies, and their source stays
 * untouched. Text values are read row by row through a record unit.
 */
#include <gridspline/grid/model.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <gridspline/grid/global.h>
#include <gridspline/records/records.h>
#include <gridspline/spline/periodic.h>
#include <gridspline/spline/thread_pool.h>
#include <gridspline/spline/detail/evaluate.h>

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
                                  int ky, const spline::message_sink& sink, model& out,
                                  spline::thread_pool* pool) {
  check_build(g, values.size());
  spline::tensor_spline s;
  // Longitude is the spline's x and latitude its y; nx is the row stride because the rows lie
  // without gaps.
  const spline::build_status status = spline::tensor_spline::build(
      g.lon_nodes(), g.lat_nodes(), values.data(), static_cast<std::size_t>(g.nx), kx, ky, sink,
      s, pool);
  // Every status other than error comes with a model in out.
  if (status != spline::build_status::error) out = from_spline(g, std::move(s));
  return status;
}

spline::build_status model::build(const geometry& g, spline::block&& values, int kx, int ky,
                                  const spline::message_sink& sink, model& out,
                                  spline::thread_pool* pool) {
  // The size has to be read before the block is moved into the build; callers should not count on
  // its contents afterwards, whatever the status.
  check_build(g, values.size());
  spline::tensor_spline s;
  const spline::build_status status = spline::tensor_spline::build(
      g.lon_nodes(), g.lat_nodes(), std::move(values), kx, ky, sink, s, pool);
  if (status != spline::build_status::error) out = from_spline(g, std::move(s));
  return status;
}

model model::from_spline(const geometry& g, spline::tensor_spline s) {
  g.validate();
  // A periodic spline follows another rule for its coefficient count in x and enters through
  // from_periodic_spline.
  if (s.empty() || s.nx() != g.nx || s.ny() != g.ny) {
    throw std::invalid_argument("grid::model::from_spline: the spline's coefficients are not "
                                "the geometry's nodes");
  }
  model m;
  m.geom_ = g;
  m.window_ = g.window();
  // Read before s is moved from on the next line. Of the nx + kx knots, the one at index nx ends
  // the last x interval.
  m.last_x_knot_ = s.x_knots()[static_cast<std::size_t>(s.nx())];
  m.spline_ = std::move(s);
  m.built_ = true;
  return m;
}

namespace {

// The spline's nodes of a global geometry, with the values' columns turned to match.
// Rows are turned on the pool's threads (each row its own), a large grid's rows being a pass
// over all its values.
void turn_columns(const geometry& g, int rotation, std::span<double> values,
                  spline::thread_pool* pool) {
  if (rotation == 0) return;
  const auto nx = static_cast<std::size_t>(g.nx);
  const auto turn = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      double* row = values.data() + j * nx;
      // The column at index rotation becomes the first: a rotation of 2 turns 10 20 30 40 into 30
      // 40 10 20.
      std::rotate(row, row + rotation, row + nx);
    }
  };
  const auto rows = static_cast<std::size_t>(g.ny);
  if (pool != nullptr) {
    pool->for_each_slice(rows, 16, turn);
  } else {
    turn(0, rows);
  }
}

}  // namespace

spline::build_status model::build_periodic(const geometry& g, spline::block&& values, int kx,
                                           int ky, const spline::message_sink& sink, model& out,
                                           spline::thread_pool* pool) {
  check_build(g, values.size());
  // A support spans kx neighbouring columns round the circle, so at least that many distinct ones
  // are needed.
  if (g.nx < kx) {
    throw std::invalid_argument("grid::model::build_periodic: " + std::to_string(g.nx) +
                                " columns for order " + std::to_string(kx));
  }
  // The spline's own checks of the nodes come before the columns are turned.
  const circle_nodes c = circle_order(g);
  (void)spline::periodic_knots(c.lon, kx, full_turn);
  // The knots computed above are dropped; that call is there for its checks. The turn happens in
  // place and is not undone, so whatever can refuse the nodes should run earlier.
  turn_columns(g, c.rotation, values.values(), pool);
  spline::tensor_spline s;
  const spline::build_status status = spline::tensor_spline::build_periodic_x(
      c.lon, full_turn, g.lat_nodes(), std::move(values), kx, ky, sink, s, pool);
  if (status != spline::build_status::error) {
    // The model stores g in its own column order; the rotation and the first turned longitude
    // record how the spline's order differs.
    out = periodic_model(g, c.rotation, c.lon.front(), std::move(s));
  }
  return status;
}

spline::build_status model::build_periodic(const geometry& g, std::span<const double> values,
                                           int kx, int ky, const spline::message_sink& sink,
                                           model& out, spline::thread_pool* pool) {
  check_build(g, values.size());
  // The columns are turned in place, which a read-only span does not allow, so the work is done on
  // a block made from it.
  return build_periodic(g, spline::block(values), kx, ky, sink, out, pool);
}

model model::periodic_model(const geometry& g, int rotation, double turn,
                            spline::tensor_spline s) {
  // Checks nothing itself: build_periodic and from_periodic_spline validate the geometry and the
  // counts before they call it.
  model m;
  m.geom_ = g;
  m.window_ = g.window();
  // Every longitude is inside: the window says so with the whole turn (its longitude bounds
  // are not compared, only shown).
  m.window_.lon_lo = static_cast<float>(turn);
  m.window_.lon_hi = static_cast<float>(turn + full_turn);
  // Here s.nx() is the number of periodic coefficients, not of grid columns; as in from_spline,
  // the knot is read before the move.
  m.last_x_knot_ = s.x_knots()[static_cast<std::size_t>(s.nx())];
  m.spline_ = std::move(s);
  m.built_ = true;
  m.wraps_ = true;
  m.periodic_ = true;
  m.rotation_ = rotation;
  m.turn_ = turn;
  return m;
}

model model::from_periodic_spline(const geometry& g, spline::tensor_spline s) {
  g.validate();
  // The order is compared first, so periodic_coefficients is called only with at least kx columns.
  if (s.empty() || g.nx < s.kx() || s.nx() != spline::periodic_coefficients(g.nx, s.kx()) ||
      s.ny() != g.ny) {
    throw std::invalid_argument("grid::model::from_periodic_spline: the spline's coefficients "
                                "are not the periodic ones of the geometry's nodes");
  }
  // The rotation is worked out again from g, so the spline must have been built on the column
  // order circle_order gives for this geometry.
  const circle_nodes c = circle_order(g);
  return periodic_model(g, c.rotation, c.lon.front(), std::move(s));
}

model model::wrapping() const {
  model m = *this;
  if (!m.wraps_) {
    // The call runs on this object, whose wraps_ is still false, so the start comes from the
    // geometry and not from a stored turn_.
    m.turn_ = longitude_turn();
    m.wraps_ = true;
  }
  return m;
}

double model::longitude_turn() const {
  if (wraps_) return turn_;
  // Pixel cells begin half a step before the first node: lon0 = 0.5 with a step of 1 gives 0.
  return pixel_ ? geom_.lon0 - geom_.dlon() / 2.0 : geom_.lon0;
}

// The support's columns are taken round the circle: unknown p of the spline is the node of
// column p + rotation.
bool model::touches_hole_periodic(double lat, double lon) const {
  // Needs a model with a mask, since holes_ is dereferenced below without a test.
  if (std::isnan(lat) || std::isnan(lon)) return false;
  const int n = geom_.nx;
  const int kx = spline_.kx();
  const int ky = spline_.ky();
  const int c0 = support_start(spline_.x_knots(), kx, lon);
  const int j0 = support_start(spline_.y_knots(), ky, lat);
  for (int q = 0; q < kx; ++q) {
    // The remainder brings a turned column back into the grid: with 4 columns and a rotation of 3,
    // unknown 2 is column (2 + 3) % 4 = 1.
    const int i = (spline::periodic_unknown(c0 + q, n, kx) + rotation_) % n;
    // Columns are tested one at a time because a support across the seam is not one range of
    // columns; rows do not wrap and go as one range.
    if (holes_->any_in(i, i, j0, j0 + ky - 1)) return true;
  }
  return false;
}

model model::with_holes(hole_mask holes) const {
  // An empty mask changes nothing, so a mask the model already has stays in place.
  if (holes.empty()) return *this;
  if (holes.nx() != geom_.nx || holes.ny() != geom_.ny) {
    throw std::invalid_argument("grid::model::with_holes: the mask is not of the geometry's nodes");
  }
  model m = *this;
  // Held as shared and const, so copies of the model use one mask instead of duplicating it.
  m.holes_ = std::make_shared<const hole_mask>(std::move(holes));
  return m;
}

model model::pixel_registered() const {
  model m = *this;
  // A second call returns an unchanged copy, so the window is not widened twice.
  if (!built_ || pixel_) return m;
  const double half_lat = geom_.dlat() / 2.0;
  const double half_lon = geom_.dlon() / 2.0;
  // Nodes from 10 to 20 with a step of 1 give a window from 9.5 to 20.5.
  m.window_.lat_lo = static_cast<float>(geom_.node_lat(0) - half_lat);
  m.window_.lat_hi = static_cast<float>(geom_.node_lat(geom_.ny - 1) + half_lat);
  if (!periodic_) {
    m.window_.lon_lo = static_cast<float>(geom_.node_lon(0) - half_lon);
    m.window_.lon_hi = static_cast<float>(geom_.node_lon(geom_.nx - 1) + half_lon);
  }
  m.pixel_ = true;
  // A model that already wraps stores its start, which must move with the window. Calling
  // wrapping() afterwards reaches the same start through longitude_turn.
  if (m.wraps_ && !m.periodic_) m.turn_ = geom_.lon0 - half_lon;
  return m;
}

// The interval search clamps to the first and last pieces, whose polynomials then answer
// beyond the knots.
double model::end_piece_value(double lat, double lon, spline::interval_hint& hint) const {
  const spline::tensor_spline& s = spline_;
  // Longitude goes first because it is the spline's x, the reverse of this method's own parameter
  // order.
  return spline::detail::evaluate(lon, lat, s.kx(), s.ky(), s.x_knots().data(),
                                  s.y_knots().data(), s.nx(), s.ny(), s.coefficients().data(),
                                  hint, nullptr, nullptr, nullptr);
}

const hole_mask& model::holes() const {
  // One static empty mask backs the returned reference, so callers need no null test.
  static const hole_mask none;
  return holes_ != nullptr ? *holes_ : none;
}

void load_values_into(rec::UnitTable& units, std::string_view path, const geometry& g,
                      double* out, std::size_t row_stride) {
  units.open(kGridUnit, path, "OLD");
  // No end-of-file branch: a short file is the end-of-file stop.
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  for (int j = 0; j < g.ny; ++j) {
    // Rows start row_stride apart and only nx values of each are written; a stride below nx would
    // make rows overwrite each other.
    units.read_list_each(kGridUnit, out + static_cast<std::size_t>(j) * row_stride, nx,
                         rec::OnEof::Stop);
  }
  units.close(kGridUnit);
}

std::vector<double> load_values(rec::UnitTable& units, std::string_view path,
                                const geometry& g) {
  // Validated before the counts size the vector; load_values_into does not validate the geometry
  // itself.
  g.validate();
  const std::size_t nx = static_cast<std::size_t>(g.nx);
  std::vector<double> values(nx * static_cast<std::size_t>(g.ny));
  load_values_into(units, path, g, values.data(), nx);
  return values;
}

}  // namespace gridspline::grid
