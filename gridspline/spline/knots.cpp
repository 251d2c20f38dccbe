// The not-a-knot knot sequence.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

namespace {

using detail::Kind;
using detail::MessageArgs;

// The knots are sums, halvings and products rounded to double, once each.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");

constexpr double kEps = 0x1p-52;  // the spacing of doubles at 1.0

// Ascending order in which NaN sorts last (a total order, so the sort is well defined whatever
// the data hold); equal values keep their order in XDATA.
bool ascending(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The knots from the ascending abscissae w(1..n).
void place_knots(int n, const double* w, int k, double* t) {
  for (int i = 0; i < k; ++i) t[i] = w[0];
  if (k % 2 == 0) {
    // Even order: the interior knots are abscissae themselves, t(k+j) = w(j + k/2).
    for (int j = 1; j <= n - k; ++j) t[k + j - 1] = w[j + k / 2 - 1];
  } else {
    // Odd order: midpoints, t(k+j) = 0.5 * (w(j + (k-1)/2) + w(j + (k+1)/2)); the sum is
    // rounded to double before the (exact) halving.
    for (int j = 1; j <= n - k; ++j) {
      const double sum = w[j + (k - 1) / 2 - 1] + w[j + (k + 1) / 2 - 1];
      t[k + j - 1] = 0.5 * sum;
    }
  }
  // The last knots are pushed just beyond the last abscissa, so that it lies strictly inside
  // the knot range and the last node is interpolated like any other. The factor 1 +- 100 eps is
  // exact; only the product rounds.
  const double last = w[n - 1];
  double end = last;
  if (last > 0.0) {
    end = last * (1.0 + 100.0 * kEps);
  } else if (last < 0.0) {
    end = last * (1.0 - 100.0 * kEps);
  } else if (last == 0.0) {
    end = 100.0 * kEps;
  }
  for (int i = n; i < n + k; ++i) t[i] = end;
}

}  // namespace

build_status not_a_knot(int n, const double* x, int k, double* knots, const message_sink& sink) {
  detail::Report report("DBSNAK", sink);
  MessageArgs args;
  if (k <= 1) {
    args.i[0] = k;
    return report.terminal("DBSNAK", 1, detail::text::kNakOrder, args);
  }
  if (n < k) {
    args.i[0] = n;
    args.i[1] = k;
    return report.terminal("DBSNAK", 2, detail::text::kNakCount, args);
  }

  // Ordering scan: the first i where x(i) < x(i+1) fails.
  int i = 1;
  while (i < n && x[i - 1] < x[i]) ++i;
  if (i == n) {
    // Strictly increasing: the abscissae serve as they stand (the copy would be identical).
    place_knots(n, x, k, knots);
    return build_status::ok;
  }
  if (x[i - 1] == x[i]) {
    args.i[0] = i;
    args.i[1] = i + 1;
    args.d[0] = x[i - 1];
    return report.fatal(4, detail::text::kNakDistinct, args);
  }

  // Unordered: a sorted work copy with the index in x of each value.
  const auto count = static_cast<std::size_t>(n);
  std::vector<double> w;
  std::vector<int> index;
  try {
    w.resize(count);
    index.resize(count);
  } catch (const std::bad_alloc&) {
    args.i[0] = n;
    return report.terminal("DBSNAK", 3, detail::text::kNakStorage, args);
  } catch (const std::length_error&) {
    args.i[0] = n;
    return report.terminal("DBSNAK", 3, detail::text::kNakStorage, args);
  }
  std::iota(index.begin(), index.end(), 1);
  std::stable_sort(index.begin(), index.end(),
                   [x](int a, int b) { return ascending(x[a - 1], x[b - 1]); });
  for (std::size_t j = 0; j < count; ++j) w[j] = x[index[j] - 1];
  for (std::size_t j = 0; j + 1 < count; ++j) {
    if (w[j] == w[j + 1]) {
      args.i[0] = index[j];
      args.i[1] = index[j + 1];
      args.d[0] = w[j];
      return report.terminal("DB2NAK", 5, detail::text::kNakDistinct, args, "DBSNAK");
    }
  }
  place_knots(n, w.data(), k, knots);
  return build_status::ok;
}

}  // namespace gridspline::spline
