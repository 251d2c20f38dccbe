/*
 * Finds, queries and fills the NaN nodes of a grid. Building a mask reduces the values to a table
 * of running hole counts per line along axis 0, so a box query subtracts two counts per line
 * instead of visiting nodes. A support query turns a point into a box of node indices through
 * support_start and ends in that same box query; the 2-D class wraps a two-axis mask and forwards
 * to it. Filling overwrites the NaN entries in place, so a mask has to be taken before the values
 * are filled.
 */
#include <gridspline/grid/holes.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace gridspline::grid {

namespace {

// Sweeps after which the fill stops improving on a first guess that is already close; a hole
// patch wider than some hundreds of nodes may stop short of full convergence, which only
// changes values inside the masked region.
constexpr int kMaxSweeps = 20000;

// The node counts of a grid, checked: 1 to kMaxHoleDims of them, each at least 1, and a
// product that indexes. Returns the product.
std::size_t checked_cells(std::span<const int> counts, const char* who) {
  // kMaxHoleDims is also the length of the fixed arrays indexed by axis, so this test must come
  // before any counts are copied.
  if (counts.empty() || counts.size() > static_cast<std::size_t>(kMaxHoleDims)) {
    throw std::invalid_argument(std::string(who) + ": 1 to 4 axes are taken");
  }
  std::size_t n = 1;
  for (const int c : counts) {
    if (c < 1) throw std::invalid_argument(std::string(who) + ": node counts must be positive");
    // Dividing tests for overflow without causing it: n * c wraps exactly when n exceeds the
    // largest size_t divided by c, rounded down. The test above keeps c from being zero.
    if (n > static_cast<std::size_t>(-1) / static_cast<std::size_t>(c)) {
      throw std::invalid_argument(std::string(who) + ": too many nodes");
    }
    n *= static_cast<std::size_t>(c);
  }
  return n;
}

std::size_t cells(int nx, int ny) {
  // The sign is tested before the casts, because a negative int would become a huge size_t.
  if (nx < 1 || ny < 1) throw std::invalid_argument("hole mask: node counts must be positive");
  return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
}

}  // namespace

// The match is exact, case included, and out keeps its former value when the result is false.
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

// ---- the mask in one to four dimensions

nd_hole_mask nd_hole_mask::of(std::span<const int> counts, std::span<const double> values) {
  const std::size_t n = checked_cells(counts, "hole mask");
  if (values.size() != n) {
    throw std::invalid_argument("hole mask: values are not one per node");
  }
  std::vector<std::uint8_t> flags(n);
  // Only NaN marks a hole; an infinity counts as a value.
  for (std::size_t k = 0; k < n; ++k) flags[k] = std::isnan(values[k]) ? 1 : 0;
  return from_flags(counts, flags);
}

nd_hole_mask nd_hole_mask::from_flags(std::span<const int> counts,
                                      std::span<const std::uint8_t> flags) {
  const std::size_t n = checked_cells(counts, "hole mask");
  if (flags.size() != n) throw std::invalid_argument("hole mask: flags are not one per node");
  nd_hole_mask m;
  m.dims_ = static_cast<int>(counts.size());
  std::copy(counts.begin(), counts.end(), m.n_.begin());
  m.count_ = static_cast<std::size_t>(
      std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; }));
  // Without holes the line table stays empty though the counts are kept, so the methods that read
  // the table test count_ first.
  if (m.count_ == 0) return m;
  const std::size_t n0 = static_cast<std::size_t>(counts[0]);
  const std::size_t lines = n / n0;
  // One entry more than there are nodes, so that a stretch ending at the last node also has an
  // upper count. Flags 0 1 1 0 give 0 0 1 2 2, and nodes 1..2 hold entry 3 minus entry 1, 2 - 0 =
  // 2 holes.
  const std::size_t w = n0 + 1;
  m.line_count_.assign(w * lines, 0);
  for (std::size_t line = 0; line < lines; ++line) {
    // The count restarts on each line, so it cannot exceed n0, which came from an int and fits 32
    // bits.
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < n0; ++i) {
      m.line_count_[line * w + i] = c;
      c += flags[line * n0 + i] != 0 ? 1 : 0;
    }
    m.line_count_[line * w + n0] = c;
  }
  return m;
}

std::vector<std::uint8_t> nd_hole_mask::flags() const {
  std::vector<std::uint8_t> f;
  if (count_ == 0) return f;
  const std::size_t n0 = static_cast<std::size_t>(n_[0]);
  const std::size_t w = n0 + 1;
  const std::size_t lines = line_count_.size() / w;
  f.resize(lines * n0);
  for (std::size_t line = 0; line < lines; ++line) {
    const std::uint32_t* row = line_count_.data() + line * w;
    // A node is a hole where the running count rises across it, so a flag given as any non-zero
    // number comes back as 1.
    for (std::size_t i = 0; i < n0; ++i) f[line * n0 + i] = row[i + 1] != row[i] ? 1 : 0;
  }
  return f;
}

