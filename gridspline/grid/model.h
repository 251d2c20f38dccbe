// The grid model as a value: a geometry, the node values' tensor-product spline of chosen
// orders, and the evaluation grideval performs. Nothing here prints, stops the run or keeps
// state between calls: building reports through the caller's sink, evaluation is const and
// takes the caller's interval hint, so models can live side by side and be shared by threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <gridspline/grid/geometry.h>
#include <gridspline/grid/holes.h>
#include <gridspline/spline/block.h>
#include <gridspline/spline/isa.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::rec {
class UnitTable;
}  // namespace gridspline::rec

namespace gridspline::grid {

class model {  // geometry + orders + spline, a value
 public:
  model() = default;  // no spline: value() is NaN everywhere

  // The not-a-knot spline of orders kx (along longitude), ky (along latitude) through
  // values[j * nx + i] at (node_lat(j), node_lon(i)): row j south to north, column i west to
  // east. Builds exactly what INICIO and INTERPOL_2D leave in VALOR_2D for the same geometry and
  // values. The kernel's warnings and errors go to `sink`; on build_status::error `out` is left
  // unchanged. Throws std::invalid_argument for an invalid geometry (geometry::validate) or when
  // values does not hold nx * ny entries. With a pool the build's solves run on its threads
  // (the same model on any number of threads).
  static spline::build_status build(const geometry& g, std::span<const double> values, int kx,
                                    int ky, const spline::message_sink& sink, model& out,
                                    spline::thread_pool* pool = nullptr);
  // The same, the spline's coefficients taking over the storage of `values` (they are written
  // over the values once the build no longer needs them): no second array of the grid's size.
  // The geometry and the count are checked, and thrown for, before `values` is touched; past
  // them `values` is consumed (left empty) whatever the status. Same model, same messages.
  static spline::build_status build(const geometry& g, spline::block&& values, int kx, int ky,
                                    const spline::message_sink& sink, model& out,
                                    spline::thread_pool* pool = nullptr);

  // The spline periodic in longitude of a global geometry (grid/global.h): the nodes taken in
  // circle_order(g), the values' columns with them, and the spline::tensor_spline periodic
  // along x with a period of 360 degrees. Every finite longitude is answered (brought into the
  // turn that starts at the first of the circle's nodes); latitudes keep the window. The model
  // wraps longitudes itself. Throws as build does, and std::invalid_argument when g has fewer
  // columns than kx or its columns do not go round the circle below 360 degrees.
  static spline::build_status build_periodic(const geometry& g, spline::block&& values, int kx,
                                             int ky, const spline::message_sink& sink,
                                             model& out, spline::thread_pool* pool = nullptr);
  static spline::build_status build_periodic(const geometry& g, std::span<const double> values,
                                             int kx, int ky, const spline::message_sink& sink,
                                             model& out, spline::thread_pool* pool = nullptr);
  // The periodic model of a spline build_periodic made for this geometry (stored and read
  // back). Throws std::invalid_argument when the spline's counts are not the periodic ones.
  static model from_periodic_spline(const geometry& g, spline::tensor_spline s);

  // The same model taking every longitude modulo 360 into its turn (a geographic longitude):
  // the turn from the first column, or from half a step west of it for a pixel-registered
  // grid. Periodic models always wrap.
  model wrapping() const;
  bool wraps_longitude() const { return wraps_; }
  bool is_periodic() const { return periodic_; }
  // Where the turn that longitudes are brought into starts.
  double longitude_turn() const;
  // The longitude the model evaluates for `lon`: `lon` itself unless the model wraps.
  double longitude_at(double lon) const {
    if (!wraps_ || (lon >= turn_ && lon < turn_ + 360.0)) return lon;
    return wrap_longitude(lon, turn_);
  }

  // The model of a spline built earlier for this geometry (as build leaves it, say one stored
  // and read back): the same window, strip and values as the model build gives. Throws
  // std::invalid_argument for an invalid geometry or an empty spline, or when the spline's
  // coefficient counts are not the geometry's node counts.
  static model from_spline(const geometry& g, spline::tensor_spline s);

  // The same model, not answering where a point's spline support touches one of `holes`
  // (hole_mask::support_touches): the model of a grid whose holes were filled for the build.
  // An empty mask gives the model back unchanged. Throws std::invalid_argument when the mask's
  // counts are not the geometry's.
  model with_holes(hole_mask holes) const;
  // The same model for a pixel-registered grid (each node the centre of its cell): the window
  // reaches half a step beyond the outer nodes on every side (each bound rounded to single),
  // and there the spline's end pieces answer, continued beyond the last knots.
  model pixel_registered() const;
  bool is_pixel_registered() const { return pixel_; }
  // The mask with_holes gave (an empty one otherwise).
  const hole_mask& holes() const;
  // Whether (lat, lon) lies in the window but its support touches a hole, so that the model
  // does not answer it for that reason alone.
  bool in_hole_support(double lat, double lon) const {
    const double x = longitude_at(lon);
    return holes_ != nullptr && built_ && in_window(lat, x) && !std::isnan(lat) &&
           !std::isnan(x) && touches_hole(lat, x);
  }

