// The many-right-hand-side band solve. One kernel template, instantiated per instruction set
// through target attributes (no file is compiled for a wider set than the baseline, so nothing
// outside these functions can pick up a wider instruction).
//
// A tile of `lanes` right-hand sides is gathered into a work block with the right-hand side
// index fastest, so row i of the tile is one vector and every lane runs the same scalar
// operation on its own column: the floating-point operations of one column are those of
// dgbtrs whatever the vector width. Two copies are kept, the data and the solution.
#include "spline/band_solve.h"

#include <lapacke.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace spline::band {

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

// The solve of one direction with tiles of G vectors of N lanes. The G vectors of a row are
// independent chains of the same operations, which keeps the units busy through the latency
// of the division and of the store-to-load round trips from one row to the next; a tile of
// G N doubles per row also writes whole cache lines of dst. `alpha` is dger's -1, passed in
// from outside so that alpha * y stays a multiplication (a literal -1 would be folded into a
// sign flip, which differs from it on a NaN's sign). K is the order when it is fixed at compile
// time (the loops over the band then unroll), 0 for any order.
template <int N, int G, int K>
[[gnu::always_inline]] inline int solve_all(const Factors& f, const Columns& b, double* dst,
                                            double* work, int* flagged, double alpha) {
  using V = typename Vec<N>::type;
  using M = typename Vec<N>::mask;
  constexpr int W = N * G;
  static_assert(W <= kMaxLanes);
  const int n = f.n;
  const int k = K > 0 ? K : f.k;
  const int kl = k - 1;
  const int kd = 2 * k - 2;  // row of the diagonal in dgbtrf's storage; also U's bandwidth
  const int width = 2 * k - 1;
  const std::size_t ldab = static_cast<std::size_t>(f.ldab);
  const double* ab = f.ab;
  const int count = b.count;

  auto* base = reinterpret_cast<double*>(
      (reinterpret_cast<std::uintptr_t>(work) + (kAlign - 1)) & ~std::uintptr_t{kAlign - 1});
  double* xd = base;
  double* bd = base + static_cast<std::size_t>(n) * kMaxLanes;
  V* x = reinterpret_cast<V*>(xd);  // row i: x[i * G .. i * G + G - 1]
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

    // L: P(1) L(1) ... P(n-1) L(n-1). dswap of rows j and ipiv(j), then dger with the
    // multipliers below the diagonal of column j: a column (lane) whose x(j) is zero is
    // skipped, the others get x(j+i) + l(i) * (alpha * x(j)).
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

    // U, from the last row up (dtbsv upper, no transpose, non-unit): a lane whose x(j) is zero
    // is skipped; otherwise x(j) /= u(j, j) and x(i) - x(j) * u(i, j) for the rows above in the
    // band. Once row j is done, x(j..n) are final, so the residual of row j + k - 1, whose band
    // spans columns j .. j + 2k - 2, is formed right after, while its x are in cache, and the
    // row goes out to dst.
    // 1 in the lanes of a flagged column, else 0; kept as doubles and set by a select (GCC
    // takes integer logic on AVX-512 comparison results apart lane by lane).
    V bad[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) bad[g] = zero;
    auto residual = [&](int r) [[gnu::always_inline]] {
      // The residual of row r, its columns ascending, as the refinement forms it.
      const double* row = f.rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
      const int c0 = r - k + 1;
      const V* rhs = b0 + static_cast<std::size_t>(r) * G;
      V s[G];
      V scale[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        s[g] = rhs[g];
        scale[g] = BAND_ABS(s[g]);
      }
      const int first = std::max(0, c0);
      const int terms = std::min(n - 1, r + k - 1) - first + 1;
      const V* xc = x + static_cast<std::size_t>(first) * G;
      if (K > 0 && terms == width) {
        residual_terms<V, M, G>(xc, row, width, s, scale, magnitude);
      } else {
        residual_terms<V, M, G>(xc, row + (first - c0), terms, s, scale, magnitude);
      }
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
    j = n - 1;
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
          if (j + k - 1 < n) residual(j + k - 1);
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
      if (j + k - 1 >= 0 && j + k - 1 < n) residual(j + k - 1);
    }

    for (int l = 0; l < m; ++l) {
      if (bad[l / N][l % N] != 0.0) flagged[nflagged++] = j0 + l;
    }
  }
  return nflagged;
#undef BAND_ABS
}

// Keeps the compiler from seeing the -1 of alpha * y (see solve_all).
[[gnu::always_inline]] inline double opaque_minus_one() {
  double alpha = -1.0;
  asm("" : "+x"(alpha));
  return alpha;
}

