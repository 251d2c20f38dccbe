// Tensor-product interpolation: the checks, the collocation band matrix of each direction,
// its factorization (once per direction), and the solves with iterative refinement.
//
// The steps of one direction are separate functions over one Band: collocation() fills it,
// factor() factors it and estimates its condition, band::solve_transposed() applies the factors
// to all right-hand sides at once (dgbtrs's operations, vectorised across them) and tells which
// need refining, band::refine_transposed() improves those solutions against the unfactored
// rows (vectorised across them likewise). Another factorization slots in by replacing factor()
// and the solves of spline/band_solve (the same factors must serve both).
#include <lapacke.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/block.h>
#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/collocation.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/detail/line_solve.h>
#include <gridspline/spline/detail/messages.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

namespace {

using detail::Kind;
using detail::MessageArgs;
using detail::Report;

// The residuals and the backward error are formed in double, each operation rounded once.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");
// The pivots are kept as int (spline/collocation.h).
static_assert(std::is_same_v<lapack_int, int>, "LAPACK's integers are int");


}  // namespace

// The knot checks of one direction: nondecreasing knots (14), multiplicity at most k (13),
// and the interpolation conditions t(1) <= x(1) < t(1+k) (17), t(i) < x(i) < t(i+k) for
// 1 < i < n (15), t(n) < x(n) <= t(n+k) (16). The first failure is fatal: returns false.
bool detail::check_knots(const Direction& d, Report& report) {
  const int n = d.n;
  const int k = d.k;
  const int L = n + k;
  const double* t = d.t;
  const double* x = d.x;
  MessageArgs args;
  args.l[0] = d.axis;
  args.l[1] = d.order_name;
  for (int i = 1; i < L; ++i) {
    if (t[i] < t[i - 1]) {
      args.i[0] = i;
      args.i[1] = i + 1;
      args.d[0] = t[i - 1];
      args.d[1] = t[i];
      report.fatal(14, detail::text::kInNondecreasing, args);
      return false;
    }
  }
  for (int first = 1; first <= L;) {
    int last = first;
    while (last < L && t[last] == t[first - 1]) ++last;
    if (last - first + 1 > k) {
      args.i[0] = first;
      args.i[1] = last;
      args.i[2] = k;
      args.d[0] = t[first - 1];
      report.fatal(13, detail::text::kInMultiplicity, args);
      return false;
    }
    first = last + 1;
  }
  auto fail = [&](int code, const char* text, int i, int upper) {
    args.i[0] = i;
    args.i[1] = upper;
    args.r[0] = static_cast<float>(x[i - 1]);
    args.r[1] = static_cast<float>(t[i - 1]);
    args.r[2] = static_cast<float>(t[upper - 1]);
    report.fatal(code, text, args);
    return false;
  };
  if (n == 1) {
    // A single node (order 1): any point of the closed knot interval gives B(1) = 1.
    if (!(t[0] <= x[0])) return fail(17, detail::text::kInFirst, 1, 1 + k);
    if (!(x[0] <= t[k])) return fail(16, detail::text::kInLast, 1, 1 + k);
    return true;
  }
  if (!(t[0] <= x[0] && x[0] < t[k])) return fail(17, detail::text::kInFirst, 1, 1 + k);
  for (int i = 2; i < n; ++i) {
    if (!(t[i - 1] < x[i - 1] && x[i - 1] < t[i + k - 1])) {
      return fail(15, detail::text::kInInterior, i, i + k);
    }
  }
  if (!(t[n - 1] < x[n - 1] && x[n - 1] <= t[n + k - 1])) {
    return fail(16, detail::text::kInLast, n, n + k);
  }
  return true;
}

namespace {

// The values at x of the k B-splines B(l-k+1..l) of order k on t(1..L), l an interval of
// nonzero length (de Boor's BSPLVB). Knots outside t(1..L) are taken as t(1) or t(L); the
// B-splines of the sequence do not depend on them, and every divisor stays positive.
void bspline_values(const double* t, int L, int k, int l, double x, double* dl, double* dr,
                    double* values) {
  auto knot = [&](int idx) { return t[std::clamp(idx, 1, L) - 1]; };
  values[0] = 1.0;
  for (int j = 1; j < k; ++j) {
    dr[j - 1] = knot(l + j) - x;
    dl[j - 1] = x - knot(l + 1 - j);
    double saved = 0.0;
    for (int i = 1; i <= j; ++i) {
      const double term = values[i - 1] / (dr[i - 1] + dl[j - i]);
      values[i - 1] = saved + dr[i - 1] * term;
      saved = dl[j - i] * term;
    }
    values[j] = saved;
  }
}

}  // namespace

