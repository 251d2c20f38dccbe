// The many-right-hand-side band solve. One kernel template, instantiated per instruction set
// through target attributes (no file is compiled for a wider set than the baseline, so nothing
// outside these functions can pick up a wider instruction).
//
// A tile of `lanes` right-hand sides is gathered into a work block with the right-hand side
// index fastest, so row i of the tile is one vector and every lane runs the same scalar
// operation on its own column: the floating-point operations of one column are those of
// dgbtrs whatever the vector width. Two copies are kept, the data and the solution.
#include <gridspline/spline/detail/band_solve.h>

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace gridspline::spline::band {

static_assert(std::is_same_v<lapack_int, int>, "pivots are passed as int");

namespace {

template <int N>
struct Vec {
  typedef double type __attribute__((vector_size(8 * N)));
  typedef std::int64_t mask __attribute__((vector_size(8 * N)));
};

// The work block is aligned for the widest vector type used (16 doubles).
constexpr std::size_t kAlign = 128;
constexpr int kMaxLanes = 16;

constexpr double kEps = 0x1p-52;

// The inner steps, over `count` rows of a tile; inlined with a constant count where the order
// is fixed at compile time, so that they unroll.

// dger's update of the rows below row j: x(j+i) + l(i) * temp for the live lanes.
template <class V, class M, int G>
[[gnu::always_inline]] inline void lower_update(V* xj, const double* lcol, int count,
                                                const V* temp, const M* live) {
#pragma GCC unroll 16
  for (int i = 1; i <= count; ++i) {
    V* xi = xj + static_cast<std::size_t>(i) * G;
    const double l = lcol[i - 1];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const V updated = xi[g] + l * temp[g];
      xi[g] = live[g] ? updated : xi[g];
    }
  }
}

// dtbsv's update of the rows above row j: x(j-i) - temp * u(j-i, j) for the live lanes; `col`
// addresses u(j, j).
template <class V, class M, int G>
[[gnu::always_inline]] inline void upper_update(V* xj, const double* col, int count,
                                                const V* temp, const M* live) {
#pragma GCC unroll 16
  for (int i = 1; i <= count; ++i) {
    V* xi = xj - static_cast<std::size_t>(i) * G;
    const double u = col[-i];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const V updated = xi[g] - temp[g] * u;
      xi[g] = live[g] ? updated : xi[g];
    }
  }
}

// s - a(c) x(c) and scale + |a(c) x(c)| over `count` columns from the first, ascending.
template <class V, class M, int G>
[[gnu::always_inline]] inline void residual_terms(const V* xc, const double* a, int count,
                                                  V* s, V* scale, const M& magnitude) {
#pragma GCC unroll 20
  for (int c = 0; c < count; ++c) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const V prod = a[c] * xc[static_cast<std::size_t>(c) * G + static_cast<std::size_t>(g)];
      s[g] -= prod;
      scale[g] += reinterpret_cast<V>(reinterpret_cast<M>(prod) & magnitude);
    }
  }
}

// A tile is a block of rows of G vectors of N lanes, row i at x[i * G .. i * G + G - 1]; every
// lane holds one right-hand side. The G vectors of a row are independent chains of the same
// operations, which keeps the units busy through the latency of the division and of the
// store-to-load round trips from one row to the next. K is the order when it is fixed at
// compile time (the loops over the band then unroll), 0 for any order.