  const geometry& geom() const { return geom_; }
  const spline::tensor_spline& spline() const { return spline_; }
  const geometry::bounds& window() const { return window_; }

  // Whether the model answers (lat, lon) with a value of its spline: it has one, and the point
  // lies in the evaluation window, a point on a bound inside, and (for a model with holes) its
  // spline support touches none. A NaN coordinate lies nowhere, so it is outside (the window's
  // own comparisons would let it in). Every answer of the model and of the records made from it
  // (grideval's sentinel) follows this one rule.
  bool answers(double lat, double lon) const {
    const double x = longitude_at(lon);
    return built_ && in_window(lat, x) && !std::isnan(lat) && !std::isnan(x) &&
           (holes_ == nullptr || !touches_hole(lat, x));
  }

  // What grideval computes before rounding to single: NaN where the model does not answer
  // (answers); a longitude in the strip between the last x knot and the window's upper
  // longitude bound is evaluated at that knot (the spline's edge value, where the kernel would
  // warn and give 0). A point inside the window but outside the spline's range in any other
  // way, which the rounding of the bounds allows for some geometries (never the legacy one),
  // gives the kernel's 0.0 there, without its warning.
  double value(double lat, double lon, spline::interval_hint& hint) const {
    if (!answers(lat, lon)) return not_a_value();
    return answered_value(lat, lon, hint);
  }
  // value() at a point that answers() has accepted, for a caller that asked already (the query
  // loop, which counts what it could not answer): the window is not judged a second time.
  double answered_value(double lat, double lon, spline::interval_hint& hint) const {
    const double x = longitude_at(lon);
    if (pixel_) return end_piece_value(lat, x, hint);
    return spline_(x > last_x_knot_ ? last_x_knot_ : x, lat, hint);
  }
  double value(double lat, double lon) const {
    spline::interval_hint hint;
    return value(lat, lon, hint);
  }

  // out[i] = value(lat[i], lon[i]) for every i, the same bits, through the spline's batch
  // evaluation (spline::values) in blocks. Throws std::invalid_argument unless the three have
  // one length; out must not overlap lat or lon.
  void values(std::span<const double> lat, std::span<const double> lon,
              std::span<double> out) const;
  // The same with the batch kernel of `i` (for comparing the kernels).
  void values(std::span<const double> lat, std::span<const double> lon, std::span<double> out,
              spline::isa i) const;

 private:
  static double not_a_value();
  double end_piece_value(double lat, double lon, spline::interval_hint& hint) const;
  bool touches_hole(double lat, double lon) const {
    if (periodic_) return touches_hole_periodic(lat, lon);
    return holes_->support_touches(spline_.x_knots(), spline_.kx(), spline_.y_knots(),
                                   spline_.ky(), lon, lat);
  }
  bool touches_hole_periodic(double lat, double lon) const;
  // The window's test; a periodic model's longitude (already in its turn) is inside when finite.
  bool in_window(double lat, double lon) const {
    if (!periodic_) return window_.evaluation_contains(lat, lon);
    return !(lat > static_cast<double>(window_.lat_hi) ||
             lat < static_cast<double>(window_.lat_lo)) &&
           std::isfinite(lon);
  }
  static model periodic_model(const geometry& g, int rotation, double turn,
                              spline::tensor_spline s);

  geometry geom_{};
  spline::tensor_spline spline_{};
  geometry::bounds window_{};
  double last_x_knot_ = 0.0;
  bool built_ = false;
  std::shared_ptr<const hole_mask> holes_;  // null: no holes
  bool pixel_ = false;
  bool wraps_ = false;
  bool periodic_ = false;
  int rotation_ = 0;   // periodic: the geometry's column of the spline's first node
  double turn_ = 0.0;  // where a wrapped longitude's turn starts
};

// Node values in the QUARVEL.dat layout read through `units` on unit 1: nx * ny free-form
// reads of one double each (each read starts on a new record, so only the first number of a
// record is used), rows south to north, each row west to east; records after the last value are
// never read. Failures are the record layer's stops (rec::Stop), a file that ends early the
// end-of-file stop; unit 1 is closed after a normal load and left to the table's owner after a
// stop (rec::UnitTable::close_all). The programs pass rec::default_units(); a library user
// that loads on several threads at once gives each load a table of its own. Returns
// values[j * nx + i]. Throws std::invalid_argument for an invalid geometry before the file is
// opened.
std::vector<double> load_values(rec::UnitTable& units, std::string_view path, const geometry& g);

// The same reads into caller's storage: value (i, j) to out[j * row_stride + i]. The geometry is
// not validated: a count below 1 reads nothing (the file is still opened and closed). Values
// read before a stop stay stored.
void load_values_into(rec::UnitTable& units, std::string_view path, const geometry& g,
                      double* out, std::size_t row_stride);

}  // namespace gridspline::grid