std::vector<int> nd_hole_mask::first_hole() const {
  std::vector<int> index;
  if (count_ == 0) return index;
  const std::vector<std::uint8_t> f = flags();
  std::size_t k = static_cast<std::size_t>(
      std::find_if(f.begin(), f.end(), [](std::uint8_t v) { return v != 0; }) - f.begin());
  // Takes the storage index apart, axis 0 first: for counts 4 x 3, k = 6 gives 6 % 4 = 2, then 1 %
  // 3 = 1, the index (2, 1).
  for (int a = 0; a < dims_; ++a) {
    const std::size_t na = static_cast<std::size_t>(n_[static_cast<std::size_t>(a)]);
    index.push_back(static_cast<int>(k % na));
    k /= na;
  }
  return index;
}

bool nd_hole_mask::any_in(std::span<const int> lo, std::span<const int> hi) const {
  if (lo.size() != static_cast<std::size_t>(dims_) || hi.size() != lo.size()) {
    throw std::invalid_argument("hole mask: a box needs one bound of each kind per axis");
  }
  if (count_ == 0) return false;
  std::array<int, kMaxHoleDims> a{};
  std::array<int, kMaxHoleDims> b{};
  for (std::size_t p = 0; p < lo.size(); ++p) {
    // An axis left with nothing after clipping empties the whole box; this is how a node index
    // outside the grid reports no hole.
    a[p] = std::max(lo[p], 0);
    b[p] = std::min(hi[p], n_[p] - 1);
    if (a[p] > b[p]) return false;
  }
  const std::size_t w = static_cast<std::size_t>(n_[0]) + 1;
  // Every line of the box along axis 0, axis 1 fastest: the count of its stretch a0..b0 is
  // the difference of two prefix counts.
  std::array<int, kMaxHoleDims> i = a;
  while (true) {
    std::size_t line = 0;
    for (std::size_t p = lo.size(); p-- > 1;) {
      line = line * static_cast<std::size_t>(n_[p]) + static_cast<std::size_t>(i[p]);
    }
    const std::uint32_t* row = line_count_.data() + line * w;
    if (row[b[0] + 1] != row[a[0]]) return true;
    // Moves to the next line like an odometer: axis 1 advances, and an axis past its bound returns
    // to its start and carries into the next. A carry out of the last axis ends the search, which
    // for one axis is after the first line.
    std::size_t p = 1;
    for (; p < lo.size(); ++p) {
      if (++i[p] <= b[p]) break;
      i[p] = a[p];
    }
    if (p >= lo.size()) return false;
  }
}

bool nd_hole_mask::support_touches(std::span<const std::span<const double>> knots,
                                   std::span<const int> orders,
                                   std::span<const double> point) const {
  const std::size_t d = static_cast<std::size_t>(dims_);
  if (knots.size() != d || orders.size() != d || point.size() != d) {
    throw std::invalid_argument("hole mask: the support needs knots, an order and a coordinate "
                                "per axis");
  }
  if (count_ == 0) return false;
  std::array<int, kMaxHoleDims> lo{};
  std::array<int, kMaxHoleDims> hi{};
  for (std::size_t p = 0; p < d; ++p) {
    // NaN compares false with every knot, so the interval search would settle on the last piece
    // and test nodes unrelated to the point.
    if (std::isnan(point[p])) return false;
    const int k = orders[p];
    // support_start derives the node count from the knot count, so a mismatch would yield indices
    // of some other grid.
    if (k < 1 || knots[p].size() != static_cast<std::size_t>(n_[p]) + static_cast<std::size_t>(k)) {
      throw std::invalid_argument("hole mask: the knots are not those of the mask's nodes");
    }
    lo[p] = support_start(knots[p], k, point[p]);
    hi[p] = lo[p] + k - 1;
  }
  return any_in(std::span<const int>(lo.data(), d), std::span<const int>(hi.data(), d));
}

// ---- the 2-D face

hole_mask hole_mask::of(int nx, int ny, std::span<const double> values) {
  const std::size_t n = cells(nx, ny);
  if (values.size() != n) throw std::invalid_argument("hole mask: values are not nx * ny");
  hole_mask m;
  m.nx_ = nx;
  m.ny_ = ny;
  // Columns are axis 0, so nx comes first; the other order would misplace the line breaks whenever
  // nx and ny differ.
  const int counts[2] = {nx, ny};
  m.nodes_ = nd_hole_mask::of(counts, values);
  return m;
}

hole_mask hole_mask::from_flags(int nx, int ny, std::span<const std::uint8_t> flags) {
  const std::size_t n = cells(nx, ny);
  if (flags.size() != n) throw std::invalid_argument("hole mask: flags are not nx * ny");
  hole_mask m;
  m.nx_ = nx;
  m.ny_ = ny;
  const int counts[2] = {nx, ny};
  m.nodes_ = nd_hole_mask::from_flags(counts, flags);
  return m;
}