// The L part of dgbtrs on a tile, in place: P(1) L(1) ... P(n-1) L(n-1). dswap of rows j and
// ipiv(j), then dger with the multipliers below the diagonal of column j: a lane whose x(j)
// is zero is skipped, the others get x(j+i) + l(i) * (alpha * x(j)). `alpha` is dger's -1,
// passed in from outside so that alpha * y stays a multiplication (a literal -1 would be folded
// into a sign flip, which differs from it on a NaN's sign).
template <class V, class M, int G, int K>
[[gnu::always_inline]] inline void lower_sweep(const Factors& f, V* x, double alpha) {
  const int n = f.n;
  const int k = K > 0 ? K : f.k;
  const int kl = k - 1;
  const int kd = 2 * k - 2;  // row of the diagonal in dgbtrf's storage
  const std::size_t ldab = static_cast<std::size_t>(f.ldab);
  const double* ab = f.ab;
  const V zero = V{} * 0.0;
  int j = 0;
  if constexpr (K > 1) {
    // With the order fixed, rows j .. j+kl-1, which step j updates, stay in registers from
    // one step to the next (a window that moves down a row a step); memory sees each row
    // when it leaves the window. A row interchange, rare in collocation matrices, goes
    // through memory.
    constexpr int KL = K - 1;
    if (n > KL) {
      V w[KL][G];
#pragma GCC unroll 16
      for (int i = 0; i < KL; ++i) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) w[i][g] = x[static_cast<std::size_t>(i) * G + g];
      }
      for (; j + KL < n; ++j) {
        V* xj = x + static_cast<std::size_t>(j) * G;
        const int p = f.ipiv[j] - 1;
        if (p != j) [[unlikely]] {
          for (int i = 0; i < KL; ++i) {
            for (int g = 0; g < G; ++g) xj[static_cast<std::size_t>(i) * G + g] = w[i][g];
          }
          V* xp = x + static_cast<std::size_t>(p) * G;
          for (int g = 0; g < G; ++g) std::swap(xp[g], xj[g]);
          for (int i = 0; i < KL; ++i) {
            for (int g = 0; g < G; ++g) w[i][g] = xj[static_cast<std::size_t>(i) * G + g];
          }
        }
        const double* lcol =
            ab + static_cast<std::size_t>(kd + 1) + static_cast<std::size_t>(j) * ldab;
        V temp[G];
        M live[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          xj[g] = w[0][g];
          live[g] = w[0][g] != zero;
          temp[g] = alpha * w[0][g];
        }
#pragma GCC unroll 16
        for (int i = 1; i <= KL; ++i) {
#pragma GCC unroll 4
          for (int g = 0; g < G; ++g) {
            const V old = i < KL ? w[i][g] : xj[static_cast<std::size_t>(KL) * G + g];
            const V updated = old + lcol[i - 1] * temp[g];
            w[i - 1][g] = live[g] ? updated : old;
          }
        }
      }
#pragma GCC unroll 16
      for (int i = 0; i < KL; ++i) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) x[static_cast<std::size_t>(j + i) * G + g] = w[i][g];
      }
    }
  }
  for (; j + 1 < n; ++j) {
    const int lm = std::min(kl, n - 1 - j);
    const int p = f.ipiv[j] - 1;
    V* xj = x + static_cast<std::size_t>(j) * G;
    if (p != j) {
      V* xp = x + static_cast<std::size_t>(p) * G;
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) std::swap(xp[g], xj[g]);
    }
    V temp[G];
    M live[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      live[g] = xj[g] != zero;
      temp[g] = alpha * xj[g];
    }
    const double* lcol =
        ab + static_cast<std::size_t>(kd + 1) + static_cast<std::size_t>(j) * ldab;
    lower_update<V, M, G>(xj, lcol, lm, temp, live);
  }
}

