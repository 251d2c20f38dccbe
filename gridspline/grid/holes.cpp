#include <gridspline/grid/holes.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace gridspline::grid {

namespace {

std::size_t cells(int nx, int ny) {
  if (nx < 1 || ny < 1) throw std::invalid_argument("hole mask: node counts must be positive");
  return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
}

// Sweeps after which the fill stops improving on a first guess that is already close; a hole
// patch wider than some hundreds of nodes may stop short of full convergence, which only
// changes values inside the masked region.
constexpr int kMaxSweeps = 20000;

}  // namespace

bool parse_hole_policy(std::string_view text, hole_policy& out) {
  if (text == "refuse") {
    out = hole_policy::refuse;
    return true;
  }
  if (text == "mask") {
    out = hole_policy::mask;
    return true;
  }
  return false;
}

hole_mask hole_mask::of(int nx, int ny, std::span<const double> values) {
  const std::size_t n = cells(nx, ny);
  if (values.size() != n) throw std::invalid_argument("hole mask: values are not nx * ny");
  std::vector<std::uint8_t> flags(n);
  for (std::size_t k = 0; k < n; ++k) flags[k] = std::isnan(values[k]) ? 1 : 0;
  return from_flags(nx, ny, flags);
}

hole_mask hole_mask::from_flags(int nx, int ny, std::span<const std::uint8_t> flags) {
  const std::size_t n = cells(nx, ny);
  if (flags.size() != n) throw std::invalid_argument("hole mask: flags are not nx * ny");
  hole_mask m;
  m.nx_ = nx;
  m.ny_ = ny;
  m.count_ = static_cast<std::size_t>(
      std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; }));
  if (m.count_ == 0) return m;
  const std::size_t w = static_cast<std::size_t>(nx) + 1;
  m.row_count_.assign(w * static_cast<std::size_t>(ny), 0);
  for (std::size_t j = 0; j < static_cast<std::size_t>(ny); ++j) {
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(nx); ++i) {
      m.row_count_[j * w + i] = c;
      c += flags[j * static_cast<std::size_t>(nx) + i] != 0 ? 1 : 0;
    }
    m.row_count_[j * w + static_cast<std::size_t>(nx)] = c;
  }
  return m;
}

bool hole_mask::hole(int i, int j) const { return any_in(i, i, j, j); }

std::vector<std::uint8_t> hole_mask::flags() const {
  std::vector<std::uint8_t> f;
  if (count_ == 0) return f;
  f.resize(static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_));
  for (int j = 0; j < ny_; ++j) {
    for (int i = 0; i < nx_; ++i) {
      f[static_cast<std::size_t>(j) * static_cast<std::size_t>(nx_) + static_cast<std::size_t>(i)] =
          hole(i, j) ? 1 : 0;
    }
  }
  return f;
}

bool hole_mask::any_in(int i0, int i1, int j0, int j1) const {
  if (count_ == 0) return false;
  i0 = std::max(i0, 0);
  j0 = std::max(j0, 0);
  i1 = std::min(i1, nx_ - 1);
  j1 = std::min(j1, ny_ - 1);
  if (i0 > i1 || j0 > j1) return false;
  const std::size_t w = static_cast<std::size_t>(nx_) + 1;
  for (int j = j0; j <= j1; ++j) {
    const std::uint32_t* row = row_count_.data() + static_cast<std::size_t>(j) * w;
    if (row[i1 + 1] != row[i0]) return true;
  }
  return false;
}

int support_start(std::span<const double> knots, int k, double t) {
  const int n = static_cast<int>(knots.size()) - k;
  // The interval l with knots[l] <= t < knots[l + 1], l within k - 1 .. n - 1: the first and
  // last pieces reach to the ends of the axis and beyond.
  const auto first = knots.begin() + k;
  const auto last = knots.begin() + n;
  const int l = static_cast<int>(std::upper_bound(first, last, t) - knots.begin()) - 1;
  return l - k + 1;
}

bool hole_mask::support_touches(std::span<const double> x_knots, int kx,
                                std::span<const double> y_knots, int ky, double x,
                                double y) const {
  if (count_ == 0 || std::isnan(x) || std::isnan(y)) return false;
  const int i0 = support_start(x_knots, kx, x);
  const int j0 = support_start(y_knots, ky, y);
  return any_in(i0, i0 + kx - 1, j0, j0 + ky - 1);
}

std::size_t fill_holes(int nx, int ny, std::span<double> values) {
  const std::size_t n = cells(nx, ny);
  if (values.size() != n) throw std::invalid_argument("fill_holes: values are not nx * ny");
  std::vector<std::size_t> holes;
  double scale = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isnan(values[k])) {
      holes.push_back(k);
    } else {
      scale = std::max(scale, std::fabs(values[k]));
    }
  }
  if (holes.empty()) return 0;
  if (holes.size() == n) {
    throw std::invalid_argument("every node is undefined: there is nothing to fill the holes from");
  }
  const std::size_t w = static_cast<std::size_t>(nx);
  const std::size_t h = static_cast<std::size_t>(ny);
  // Mean of the neighbours that exist in the grid and are `known`.
  const auto mean = [&](std::size_t k, auto&& known) {
    const std::size_t i = k % w;
    const std::size_t j = k / w;
    double sum = 0.0;
    int count = 0;
    const auto take = [&](std::size_t q) {
      if (known(q)) {
        sum += values[q];
        ++count;
      }
    };
    if (i > 0) take(k - 1);
    if (i + 1 < w) take(k + 1);
    if (j > 0) take(k - w);
    if (j + 1 < h) take(k + w);
    return count == 0 ? std::nan("") : sum / static_cast<double>(count);
  };

  // First guess, layer by layer from the defined nodes inwards: a hole next to a known node
  // takes the mean of its known neighbours; the layer's values count as known for the next.
  std::vector<std::size_t> open = holes;
  std::vector<std::pair<std::size_t, double>> layer;
  while (!open.empty()) {
    layer.clear();
    std::vector<std::size_t> rest;
    for (const std::size_t k : open) {
      const double v = mean(k, [&](std::size_t q) { return !std::isnan(values[q]); });
      if (std::isnan(v)) {
        rest.push_back(k);
      } else {
        layer.emplace_back(k, v);
      }
    }
    for (const auto& [k, v] : layer) values[k] = v;
    open.swap(rest);
  }

  // Gauss-Seidel on the discrete Laplace equation over the holes, the defined nodes fixed.
  const double tolerance = 1e-13 * (scale > 0.0 ? scale : 1.0);
  const auto always = [](std::size_t) { return true; };
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double change = 0.0;
    for (const std::size_t k : holes) {
      const double v = mean(k, always);
      change = std::max(change, std::fabs(v - values[k]));
      values[k] = v;
    }
    if (!(change > tolerance)) break;
  }
  return holes.size();
}

std::string first_hole_text(const hole_mask& m) {
  for (int j = 0; j < m.ny(); ++j) {
    if (!m.any_in(0, m.nx() - 1, j, j)) continue;
    for (int i = 0; i < m.nx(); ++i) {
      if (m.hole(i, j)) {
        return "node (row " + std::to_string(j) + ", column " + std::to_string(i) + ")";
      }
    }
  }
  return {};
}

}  // namespace gridspline::grid