// With Fixed, orders 2..10 (those the grid programs use) run a kernel made for the order.
template <int N, int G, bool Fixed>
[[gnu::always_inline]] inline int solve_by_order(const Factors& f, const Columns& b,
                                                 double* dst, double* work, int* flagged) {
  const double alpha = opaque_minus_one();
  if constexpr (Fixed) {
    switch (f.k) {
      case 2: return solve_all<N, G, 2>(f, b, dst, work, flagged, alpha);
      case 3: return solve_all<N, G, 3>(f, b, dst, work, flagged, alpha);
      case 4: return solve_all<N, G, 4>(f, b, dst, work, flagged, alpha);
      case 5: return solve_all<N, G, 5>(f, b, dst, work, flagged, alpha);
      case 6: return solve_all<N, G, 6>(f, b, dst, work, flagged, alpha);
      case 7: return solve_all<N, G, 7>(f, b, dst, work, flagged, alpha);
      case 8: return solve_all<N, G, 8>(f, b, dst, work, flagged, alpha);
      case 9: return solve_all<N, G, 9>(f, b, dst, work, flagged, alpha);
      case 10: return solve_all<N, G, 10>(f, b, dst, work, flagged, alpha);
      default: break;
    }
  }
  return solve_all<N, G, 0>(f, b, dst, work, flagged, alpha);
}

template <int N, int G, bool Fixed>
int solve_sse2(const Factors& f, const Columns& b, double* dst, double* work, int* flagged) {
  return solve_by_order<N, G, Fixed>(f, b, dst, work, flagged);
}

template <int N, int G, bool Fixed>
[[gnu::target("avx2")]] int solve_avx2(const Factors& f, const Columns& b, double* dst,
                                       double* work, int* flagged) {
  return solve_by_order<N, G, Fixed>(f, b, dst, work, flagged);
}

template <int N, int G, bool Fixed>
[[gnu::target("avx512f")]] int solve_avx512(const Factors& f, const Columns& b, double* dst,
                                            double* work, int* flagged) {
  return solve_by_order<N, G, Fixed>(f, b, dst, work, flagged);
}

}  // namespace

namespace detail {

const Kernel kKernels[] = {
    {Isa::sse2, 2, 1, false, solve_sse2<2, 1, false>},
    {Isa::sse2, 2, 2, false, solve_sse2<2, 2, false>},
    {Isa::sse2, 2, 4, false, solve_sse2<2, 4, false>},
    {Isa::sse2, 4, 1, false, solve_sse2<4, 1, false>},
    {Isa::sse2, 2, 1, true, solve_sse2<2, 1, true>},
    {Isa::sse2, 2, 2, true, solve_sse2<2, 2, true>},
    {Isa::avx2, 4, 1, false, solve_avx2<4, 1, false>},
    {Isa::avx2, 4, 2, false, solve_avx2<4, 2, false>},
    {Isa::avx2, 4, 4, false, solve_avx2<4, 4, false>},
    {Isa::avx2, 8, 1, false, solve_avx2<8, 1, false>},
    {Isa::avx2, 4, 1, true, solve_avx2<4, 1, true>},
    {Isa::avx2, 4, 2, true, solve_avx2<4, 2, true>},
    {Isa::avx512, 8, 1, false, solve_avx512<8, 1, false>},
    {Isa::avx512, 8, 2, false, solve_avx512<8, 2, false>},
    {Isa::avx512, 16, 1, false, solve_avx512<16, 1, false>},
    {Isa::avx512, 8, 1, true, solve_avx512<8, 1, true>},
    {Isa::avx512, 8, 2, true, solve_avx512<8, 2, true>},
};
const int kKernelCount = static_cast<int>(sizeof(kKernels) / sizeof(kKernels[0]));

}  // namespace detail

bool supported(Isa isa) noexcept {
  switch (isa) {
    case Isa::sse2:
      return true;
    case Isa::avx2:
      return __builtin_cpu_supports("avx2");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Isa default_isa() noexcept {
  Isa best = supported(Isa::avx512) ? Isa::avx512
             : supported(Isa::avx2) ? Isa::avx2
                                    : Isa::sse2;
  if (const char* cap = std::getenv("GRIDEVAL_BAND_ISA")) {
    if (std::strcmp(cap, "sse2") == 0) best = Isa::sse2;
    if (std::strcmp(cap, "avx2") == 0 && best == Isa::avx512) best = Isa::avx2;
  }
  return best;
}

// The kernel each instruction set runs: the fastest of its kernels in
// bench/band_solve_bench.cpp on the interpolation's sizes (vector and group, orders fixed).
const detail::Kernel& detail::kernel_for(Isa isa) noexcept {
  const int vector = isa == Isa::avx512 ? 8 : isa == Isa::avx2 ? 4 : 2;
  const int group = isa == Isa::avx512 ? 1 : 2;
  for (int i = 0; i < detail::kKernelCount; ++i) {
    const detail::Kernel& kernel = detail::kKernels[i];
    if (kernel.isa == isa && kernel.vector == vector && kernel.group == group &&
        kernel.fixed_orders) {
      return kernel;
    }
  }
  return detail::kKernels[0];
}

int lanes(Isa isa) noexcept {
  const detail::Kernel& kernel = detail::kernel_for(isa);
  return kernel.vector * kernel.group;
}

std::size_t work_size(int n) noexcept {
  return 2 * static_cast<std::size_t>(n) * kMaxLanes + kAlign / sizeof(double);
}

int solve_transposed(const Factors& f, const Columns& b, double* dst, double* work,
                     int* flagged, Isa isa) {
  if (!supported(isa)) isa = Isa::sse2;
  return detail::kernel_for(isa).solve(f, b, dst, work, flagged);
}

}  // namespace spline::band