// The U part of dgbtrs on a tile, in place, from the last row up (dtbsv upper, no transpose,
// non-unit): a lane whose x(j) is zero is skipped; otherwise x(j) /= u(j, j) and
// x(i) - x(j) * u(i, j) for the rows above in the band. Once row j is done, x(j..n) are
// final, so row j + k - 1, whose band spans columns j .. j + 2k - 2, can be used at once:
// row_done(j + k - 1) is called for each row, from the last up.
template <class V, class M, int G, int K, class RowDone>
[[gnu::always_inline]] inline void upper_sweep(const Factors& f, V* x, RowDone&& row_done) {
  const int n = f.n;
  const int k = K > 0 ? K : f.k;
  const int kd = 2 * k - 2;  // U's bandwidth
  const std::size_t ldab = static_cast<std::size_t>(f.ldab);
  const double* ab = f.ab;
  const V zero = V{} * 0.0;
  int j = n - 1;
  if constexpr (K > 1) {
    // As in L, a window in registers: rows j-1 .. j-kd, which step j updates.
    constexpr int KD = 2 * K - 2;
    if (n > KD) {
      V w[KD][G];
#pragma GCC unroll 20
      for (int i = 0; i < KD; ++i) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) w[i][g] = x[static_cast<std::size_t>(j - i) * G + g];
      }
      for (; j - KD >= 0; --j) {
        V* xj = x + static_cast<std::size_t>(j) * G;
        const double* col = ab + static_cast<std::size_t>(j) * ldab + kd;
        const double pivot = col[0];
        V temp[G];
        M live[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          live[g] = w[0][g] != zero;
          temp[g] = live[g] ? w[0][g] / pivot : w[0][g];
          xj[g] = temp[g];
        }
#pragma GCC unroll 20
        for (int i = 1; i <= KD; ++i) {
#pragma GCC unroll 4
          for (int g = 0; g < G; ++g) {
            const V old = i < KD ? w[i][g] : x[static_cast<std::size_t>(j - KD) * G + g];
            const V updated = old - temp[g] * col[-i];
            w[i - 1][g] = live[g] ? updated : old;
          }
        }
        if (j + k - 1 < n) row_done(j + k - 1);
      }
#pragma GCC unroll 20
      for (int i = 0; i < KD; ++i) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) x[static_cast<std::size_t>(j - i) * G + g] = w[i][g];
      }
    }
  }
  for (; j > -k; --j) {
    if (j >= 0) {
      V* xj = x + static_cast<std::size_t>(j) * G;
      const double* col = ab + static_cast<std::size_t>(j) * ldab;
      const double pivot = col[kd];
      V temp[G];
      M live[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        live[g] = xj[g] != zero;
        temp[g] = live[g] ? xj[g] / pivot : xj[g];
        xj[g] = temp[g];
      }
      upper_update<V, M, G>(xj, col + kd, std::min(j, kd), temp, live);
    }
    if (j + k - 1 >= 0 && j + k - 1 < n) row_done(j + k - 1);
  }
}

// Row r of the residual b - A x of a tile, its columns ascending, as the refinement forms it:
// s = b(r) - a(r, c) x(c) - ... and scale = |b(r)| + |a(r, c) x(c)| + ... (|A| |x| + |b|)(r).
template <class V, class M, int G, int K>
[[gnu::always_inline]] inline void residual_row(const Factors& f, int r, const V* x,
                                                const V* b, const M& magnitude, V* s,
                                                V* scale) {
  const int n = f.n;
  const int k = K > 0 ? K : f.k;
  const int width = 2 * k - 1;
  const double* row = f.rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
  const int c0 = r - k + 1;
  const V* rhs = b + static_cast<std::size_t>(r) * G;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    s[g] = rhs[g];
    scale[g] = reinterpret_cast<V>(reinterpret_cast<M>(s[g]) & magnitude);
  }
  const int first = std::max(0, c0);
  const int terms = std::min(n - 1, r + k - 1) - first + 1;
  const V* xc = x + static_cast<std::size_t>(first) * G;
  if (K > 0 && terms == width) {
    residual_terms<V, M, G>(xc, row, width, s, scale, magnitude);
  } else {
    residual_terms<V, M, G>(xc, row + (first - c0), terms, s, scale, magnitude);
  }
}