// Fills the unfactored rows and the LAPACK band of the collocation matrix
// A(i, c) = B(c, k, t)(x(i)); returns its 1-norm.
double detail::collocation(const Direction& d, Band& b) {
  const int n = d.n;
  const int k = d.k;
  const int L = n + k;
  const int width = 2 * k - 1;
  std::fill(b.rows, b.rows + static_cast<std::size_t>(width) * n, 0.0);
  std::fill(b.ab, b.ab + static_cast<std::size_t>(b.ldab) * n, 0.0);
  double* dl = b.scratch;
  double* dr = dl + k;
  double* values = dr + k;
  int hint = 1;
  for (int i = 1; i <= n; ++i) {
    const int next = hint + 1;
    const int l = detail::find_interval(d.t, L, d.x[i - 1], hint, [next] { return next; });
    bspline_values(d.t, L, k, l, d.x[i - 1], dl, dr, values);
    double* row = b.rows + static_cast<std::size_t>(i - 1) * width;
    for (int q = 0; q < k; ++q) {
      const int c = l - k + 1 + q;
      // Under the knot checks every nonzero lies in the band; anything else (infinite data)
      // is dropped rather than written outside it.
      if (c < 1 || c > n || c < i - (k - 1) || c > i + (k - 1)) continue;
      row[c - (i - k + 1)] = values[q];
      b.ab[static_cast<std::size_t>(2 * k - 2 + i - c) + static_cast<std::size_t>(c - 1) * b.ldab] =
          values[q];
    }
  }
  double norm = 0.0;
  for (int c = 1; c <= n; ++c) {
    double sum = 0.0;
    for (int i = std::max(1, c - (k - 1)); i <= std::min(n, c + (k - 1)); ++i) {
      sum += std::fabs(b.rows[static_cast<std::size_t>(i - 1) * width + (c - (i - k + 1))]);
    }
    norm = std::max(norm, sum);
  }
  return norm;
}

namespace {

constexpr double kNearlySingular = 0x1p-52;  // at or below: warning 1
constexpr double kCertain = 0x1p32;          // a condition bound below this settles it

// An upper bound of ||A^-1||_1 from the factors of dgbtrf (LU with the row swaps ipiv), or
// infinity when it cannot be had. ||A^-1||_1 is the largest entry of |A^-T| e; A^-T applied as
// dgbcon applies it (U^-T, then L^-T with the swaps undone) in absolute values, each term
// nonnegative, bounds |A^-T| e entry by entry. In floating point every step adds nonnegative
// terms, so the computed bound is short of the exact one by at most about (k + 1) n rounding
// errors: nothing beside the gap between kCertain and 2^52.
double inverse_norm_bound(const detail::Band& b) {
  const int n = b.n;
  const int kl = b.k - 1;
  const int kv = 2 * kl;  // U's superdiagonals
  double* w = b.scratch;
  const auto at = [&](int row, int col) {  // AB(row, col), both 1-based
    return b.ab[static_cast<std::size_t>(row - 1) +
                static_cast<std::size_t>(col - 1) * static_cast<std::size_t>(b.ldab)];
  };
  for (int j = 1; j <= n; ++j) {
    double s = 1.0;
    for (int i = std::max(1, j - kv); i < j; ++i) {
      s += std::fabs(at(kv + 1 + i - j, j)) * w[i - 1];
    }
    const double diagonal = std::fabs(at(kv + 1, j));
    if (!(diagonal > 0.0)) return HUGE_VAL;
    w[j - 1] = s / diagonal;
  }
  for (int j = n - 1; j >= 1; --j) {
    const int lm = std::min(kl, n - j);
    double s = w[j - 1];
    for (int i = 1; i <= lm; ++i) s += std::fabs(at(kv + 1 + i, j)) * w[j + i - 1];
    w[j - 1] = s;
    const int jp = b.ipiv[j - 1];
    if (jp != j) std::swap(w[j - 1], w[jp - 1]);
  }
  // An overflow leaves an infinity, which a zero entry of the band then turns into NaN; a NaN
  // would slip past std::max and the bound would read as small. Either means no bound.
  double largest = 0.0;
  for (int j = 0; j < n; ++j) {
    if (!std::isfinite(w[j])) return HUGE_VAL;
    largest = std::max(largest, w[j]);
  }
  return largest;
}

bool estimate_above(detail::Band& b, double anorm) {
  double rcond = 0.0;
  LAPACKE_dgbcon_work(LAPACK_COL_MAJOR, '1', b.n, b.k - 1, b.k - 1, b.ab, b.ldab, b.ipiv, anorm,
                      &rcond, b.scratch, b.iwork);
  return rcond > kNearlySingular;
}

}  // namespace