bool hole_mask::any_in(int i0, int i1, int j0, int j1) const {
  // A default mask has no axes, so two bounds per side would make the N-D query throw; leaving
  // here answers false instead.
  if (nodes_.empty()) return false;
  const int lo[2] = {i0, j0};
  const int hi[2] = {i1, j1};
  return nodes_.any_in(lo, hi);
}

int support_start(std::span<const double> knots, int k, double t) {
  const int n = static_cast<int>(knots.size()) - k;
  // The interval l with knots[l] <= t < knots[l + 1], l within k - 1 .. n - 1: the first and
  // last pieces reach to the ends of the axis and beyond.
  const auto first = knots.begin() + k;
  const auto last = knots.begin() + n;
  // For k = 3 and knots 0 0 0 1.5 2.5 4 4 4, n is 5 and only 1.5 and 2.5 are searched. t = 2 gives
  // l = 3 and start 1, t = -1 gives start 0, and t = 9 gives l = 4 and start 2, which is n - k.
  const int l = static_cast<int>(std::upper_bound(first, last, t) - knots.begin()) - 1;
  return l - k + 1;
}

bool hole_mask::support_touches(std::span<const double> x_knots, int kx,
                                std::span<const double> y_knots, int ky, double x,
                                double y) const {
  if (nodes_.empty()) return false;
  const std::span<const double> knots[2] = {x_knots, y_knots};
  const int orders[2] = {kx, ky};
  const double point[2] = {x, y};
  return nodes_.support_touches(knots, orders, point);
}

// ---- the fill

std::size_t fill_holes(std::span<const int> counts, std::span<double> values) {
  const std::size_t n = checked_cells(counts, "fill_holes");
  if (values.size() != n) throw std::invalid_argument("fill_holes: values are not one per node");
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
  // Without a defined node no first layer could form, and the layering loop would never end.
  if (holes.size() == n) {
    throw std::invalid_argument("every node is undefined: there is nothing to fill the holes from");
  }
  const std::size_t d = counts.size();
  std::array<std::size_t, kMaxHoleDims> len{};
  std::array<std::size_t, kMaxHoleDims> stride{};
  for (std::size_t p = 0, s = 1; p < d; ++p) {
    len[p] = static_cast<std::size_t>(counts[p]);
    // For counts 4 x 3 x 2 the strides are 1, 4 and 12: one node along axis p moves the storage
    // index by stride[p].
    stride[p] = s;
    s *= len[p];
  }
  // Mean of the neighbours that exist in the grid and are `known`, taken axis by axis, the one
  // below before the one above (so that in 2-D: left, right, below, above).
  const auto mean = [&](std::size_t k, auto&& known) {
    double sum = 0.0;
    int count = 0;
    const auto take = [&](std::size_t q) {
      if (known(q)) {
        sum += values[q];
        ++count;
      }
    };
    for (std::size_t p = 0; p < d; ++p) {
      // The index along axis p keeps a neighbour from being taken across a line end: with 4
      // columns, node 4 has index 0 on axis 0, so node 3 is not its neighbour.
      const std::size_t i = (k / stride[p]) % len[p];
      if (i > 0) take(k - stride[p]);
      if (i + 1 < len[p]) take(k + stride[p]);
    }
    // NaN tells the layering that no neighbour is known yet. The sweeps always find a neighbour,
    // since a grid with both a hole and a defined node has at least two nodes.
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
    // Written only after the whole layer is computed, so the guess does not depend on the order
    // within it. For 1 NaN NaN NaN 5 the first layer sets the outer holes to 1 and 5, the second
    // the middle one to 3.
    for (const auto& [k, v] : layer) values[k] = v;
    open.swap(rest);
  }

  // Gauss-Seidel on the discrete Laplace equation over the holes, the defined nodes fixed.
  const double tolerance = 1e-13 * (scale > 0.0 ? scale : 1.0);
  const auto always = [](std::size_t) { return true; };
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double change = 0.0;
    // Each new value is used at once by the holes after it. From 1 1 3 5 5 the first sweep gives
    // 2, 3.5 and 4.25 in the middle, on the way to 2, 3 and 4.
    for (const std::size_t k : holes) {
      const double v = mean(k, always);
      change = std::max(change, std::fabs(v - values[k]));
      values[k] = v;
    }
    if (!(change > tolerance)) break;
  }
  return holes.size();
}

std::size_t fill_holes(int nx, int ny, std::span<double> values) {
  const std::size_t n = cells(nx, ny);
  if (values.size() != n) throw std::invalid_argument("fill_holes: values are not nx * ny");
  const int counts[2] = {nx, ny};
  return fill_holes(counts, values);
}

std::string first_hole_text(const hole_mask& m) {
  const std::vector<int> at = m.nodes().first_hole();
  if (at.empty()) return {};
  // The index lists the column first, as axis 0, while the text names the row first; both count
  // from 0.
  return "node (row " + std::to_string(at[1]) + ", column " + std::to_string(at[0]) + ")";
}

}  // namespace gridspline::grid