// The solve of one direction with tiles of W = N G right-hand sides. A tile of G N doubles per
// row also writes whole cache lines of dst.
template <int N, int G, int K>
[[gnu::always_inline]] inline int solve_all(const Factors& f, const Columns& b, double* dst,
                                            double* work, int* flagged, double alpha) {
  using V = typename Vec<N>::type;
  using M = typename Vec<N>::mask;
  constexpr int W = N * G;
  static_assert(W <= kMaxLanes);
  const int n = f.n;
  const int count = b.count;

  auto* base = reinterpret_cast<double*>(
      (reinterpret_cast<std::uintptr_t>(work) + (kAlign - 1)) & ~std::uintptr_t{kAlign - 1});
  // The arrays of a tile, n rows of W lanes each, one after another: work_size(n, isa) holds
  // them for this kernel's W.
  double* xd = base;
  double* bd = base + static_cast<std::size_t>(n) * W;
  V* x = reinterpret_cast<V*>(xd);
  const V* b0 = reinterpret_cast<const V*>(bd);
  const V zero = V{} * 0.0;
  const V eps = zero + kEps;
  const V huge = zero + std::numeric_limits<double>::max();
  const V one = zero + 1.0;
  // |v| by clearing the sign bit, as fabs does (written out: a helper returning a vector
  // would have a different ABI per instruction set).
  const M magnitude = (zero == zero) & std::numeric_limits<std::int64_t>::max();
#define BAND_ABS(v) reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude)

  int nflagged = 0;
  for (int j0 = 0; j0 < count; j0 += W) {
    const int m = std::min(W, count - j0);

    // Gather: a column at a time, so each is read in order. Idle lanes of the last tile
    // solve zeros, which raise nothing and are never written out.
    for (int l = 0; l < W; ++l) {
      double* lane = bd + l;
      if (l < m) {
        const double* src = b.data + static_cast<std::size_t>(j0 + l) * b.column;
        for (int i = 0; i < n; ++i) {
          lane[static_cast<std::size_t>(i) * W] = src[static_cast<std::size_t>(i) * b.stride];
        }
      } else {
        for (int i = 0; i < n; ++i) lane[static_cast<std::size_t>(i) * W] = 0.0;
      }
    }
    std::memcpy(xd, bd, static_cast<std::size_t>(n) * W * sizeof(double));

    lower_sweep<V, M, G, K>(f, x, alpha);

    // Each row's residual is formed as soon as the U sweep has made its x final, while they
    // are in cache, and the row goes out to dst.
    // 1 in the lanes of a flagged column, else 0; kept as doubles and set by a select (GCC
    // takes integer logic on AVX-512 comparison results apart lane by lane).
    V bad[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) bad[g] = zero;
    auto residual = [&](int r) [[gnu::always_inline]] {
      V s[G];
      V scale[G];
      residual_row<V, M, G, K>(f, r, x, b0, magnitude, s, scale);
      const V* rhs = b0 + static_cast<std::size_t>(r) * G;
      // A row whose right-hand side is not finite is not judged: it compares 0 with 0. (One
      // comparison deciding one select; GCC takes two chained selects apart lane by lane.)
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const M judged = BAND_ABS(rhs[g]) <= huge;
        const V error = judged ? BAND_ABS(s[g]) : zero;
        const V limit = judged ? eps * scale[g] : zero;
        bad[g] = error <= limit ? bad[g] : one;
      }
      double* out = dst + static_cast<std::size_t>(r) * static_cast<std::size_t>(count) +
                    static_cast<std::size_t>(j0);
      const V* xr = x + static_cast<std::size_t>(r) * G;
      if (m == W) {
        std::memcpy(out, xr, W * sizeof(double));  // a fixed size: inline vector stores
      } else {
        const double* from = reinterpret_cast<const double*>(xr);
        for (int l = 0; l < m; ++l) out[l] = from[l];
      }
    };
    upper_sweep<V, M, G, K>(f, x, residual);

    for (int l = 0; l < m; ++l) {
      if (bad[l / N][l % N] != 0.0) flagged[nflagged++] = j0 + l;
    }
  }
  return nflagged;
#undef BAND_ABS
}

