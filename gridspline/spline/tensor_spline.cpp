// The spline as a value: built through the raw-array core, evaluated by a const call.
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/evaluate.h>
#include <gridspline/spline/detail/messages.h>

namespace gridspline::spline {

namespace {

// The kernel counts in int.
int checked_count(std::size_t n, const char* what) {
  // The bound is tested while the count is still unsigned; the narrowing below could otherwise
  // turn a large count into a negative int.
  if (n > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument(std::string("tensor_spline: ") + what + " beyond the int range");
  }
  return static_cast<int>(n);
}

// The knots not_a_knot writes for n abscissae and order k; none when it refuses them.
std::size_t knot_count(int n, int k) {
  // For n = 5 and k = 4 this gives 9 knots; for n = 3 and k = 4 it gives 0, so the vector stays
  // empty and not_a_knot has to refuse before it writes. Both terms are widened first, so n + k
  // cannot overflow int.
  return k >= 2 && n >= k ? static_cast<std::size_t>(n) + static_cast<std::size_t>(k) : 0;
}

// Relies on the build_status values rising with severity, error being the highest, so a later good
// step cannot hide an earlier complaint.
build_status worse(build_status a, build_status b) { return a > b ? a : b; }

}  // namespace

// Checks nothing itself: callers pass matching parts. Each count follows from the knots, so 9
// knots at order 4 mean 5 coefficients. Members initialize in declaration order, so the counts
// must be declared before the knot vectors, whose parameters are moved from, and the scales after
// the knots, orders and counts they read.
tensor_spline::tensor_spline(int kx, int ky, std::vector<double> xknot, std::vector<double> yknot,
                             block coef)
    : kx_(kx),
      ky_(ky),
      nx_(static_cast<int>(xknot.size()) - kx),
      ny_(static_cast<int>(yknot.size()) - ky),
      xknot_(std::move(xknot)),
      yknot_(std::move(yknot)),
      coef_(std::move(coef)),
      x_scale_(detail::guess_scale(xknot_.data(), kx_, nx_)),
      y_scale_(detail::guess_scale(yknot_.data(), ky_, ny_)) {}

// The source's orders and counts drop to 0 with its storage, so it does not go on claiming knots
// and coefficients it has given away.
tensor_spline::tensor_spline(tensor_spline&& other) noexcept
    : kx_(std::exchange(other.kx_, 0)),
      ky_(std::exchange(other.ky_, 0)),
      nx_(std::exchange(other.nx_, 0)),
      ny_(std::exchange(other.ny_, 0)),
      xknot_(std::move(other.xknot_)),
      yknot_(std::move(other.yknot_)),
      coef_(std::move(other.coef_)),
      x_scale_(other.x_scale_),
      y_scale_(other.y_scale_) {}

tensor_spline& tensor_spline::operator=(tensor_spline&& other) noexcept {
  // On self-assignment the exchanges would put the counts back, but moving a vector onto itself
  // leaves its contents unspecified.
  if (this != &other) {
    kx_ = std::exchange(other.kx_, 0);
    ky_ = std::exchange(other.ky_, 0);
    nx_ = std::exchange(other.nx_, 0);
    ny_ = std::exchange(other.ny_, 0);
    xknot_ = std::move(other.xknot_);
    yknot_ = std::move(other.yknot_);
    coef_ = std::move(other.coef_);
    x_scale_ = other.x_scale_;
    y_scale_ = other.y_scale_;
  }
  return *this;
}

namespace {

// The first steps of the programs' own set-up, in their order: the not-a-knot knots of x, then
// of y; each error ends the build.
build_status make_knots(std::span<const double> x, std::span<const double> y, int kx, int ky,
                        const message_sink& sink, std::vector<double>& xknot,
                        std::vector<double>& yknot) {
  // These casts are unchecked: both builds pass the sizes through checked_count before calling.
  const int nx = static_cast<int>(x.size());
  const int ny = static_cast<int>(y.size());
  xknot.resize(knot_count(nx, kx));
  build_status status = not_a_knot(nx, x.data(), kx, xknot.data(), sink);
  // Stops before y is looked at, so the sink hears about x alone and yknot stays empty.
  if (status == build_status::error) return status;
  yknot.resize(knot_count(ny, ky));
  return worse(status, not_a_knot(ny, y.data(), ky, yknot.data(), sink));
}

}  // namespace

// Builds from data the caller keeps, with leading dimension ldf. Counts beyond int throw; trouble
// in the knots or the solve comes back as a status and through the sink. out is assigned in the
// last step, so a failed build leaves the previous spline in place.
build_status tensor_spline::build(std::span<const double> x, std::span<const double> y,
                                  const double* f, std::size_t ldf, int kx, int ky,
                                  const message_sink& sink, tensor_spline& out,
                                  thread_pool* pool) {
  const int nx = checked_count(x.size(), "x count");
  const int ny = checked_count(y.size(), "y count");
  const int ld = checked_count(ldf, "ldf");
  std::vector<double> xknot;
  std::vector<double> yknot;
  build_status status = make_knots(x, y, kx, ky, sink, xknot, yknot);
  if (status == build_status::error) return status;
  // Every coefficient is written by the pass along y: the storage starts unwritten.
  block coef(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
  status = worse(status, interpolate(nx, x.data(), ny, y.data(), f, ld, kx, ky, xknot.data(),
                                     yknot.data(), coef.data(), sink, pool));
  if (status == build_status::error) return status;
  out = tensor_spline(kx, ky, std::move(xknot), std::move(yknot), std::move(coef));
  return status;
}

// Builds in the storage of f, which becomes the coefficients, so no second grid-sized array is
// allocated here.
build_status tensor_spline::build(std::span<const double> x, std::span<const double> y,
                                  block&& f, int kx, int ky, const message_sink& sink,
                                  tensor_spline& out, thread_pool* pool) {
  const int nx = checked_count(x.size(), "x count");
  const int ny = checked_count(y.size(), "y count");
  // Tested before f is moved from, so a caller whose size is wrong still holds its values when
  // this throws.
  if (f.size() != x.size() * y.size()) {
    throw std::invalid_argument("tensor_spline: " + std::to_string(f.size()) +
                                " values for " + std::to_string(x.size()) + " x " +
                                std::to_string(y.size()) + " nodes");
  }
  // From here the values belong to this call: f is given up even when the build then returns an
  // error.
  block values = std::move(f);
  std::vector<double> xknot;
  std::vector<double> yknot;
  build_status status = make_knots(x, y, kx, ky, sink, xknot, yknot);
  if (status == build_status::error) return status;
  // The same array is data and result, and its leading dimension is nx because the values are
  // packed without gaps.
  status = worse(status, interpolate(nx, x.data(), ny, y.data(), values.data(), nx, kx, ky,
                                     xknot.data(), yknot.data(), values.data(), sink, pool));
  if (status == build_status::error) return status;
  out = tensor_spline(kx, ky, std::move(xknot), std::move(yknot), std::move(values));
  return status;
}

tensor_spline tensor_spline::from_parts(int kx, int ky, std::vector<double> xknot,
                                        std::vector<double> yknot, std::vector<double> coef) {
  // Must come before the constructor, which subtracts the orders from the knot counts and reads
  // the knots for the scales.
  check_parts(kx, ky, xknot.size(), yknot.size(), coef.size());
  return tensor_spline(kx, ky, std::move(xknot), std::move(yknot), block(coef));
}

tensor_spline tensor_spline::from_parts(int kx, int ky, std::vector<double> xknot,
                                        std::vector<double> yknot, block&& coef) {
  check_parts(kx, ky, xknot.size(), yknot.size(), coef.size());
  return tensor_spline(kx, ky, std::move(xknot), std::move(yknot), std::move(coef));
}

void tensor_spline::check_parts(int kx, int ky, std::size_t xknots, std::size_t yknots,
                                std::size_t coefs) {
  if (kx < 1 || ky < 1) throw std::invalid_argument("tensor_spline: orders must be at least 1");
  const auto sx = static_cast<std::size_t>(kx);
  const auto sy = static_cast<std::size_t>(ky);
  // Halving the count avoids overflow in twice the order. At order 4, 7 knots give 3 and are
  // refused, while 8 pass and leave 4 coefficients. Passing also means the subtractions below
  // cannot wrap and cx is at least 1, so it can divide.
  if (xknots / 2 < sx || yknots / 2 < sy) {
    throw std::invalid_argument("tensor_spline: fewer knots than twice the order");
  }
  const int nx = checked_count(xknots - sx, "x coefficient count");
  const int ny = checked_count(yknots - sy, "y coefficient count");
  // The knot counts themselves are indexed as int by the search.
  checked_count(xknots, "x knot count");
  checked_count(yknots, "y knot count");
  const auto cx = static_cast<std::size_t>(nx);
  const auto cy = static_cast<std::size_t>(ny);
  // Division avoids forming cx * cy. With cx = 5 and cy = 4, 20 values pass; 22 also give quotient
  // 4, but the remainder 2 refuses them.
  if (coefs / cx != cy || coefs % cx != 0) {
    throw std::invalid_argument("tensor_spline: coefficients are not nx by ny");
  }
}

// Carries just the offending coordinate: code 1 with x, code 2 with y. A point inside yields a
// default message.
message range_message(range r, double x, double y) {
  if (r == range::inside) return {};
  detail::MessageArgs args;
  const bool in_x = r == range::outside_x;
  args.d[0] = in_x ? x : y;
  return detail::make_message(detail::Kind::Warning, in_x ? 1 : 2, "DBS2VL",
                              in_x ? detail::text::kVlRangeX : detail::text::kVlRangeY, args);
}

range tensor_spline::check(double x, double y) const {
  // An empty spline has no knots to compare with, so every point counts as outside and evaluation
  // returns 0.
  if (empty()) return range::outside_x;
  return detail::check_range_inline(x, y, kx_, ky_, xknot_.data(), yknot_.data(), nx_, ny_);
}

double tensor_spline::operator()(double x, double y, interval_hint& hint) const {
  // The 0.0 returned here looks like a genuine value; a caller that must tell them apart asks
  // check(). The hint is left untouched.
  if (check(x, y) != range::inside) return 0.0;
  return detail::evaluate(x, y, kx_, ky_, xknot_.data(), yknot_.data(), nx_, ny_, coef_.data(),
                          hint, &x_scale_, &y_scale_, nullptr);
}

double tensor_spline::operator()(double x, double y) const {
  // A local hint keeps the call free of shared state, at the price of starting each search afresh.
  interval_hint hint;
  return (*this)(x, y, hint);
}

int knot_interval(const double* t, int k, int n, double x, int& hint) {
  // The guess is handed over as a callable, so the scale, which a spline object keeps but bare
  // knots do not, is computed only if the search asks for it.
  return detail::clamp_interval(t, k, n, detail::find_interval(t, n + k, x, hint, [&] {
                                  return detail::guess_interval(t, k, n,
                                                                detail::guess_scale(t, k, n), x);
                                }));
}

double value_at(double x, double y, int lx, int ly, int kx, int ky, const double* xknot,
                const double* yknot, int nx, const double* coef) {
  // The table is indexed from 0, so orders (4, 3) use entry[3][2], and both orders must be at
  // least 1. Neither path here searches or checks the range: lx and ly are used as the caller
  // found them.
  if (kx <= detail::kFixedOrder && ky <= detail::kFixedOrder) [[likely]] {
    return detail::kFixed.entry[kx - 1][ky - 1](x, y, xknot, yknot, lx, ly, nx, coef);
  }
  return detail::evaluate_general(x, y, kx, ky, xknot, yknot, lx, ly, nx, coef, nullptr);
}

}  // namespace gridspline::spline
