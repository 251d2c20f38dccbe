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

// The solve of one direction with tiles of N lanes. `alpha` is dger's -1, passed in from
// outside so that alpha * y stays a multiplication (a literal -1 would be folded into a sign
// flip, which differs from it on a NaN's sign).
template <int N>
[[gnu::always_inline]] inline int solve_all(const Factors& f, const Columns& b, double* dst,
                                            double* work, int* flagged, double alpha) {
  using V = typename Vec<N>::type;
  using M = typename Vec<N>::mask;
  const int n = f.n;
  const int k = f.k;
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
  V* x = reinterpret_cast<V*>(xd);
  const V* b0 = reinterpret_cast<const V*>(bd);
  const V zero = V{} * 0.0;
  const V eps = zero + kEps;
  const V huge = zero + std::numeric_limits<double>::max();
  // |v| by clearing the sign bit, as fabs does (written out: a helper returning a vector
  // would have a different ABI per instruction set).
  const M magnitude = (zero == zero) & std::numeric_limits<std::int64_t>::max();
#define BAND_ABS(v) reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude)

  int nflagged = 0;
  for (int j0 = 0; j0 < count; j0 += N) {
    const int m = std::min(N, count - j0);

    // Gather: a column at a time, so each is read in order. Idle lanes of the last tile
    // solve zeros, which raise nothing and are never written out.
    for (int l = 0; l < N; ++l) {
      if (l < m) {
        const double* src = b.data + static_cast<std::size_t>(j0 + l) * b.column;
        for (int i = 0; i < n; ++i) {
          bd[static_cast<std::size_t>(i) * N + static_cast<std::size_t>(l)] =
              src[static_cast<std::size_t>(i) * b.stride];
        }
      } else {
        for (int i = 0; i < n; ++i) bd[static_cast<std::size_t>(i) * N + static_cast<std::size_t>(l)] = 0.0;
      }
    }
    std::memcpy(xd, bd, static_cast<std::size_t>(n) * N * sizeof(double));

    // L: P(1) L(1) ... P(n-1) L(n-1). dswap of rows j and ipiv(j), then dger with the
    // multipliers below the diagonal of column j: a column (lane) whose x(j) is zero is
    // skipped, the others get x(j+i) + l(i) * (alpha * x(j)).
    if (kl > 0) {
      for (int j = 0; j + 1 < n; ++j) {
        const int lm = std::min(kl, n - 1 - j);
        const int p = f.ipiv[j] - 1;
        if (p != j) std::swap(x[p], x[j]);
        const V y = x[j];
        const M live = y != zero;
        const V temp = alpha * y;
        const double* lcol = ab + static_cast<std::size_t>(kd + 1) + static_cast<std::size_t>(j) * ldab;
        for (int i = 1; i <= lm; ++i) {
          const V updated = x[j + i] + lcol[i - 1] * temp;
          x[j + i] = live ? updated : x[j + i];
        }
      }
    }

    // U, from the last row up (dtbsv upper, no transpose, non-unit): a lane whose x(j) is zero
    // is skipped; otherwise x(j) /= u(j, j) and x(i) - x(j) * u(i, j) for the rows above in the
    // band. Once row j is done, x(j..n) are final, so the residual of row j + k - 1, whose band
    // spans columns j .. j + 2k - 2, is formed right after, while its x are in cache, and the
    // row goes out to dst.
    M bad = zero != zero;
    for (int j = n - 1; j > -k; --j) {
      if (j >= 0) {
        V xj = x[j];
        const M live = xj != zero;
        const double* col = ab + static_cast<std::size_t>(j) * ldab;
        xj = live ? xj / col[kd] : xj;
        x[j] = xj;
        const int top = std::max(0, j - kd);
        for (int i = j - 1; i >= top; --i) {
          const V updated = x[i] - xj * col[kd + i - j];
          x[i] = live ? updated : x[i];
        }
      }
      const int r = j + k - 1;
      if (r < 0 || r >= n) continue;
      // The residual of row r, its columns ascending, as the refinement forms it.
      const double* row = f.rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
      const int c0 = r - k + 1;
      const V rhs = b0[r];
      V s = rhs;
      V scale = BAND_ABS(s);
      const int c1 = std::min(n - 1, r + k - 1);
      for (int c = std::max(0, c0); c <= c1; ++c) {
        const V prod = row[c - c0] * x[c];
        s -= prod;
        scale += BAND_ABS(prod);
      }
      // A row whose right-hand side is not finite is not judged.
      const M within = BAND_ABS(s) <= eps * scale;
      const M finite = BAND_ABS(rhs) <= huge;
      bad |= ~within & finite;
      double* out = dst + static_cast<std::size_t>(r) * static_cast<std::size_t>(count) +
                    static_cast<std::size_t>(j0);
      std::memcpy(out, &x[r], static_cast<std::size_t>(m) * sizeof(double));
    }

    for (int l = 0; l < m; ++l) {
      if (bad[l] != 0) flagged[nflagged++] = j0 + l;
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

template <int N>
int solve_sse2(const Factors& f, const Columns& b, double* dst, double* work, int* flagged) {
  return solve_all<N>(f, b, dst, work, flagged, opaque_minus_one());
}

template <int N>
[[gnu::target("avx2")]] int solve_avx2(const Factors& f, const Columns& b, double* dst,
                                       double* work, int* flagged) {
  return solve_all<N>(f, b, dst, work, flagged, opaque_minus_one());
}

template <int N>
[[gnu::target("avx512f")]] int solve_avx512(const Factors& f, const Columns& b, double* dst,
                                            double* work, int* flagged) {
  return solve_all<N>(f, b, dst, work, flagged, opaque_minus_one());
}

}  // namespace

namespace detail {

const Kernel kKernels[] = {
    {Isa::sse2, 2, solve_sse2<2>},       {Isa::sse2, 4, solve_sse2<4>},
    {Isa::avx2, 4, solve_avx2<4>},       {Isa::avx2, 8, solve_avx2<8>},
    {Isa::avx512, 8, solve_avx512<8>},   {Isa::avx512, 16, solve_avx512<16>},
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

int lanes(Isa isa) noexcept {
  switch (isa) {
    case Isa::sse2:
      return 2;
    case Isa::avx2:
      return 4;
    case Isa::avx512:
      return 8;
  }
  return 2;
}

std::size_t work_size(int n) noexcept {
  return 2 * static_cast<std::size_t>(n) * kMaxLanes + kAlign / sizeof(double);
}

int solve_transposed(const Factors& f, const Columns& b, double* dst, double* work,
                     int* flagged, Isa isa) {
  if (!supported(isa)) isa = Isa::sse2;
  const int want = lanes(isa);
  for (int i = 0; i < detail::kKernelCount; ++i) {
    if (detail::kKernels[i].isa == isa && detail::kKernels[i].lanes == want) {
      return detail::kKernels[i].solve(f, b, dst, work, flagged);
    }
  }
  return solve_sse2<2>(f, b, dst, work, flagged);
}

}  // namespace spline::band