// The refinement of the flagged columns, W = N G at a time. A tile's columns start together
// and take their steps together, each lane deciding for itself when it stops: a lane that has
// stopped rides along in the solves (its result is not taken) until the last of its tile stops.
// Nearly every column stops after one correction, so little is lost to that.
template <int N, int G, int K>
[[gnu::always_inline]] inline bool refine_all(const Factors& f, const Columns& b, double* dst,
                                              const int* flagged, int nflagged, double* work,
                                              double alpha) {
  using V = typename Vec<N>::type;
  using M = typename Vec<N>::mask;
  constexpr int W = N * G;
  static_assert(W <= kMaxLanes);
  const int n = f.n;
  const auto count = static_cast<std::size_t>(b.count);

  auto* base = reinterpret_cast<double*>(
      (reinterpret_cast<std::uintptr_t>(work) + (kAlign - 1)) & ~std::uintptr_t{kAlign - 1});
  double* xd = base;
  double* bd = xd + static_cast<std::size_t>(n) * W;
  double* rd = bd + static_cast<std::size_t>(n) * W;
  V* x = reinterpret_cast<V*>(xd);
  V* r = reinterpret_cast<V*>(rd);
  const V* b0 = reinterpret_cast<const V*>(bd);
  const V zero = V{} * 0.0;
  const V eps = zero + kEps;
  const V huge = zero + std::numeric_limits<double>::max();
  const V infinity = zero + std::numeric_limits<double>::infinity();
  const V one = zero + 1.0;
  const M magnitude = (zero == zero) & std::numeric_limits<std::int64_t>::max();
#define BAND_ABS(v) reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude)

  bool converged = true;
  for (int t0 = 0; t0 < nflagged; t0 += W) {
    const int m = std::min(W, nflagged - t0);
    // Gather, a row at a time: the tile's columns are near one another (ascending), so a row
    // of dst is read a few cache lines at a time rather than a column down all of it. Idle
    // lanes of the last tile hold zeros, which stop at once and are never written out.
    std::size_t rhs_at[W];
    std::size_t sol_at[W];
    for (int l = 0; l < W; ++l) {
      const auto j = static_cast<std::size_t>(flagged[t0 + std::min(l, m - 1)]);
      rhs_at[l] = j * b.column;
      sol_at[l] = j;
    }
    if (m < W) {
      std::memset(xd, 0, static_cast<std::size_t>(n) * W * sizeof(double));
      std::memset(bd, 0, static_cast<std::size_t>(n) * W * sizeof(double));
    }
    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      const double* src = b.data + row * b.stride;
      const double* sol = dst + row * count;
      double* bl = bd + row * W;
      double* xl = xd + row * W;
      if (m == W) {
        for (int l = 0; l < W; ++l) {
          bl[l] = src[rhs_at[l]];
          xl[l] = sol[sol_at[l]];
        }
      } else {
        for (int l = 0; l < m; ++l) {
          bl[l] = src[rhs_at[l]];
          xl[l] = sol[sol_at[l]];
        }
      }
    }

    double previous[W];
    bool active[W];
    for (int l = 0; l < W; ++l) {
      previous[l] = std::numeric_limits<double>::infinity();
      active[l] = l < m;
    }
    for (int step = 0;; ++step) {
      // The residual r = b - A x, and the backward error max |r(i)| / (|A| |x| + |b|)(i)
      // over the rows where |r(i)| exceeds eps times the scale and b(i) is finite. A row whose
      // b(i) is not finite compares 0 with 0, as in the solve's flag. A quotient that is not a
      // number counts as infinity; so does a zero scale, which gives x / 0 = infinity for the
      // rows that count (their |r(i)| is above 0 or NaN). Only selects between vectors or with
      // a constant, each decided by one comparison: GCC takes other forms apart lane by lane.
      V berr[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) berr[g] = zero;
      auto account = [&](int i, const V* s, const V* scale) [[gnu::always_inline]] {
        const V* rhs = b0 + static_cast<std::size_t>(i) * G;
        V* ri = r + static_cast<std::size_t>(i) * G;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          ri[g] = s[g];
          const M judged = BAND_ABS(rhs[g]) <= huge;
          const V error = judged ? BAND_ABS(s[g]) : zero;
          const V limit = judged ? eps * scale[g] : zero;
          const M passes = error <= limit;
          V e = (passes ? zero : error) / (passes ? one : scale[g]);  // 0 / 1 where it passes
          e = e == e ? e : infinity;
          berr[g] = e > berr[g] ? e : berr[g];
        }
      };
      for (int row = 0; row < n; ++row) {
        V s[G];
        V scale[G];
        residual_row<V, M, G, K>(f, row, x, b0, magnitude, s, scale);
        account(row, s, scale);
      }

      // Each lane's decision, as the scalar refinement takes it.
      alignas(kAlign) std::int64_t take[W];
      bool any = false;
      for (int l = 0; l < W; ++l) {
        take[l] = 0;
        if (!active[l]) continue;
        const double e = berr[l / N][l % N];
        if (e <= kEps) {
          active[l] = false;
        } else if (step == kRefineSteps || !(e <= 0.5 * previous[l])) {
          active[l] = false;
          if (!(e <= kRefineTolerance)) converged = false;
        } else {
          previous[l] = e;
          take[l] = -1;
          any = true;
        }
      }
      if (!any) break;

      // The correction: A d = r through the factors, then x + d in the lanes that go on.
      lower_sweep<V, M, G, K>(f, r, alpha);
      upper_sweep<V, M, G, K>(f, r, [](int) [[gnu::always_inline]] {});
      M apply[G];
      std::memcpy(apply, take, sizeof apply);
      for (int i = 0; i < n; ++i) {
        V* xi = x + static_cast<std::size_t>(i) * G;
        const V* di = r + static_cast<std::size_t>(i) * G;
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          const V sum = xi[g] + di[g];
          xi[g] = apply[g] ? sum : xi[g];
        }
      }
    }

    for (int i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(i);
      double* sol = dst + row * count;
      const double* xl = xd + row * W;
      for (int l = 0; l < m; ++l) sol[sol_at[l]] = xl[l];
    }
  }
  return converged;