bool detail::factor(Band& b, double anorm) {
  const lapack_int info =
      LAPACKE_dgbtrf_work(LAPACK_COL_MAJOR, b.n, b.n, b.k - 1, b.k - 1, b.ab, b.ldab, b.ipiv);
  if (info != 0) return false;
  // A few parts in a million over the bound cover its own rounding.
  const double bound = inverse_norm_bound(b) * anorm * (1.0 + 0x1p-20);
  if (bound < kCertain) return true;
  return estimate_above(b, anorm);
}

bool detail::factor_by_estimate(Band& b, double anorm) {
  const lapack_int info =
      LAPACKE_dgbtrf_work(LAPACK_COL_MAJOR, b.n, b.n, b.k - 1, b.k - 1, b.ab, b.ldab, b.ipiv);
  return info == 0 && estimate_above(b, anorm);
}

namespace {

using detail::Band;
using detail::Direction;

// Factors the collocation matrix of `d` once and solves A X = B for the `nrhs` right-hand sides
// (element i of column j at rhs[j * column + i * stride]), writing X transposed, X(i, j) at
// dst[j + i * nrhs]; a solution whose residual test fails is refined against its right-hand
// side. Posts warnings 1 and 2 for the direction.
void solve_direction(const Direction& d, Band& band, const double* rhs, std::size_t column,
                     std::size_t stride, int nrhs, double* dst, Report& report) {
  const int n = d.n;
  const bool sound = factor(band, collocation(d, band));
  MessageArgs args;
  args.l[0] = d.axis;
  if (!sound) report.post(Kind::Warning, 1, detail::text::kInNearlySingular, args);

  const band::Factors factors{n, band.k, band.ab, band.ldab, band.ipiv, band.rows};
  const band::Columns columns{rhs, column, stride, nrhs};
  const int nflagged =
      band::solve_transposed(factors, columns, dst, band.solve_work, band.flagged);
  if (!band::refine_transposed(factors, columns, dst, band.flagged, nflagged, band.solve_work)) {
    report.post(Kind::Warning, 2, detail::text::kInRefinement, args);
  }
}

// The same for lines solved in chunks on the threads of `work` (spline/detail/line_solve.h):
// the same bits and the same messages.
void solve_lines_of(const Direction& d, Band& band, const detail::Lines& lines,
                    detail::LineWork& work, Report& report) {
  const bool sound = factor(band, collocation(d, band));
  MessageArgs args;
  args.l[0] = d.axis;
  if (!sound) report.post(Kind::Warning, 1, detail::text::kInNearlySingular, args);
  const band::Factors factors{band.n, band.k, band.ab, band.ldab, band.ipiv, band.rows};
  if (!detail::solve_lines(factors, lines, work)) {
    report.post(Kind::Warning, 2, detail::text::kInRefinement, args);
  }
}

// The work storage of one build: the intermediate W (ny x nx), the factored and the unfactored
// band of the larger direction, a few vectors, and the pivots. Nothing in it is read before the
// steps write it, so the doubles are a spline::block: for a large grid one mapping whose first
// writes fault in a huge page, where a heap array of the same size took one fault per small
// page (about 450 for 520 x 440 nodes). That is the programs' case, one build at a cold start:
// grideval's default run measured 623 -> 140 page faults, median task-clock 18.0 -> 16.6 ms,
// for 0.14 MB more peak memory (the page is whole). Builds in a loop pay for it instead: the
// block is a fresh mapping every call, whose huge page the system clears, where the heap hands
// back warm memory; the DBS2IN benchmark (520 x 440, order 3) is about 0.2 ms slower.
struct Workspace {
  block reals;
  std::unique_ptr<lapack_int[]> ints;
};

// Allocates the workspace for nx by ny nodes and orders kx, ky and carves the band out of it;
// returns W, or nullptr when the storage cannot be had (or its size cannot be formed in 64 bits).
// With `lines` false, only the bands (the lines are solved in work storage of their own, and W
// is not needed); the pointer returned then addresses the bands.
double* allocate(Workspace& ws, Band& band, int NXDATA, int NYDATA, int KXORD, int KYORD,
                 bool lines = true) {
  const auto nx = static_cast<std::size_t>(NXDATA);
  const auto ny = static_cast<std::size_t>(NYDATA);
  const auto kx = static_cast<std::size_t>(KXORD);
  const auto ky = static_cast<std::size_t>(KYORD);
  const std::size_t nmax = std::max(nx, ny);
  std::size_t n_w = 0, ab_x = 0, ab_y = 0, rows_x = 0, rows_y = 0, total = 0;
  bool overflow = __builtin_mul_overflow(nx, ny, &n_w);
  overflow |= __builtin_mul_overflow(3 * kx - 2, nx, &ab_x);
  overflow |= __builtin_mul_overflow(3 * ky - 2, ny, &ab_y);
  overflow |= __builtin_mul_overflow(2 * kx - 1, nx, &rows_x);
  overflow |= __builtin_mul_overflow(2 * ky - 1, ny, &rows_y);
  const std::size_t n_ab = std::max(ab_x, ab_y);
  const std::size_t n_rows = std::max(rows_x, rows_y);
  const std::size_t n_scratch =
      3 * nmax + (lines ? band::work_size(NXDATA > NYDATA ? NXDATA : NYDATA) : 0);
  if (!lines) n_w = 0;
  overflow |= __builtin_add_overflow(n_w, n_ab, &total);
  overflow |= __builtin_add_overflow(total, n_rows, &total);
  overflow |= __builtin_add_overflow(total, n_scratch, &total);
  if (overflow) return nullptr;
  // A count whose bytes overflow throws std::bad_alloc (new[]: std::bad_array_new_length).
  try {
    ws.reals = block(total);
    ws.ints = std::make_unique_for_overwrite<lapack_int[]>(3 * nmax);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  double* W = ws.reals.data();
  band.ab = W + n_w;
  band.rows = band.ab + n_ab;
  band.scratch = band.rows + n_rows;
  band.solve_work = band.scratch + 3 * nmax;
  band.ipiv = ws.ints.get();
  band.iwork = band.ipiv + nmax;
  band.flagged = band.iwork + nmax;
  return W;
}

// The first pair of data out of strictly increasing order is fatal.
[[gnu::cold, gnu::noinline]] bool check_increasing(const char* axis_text, int code, int n,
                                                   const double* x, Report& report) {
  for (int i = 1; i < n; ++i) {
    if (x[i] <= x[i - 1]) {
      MessageArgs args;
      args.i[0] = i;
      args.i[1] = i + 1;
      args.d[0] = x[i - 1];
      args.d[1] = x[i];
      report.fatal(code, axis_text, args);
      return false;
    }
  }
  return true;
}

}  // namespace

build_status interpolate(int NXDATA, const double* XDATA, int NYDATA, const double* YDATA,
                         const double* FDATA, int LDF, int KXORD, int KYORD, const double* XKNOT,
                         const double* YKNOT, double* BSCOEF, const message_sink& sink) {
  return interpolate(NXDATA, XDATA, NYDATA, YDATA, FDATA, LDF, KXORD, KYORD, XKNOT, YKNOT,
                     BSCOEF, sink, nullptr);
}

build_status interpolate(int NXDATA, const double* XDATA, int NYDATA, const double* YDATA,
                         const double* FDATA, int LDF, int KXORD, int KYORD, const double* XKNOT,
                         const double* YKNOT, double* BSCOEF, const message_sink& sink,
                         thread_pool* pool) {
  Report report("DBS2IN", sink);
  MessageArgs args;
  if (KXORD <= 0) {
    args.i[0] = KXORD;
    return report.terminal("DBS2IN", 17, detail::text::kInOrderX, args);
  }
  if (KYORD <= 0) {
    args.i[0] = KYORD;
    return report.terminal("DBS2IN", 18, detail::text::kInOrderY, args);
  }
  if (NXDATA < KXORD) {
    args.i[0] = NXDATA;
    args.i[1] = KXORD;
    return report.terminal("DBS2IN", 3, detail::text::kInCountX, args);
  }
  if (NYDATA < KYORD) {
    args.i[0] = NYDATA;
    args.i[1] = KYORD;
    return report.terminal("DBS2IN", 4, detail::text::kInCountY, args);
  }

  // With a pool, the lines of each pass are solved a chunk at a time on its threads (the pass
  // along x writes its results straight into BSCOEF, the pass along y solves them there in
  // place), so no intermediate of the grid's size is taken.
  Workspace ws;
  Band band;
  std::unique_ptr<detail::LineWork> lines;
  double* W = allocate(ws, band, NXDATA, NYDATA, KXORD, KYORD, pool == nullptr);
  if (W != nullptr && pool != nullptr) {
    try {
      const std::size_t counts[] = {static_cast<std::size_t>(NXDATA),
                                    static_cast<std::size_t>(NYDATA)};
      const std::size_t chunks = std::max(detail::chunk_count(counts[0], 1, counts[1]),
                                          detail::chunk_count(counts[1], 1, counts[0]));
      lines = std::make_unique<detail::LineWork>(counts, pool, chunks);
    } catch (const std::bad_alloc&) {
      W = nullptr;
    }
  }
  if (W == nullptr) {
    args.i[0] = KXORD;
    args.i[1] = KYORD;
    args.i[2] = NXDATA;
    args.i[3] = NYDATA;
    return report.terminal("DBS2IN", 12, detail::text::kInStorage, args);
  }

  // The internal step: the data checks, then the knot checks of x and of y.
  if (LDF < NXDATA) {
    args.i[0] = LDF;
    args.i[1] = NXDATA;
    return report.terminal("DB22IN", 5, detail::text::kInLeading, args, "DBS2IN");
  }
  if (!check_increasing(detail::text::kInIncreasingX, 6, NXDATA, XDATA, report) ||
      !check_increasing(detail::text::kInIncreasingY, 7, NYDATA, YDATA, report)) {
    return build_status::error;
  }
  const Direction dx{"X", "KXORD", NXDATA, XDATA, XKNOT, KXORD};
  const Direction dy{"Y", "KYORD", NYDATA, YDATA, YKNOT, KYORD};
  if (!check_knots(dx, report) || !check_knots(dy, report)) return build_status::error;

  if (lines) {
    const auto nx = static_cast<std::size_t>(NXDATA);
    band.n = NXDATA;
    band.k = KXORD;
    band.ldab = 3 * KXORD - 2;
    detail::Lines along_x;
    along_x.in = FDATA;
    along_x.out = BSCOEF;
    along_x.inner = static_cast<std::size_t>(NYDATA);
    along_x.in_inner = static_cast<std::size_t>(LDF);
    along_x.out_inner = nx;
    solve_lines_of(dx, band, along_x, *lines, report);
    band.n = NYDATA;
    band.k = KYORD;
    band.ldab = 3 * KYORD - 2;
    detail::Lines along_y;
    along_y.in = BSCOEF;
    along_y.out = BSCOEF;
    along_y.element = nx;
    along_y.inner = nx;
    along_y.in_inner = 1;
    along_y.out_inner = 1;
    solve_lines_of(dy, band, along_y, *lines, report);
    return report.deliver();
  }

  // Pass along x: the columns of FDATA are solved into W transposed, W(j, i) = c_j(i), and
  // refined against FDATA.
  band.n = NXDATA;
  band.k = KXORD;
  band.ldab = 3 * KXORD - 2;
  solve_direction(dx, band, FDATA, static_cast<std::size_t>(LDF), 1, NYDATA, W, report);

  // Pass along y: the rows of the x pass's result, which are the columns of W, are solved into
  // BSCOEF transposed, BSCOEF(i, j) = d_i(j), and refined against W. Nothing reads FDATA from
  // here on (the messages carry no data value), which is what lets BSCOEF be FDATA itself.
  band.n = NYDATA;
  band.k = KYORD;
  band.ldab = 3 * KYORD - 2;
  solve_direction(dy, band, W, static_cast<std::size_t>(NYDATA), 1, NXDATA, BSCOEF, report);

  return report.deliver();
}

}  // namespace gridspline::spline