#undef BAND_ABS
}

// Keeps the compiler from seeing the -1 of alpha * y (see solve_all).
[[gnu::always_inline]] inline double opaque_minus_one() {
  double alpha = -1.0;
  asm("" : "+x"(alpha));
  return alpha;
}

// With Fixed, orders 2..10 (those the grid programs use) run a kernel made for the order.
// Calls Op::template run<K>(...) with K the order, or 0 for any order.
template <bool Fixed, class Op, class... Args>
[[gnu::always_inline]] inline auto by_order(int k, Args... args) {
  if constexpr (Fixed) {
    switch (k) {
      case 2: return Op::template run<2>(args...);
      case 3: return Op::template run<3>(args...);
      case 4: return Op::template run<4>(args...);
      case 5: return Op::template run<5>(args...);
      case 6: return Op::template run<6>(args...);
      case 7: return Op::template run<7>(args...);
      case 8: return Op::template run<8>(args...);
      case 9: return Op::template run<9>(args...);
      case 10: return Op::template run<10>(args...);
      default: break;
    }
  }
  return Op::template run<0>(args...);
}

template <int N, int G>
struct Solve {
  template <int K>
  [[gnu::always_inline]] static int run(const Factors& f, const Columns& b, double* dst,
                                        double* work, int* flagged, double alpha) {
    return solve_all<N, G, K>(f, b, dst, work, flagged, alpha);
  }
};

// The entry points of each instruction set; everything they call is inlined into them, so it
// is compiled for their target. The refinement has one function per order (all orders in one
// function would be too large for the debugger's variable tracking).
#define BAND_KERNELS(name, attribute)                                                        \
  template <int N, int G, bool Fixed>                                                       \
  attribute int solve_##name(const Factors& f, const Columns& b, double* dst, double* work,  \
                             int* flagged) {                                                 \
    return by_order<Fixed, Solve<N, G>>(f.k, f, b, dst, work, flagged, opaque_minus_one());  \
  }                                                                                          \
  template <int N, int G, int K>                                                             \
  [[gnu::noinline]] attribute bool refine_order_##name(const Factors& f, const Columns& b,   \
                                                       double* dst, const int* flagged,      \
                                                       int nflagged, double* work) {         \
    return refine_all<N, G, K>(f, b, dst, flagged, nflagged, work, opaque_minus_one());      \
  }                                                                                          \
  template <int N, int G>                                                                    \
  struct Refine_##name {                                                                     \
    template <int K>                                                                         \
    static bool run(const Factors& f, const Columns& b, double* dst, const int* flagged,     \
                    int nflagged, double* work) {                                            \
      return refine_order_##name<N, G, K>(f, b, dst, flagged, nflagged, work);               \
    }                                                                                        \
  };                                                                                         \
  template <int N, int G, bool Fixed>                                                       \
  bool refine_##name(const Factors& f, const Columns& b, double* dst, const int* flagged,    \
                     int nflagged, double* work) {                                           \
    return by_order<Fixed, Refine_##name<N, G>>(f.k, f, b, dst, flagged, nflagged, work);    \
  }

BAND_KERNELS(sse2, )
BAND_KERNELS(avx2, [[gnu::target("avx2")]])
BAND_KERNELS(avx512, [[gnu::target("avx512f")]])
#undef BAND_KERNELS

}  // namespace

namespace detail {

const Kernel kKernels[] = {
    {spline::isa::sse2, 2, 1, false, solve_sse2<2, 1, false>, refine_sse2<2, 1, false>},
    {spline::isa::sse2, 2, 2, false, solve_sse2<2, 2, false>, refine_sse2<2, 2, false>},
    {spline::isa::sse2, 2, 4, false, solve_sse2<2, 4, false>, refine_sse2<2, 4, false>},
    {spline::isa::sse2, 4, 1, false, solve_sse2<4, 1, false>, refine_sse2<4, 1, false>},
    {spline::isa::sse2, 2, 1, true, solve_sse2<2, 1, true>, refine_sse2<2, 1, true>},
    {spline::isa::sse2, 2, 2, true, solve_sse2<2, 2, true>, refine_sse2<2, 2, true>},
    {spline::isa::avx2, 4, 1, false, solve_avx2<4, 1, false>, refine_avx2<4, 1, false>},
    {spline::isa::avx2, 4, 2, false, solve_avx2<4, 2, false>, refine_avx2<4, 2, false>},
    {spline::isa::avx2, 4, 4, false, solve_avx2<4, 4, false>, refine_avx2<4, 4, false>},
    {spline::isa::avx2, 8, 1, false, solve_avx2<8, 1, false>, refine_avx2<8, 1, false>},
    {spline::isa::avx2, 4, 1, true, solve_avx2<4, 1, true>, refine_avx2<4, 1, true>},
    {spline::isa::avx2, 4, 2, true, solve_avx2<4, 2, true>, refine_avx2<4, 2, true>},
    {spline::isa::avx512, 8, 1, false, solve_avx512<8, 1, false>, refine_avx512<8, 1, false>},
    {spline::isa::avx512, 8, 2, false, solve_avx512<8, 2, false>, refine_avx512<8, 2, false>},
    {spline::isa::avx512, 16, 1, false, solve_avx512<16, 1, false>, refine_avx512<16, 1, false>},
    {spline::isa::avx512, 8, 1, true, solve_avx512<8, 1, true>, refine_avx512<8, 1, true>},
    {spline::isa::avx512, 8, 2, true, solve_avx512<8, 2, true>, refine_avx512<8, 2, true>},
};
const int kKernelCount = static_cast<int>(sizeof(kKernels) / sizeof(kKernels[0]));

}  // namespace detail

// The kernel each instruction set runs: the fastest of its kernels in
// bench/band_solve_bench.cpp on the interpolation's sizes (vector and group, orders fixed).
const detail::Kernel& detail::kernel_for(spline::isa isa) noexcept {
  const int vector = isa == spline::isa::avx512 ? 8 : isa == spline::isa::avx2 ? 4 : 2;
  const int group = isa == spline::isa::avx512 ? 1 : 2;
  for (int i = 0; i < detail::kKernelCount; ++i) {
    const detail::Kernel& kernel = detail::kKernels[i];
    if (kernel.isa == isa && kernel.vector == vector && kernel.group == group &&
        kernel.fixed_orders) {
      return kernel;
    }
  }
  return detail::kKernels[0];
}

int lanes(spline::isa isa) noexcept {
  const detail::Kernel& kernel = detail::kernel_for(isa);
  return kernel.vector * kernel.group;
}

std::size_t work_size(int n) noexcept {
  return 3 * static_cast<std::size_t>(n) * kMaxLanes + kAlign / sizeof(double);
}

std::size_t work_size(int n, spline::isa isa) noexcept {
  if (!supported(isa)) isa = spline::isa::sse2;
  return 3 * static_cast<std::size_t>(n) * static_cast<std::size_t>(lanes(isa)) +
         kAlign / sizeof(double);
}

int solve_transposed(const Factors& f, const Columns& b, double* dst, double* work,
                     int* flagged, spline::isa isa) {
  if (!supported(isa)) isa = spline::isa::sse2;
  return detail::kernel_for(isa).solve(f, b, dst, work, flagged);
}

bool refine_transposed(const Factors& f, const Columns& b, double* dst, const int* flagged,
                       int nflagged, double* work, spline::isa isa) {
  if (!supported(isa)) isa = spline::isa::sse2;
  return detail::kernel_for(isa).refine(f, b, dst, flagged, nflagged, work);
}

bool refine_column(const Factors& f, const double* rhs, std::size_t stride, double* x,
                   double* r) {
  const int n = f.n;
  const int k = f.k;
  const int width = 2 * k - 1;
  double previous = std::numeric_limits<double>::infinity();
  double berr = 0.0;
  for (int step = 0;; ++step) {
    // The backward error is formed only from the rows that exceed eps: |r(i)| <= eps * scale
    // is the same test as |r(i)| / scale <= eps (eps is a power of two), without a division.
    berr = 0.0;
    // A row whose right-hand side is not finite has no meaningful residual: NaN or infinite
    // data give NaN coefficients whatever the matrix, and that is no failure of the solve.
    auto account = [&](int i, double s, double scale) {
      r[i - 1] = s;
      if (!(std::fabs(s) <= kEps * scale) &&
          std::isfinite(rhs[static_cast<std::size_t>(i - 1) * stride])) [[unlikely]] {
        double e = scale > 0.0 ? std::fabs(s) / scale : std::numeric_limits<double>::infinity();
        if (std::isnan(e)) e = std::numeric_limits<double>::infinity();
        if (e > berr) berr = e;
      }
    };
    auto edge_row = [&](int i) {
      const double* row = f.rows + static_cast<std::size_t>(i - 1) * width;
      const int c0 = i - k + 1;
      double s = rhs[static_cast<std::size_t>(i - 1) * stride];
      double scale = std::fabs(s);
      for (int c = std::max(1, c0); c <= std::min(n, i + k - 1); ++c) {
        const double p = row[c - c0] * x[c - 1];
        s -= p;
        scale += std::fabs(p);
      }
      account(i, s, scale);
    };
    // Rows whose band lies inside the matrix: k <= i <= n - k + 1.
    const int first = std::min(k, n + 1);
    const int last = std::max(first - 1, n - k + 1);
    for (int i = 1; i < first; ++i) edge_row(i);
    for (int i = first; i <= last; ++i) {
      const double* row = f.rows + static_cast<std::size_t>(i - 1) * width;
      const double* xs = x + (i - k);
      double s = rhs[static_cast<std::size_t>(i - 1) * stride];
      double scale = std::fabs(s);
      for (int q = 0; q < width; ++q) {
        const double p = row[q] * xs[q];
        s -= p;
        scale += std::fabs(p);
      }
      account(i, s, scale);
    }
    for (int i = last + 1; i <= n; ++i) edge_row(i);

    if (berr <= kEps) return true;
    if (step == kRefineSteps || !(berr <= 0.5 * previous)) break;
    LAPACKE_dgbtrs_work(LAPACK_COL_MAJOR, 'N', n, k - 1, k - 1, 1, f.ab, f.ldab, f.ipiv, r, n);
    for (int i = 0; i < n; ++i) x[i] += r[i];
    previous = berr;
  }
  return berr <= kRefineTolerance;
}

}  // namespace gridspline::spline::band
