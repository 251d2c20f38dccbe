// Batch evaluation, vectorised across points. One kernel template, instantiated per
// instruction set through target attributes (no file is compiled for a wider set than the
// baseline, so nothing outside these functions can pick up a wider instruction).
//
// Each lane of a vector is one point and goes through exactly the scalar operations of
// evaluate_fixed, in their order, on the same operands (-ffp-contract=off keeps every product
// and sum rounded on its own), so a lane's value is the single-point value to the bit. Only the
// interval search differs in method, not in result: the estimate guess_interval forms, with
// the scale the spline keeps, is checked with its two neighbours in the order find_interval
// tries them (the estimate, above, below) and, when none holds the point, the point is left to
// the single-point call, whose search starts from that same estimate. The same holds for a
// point outside the range, a NaN, the last knot and an interval the edge guard would move. A
// lane whose value is NaN is also recomputed by the single-point call, so that even the sign
// and payload of a NaN are the single-point call's.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

namespace {

template <int N>
struct vec {
  typedef double d __attribute__((vector_size(8 * N)));
  typedef std::int64_t i __attribute__((vector_size(8 * N)));
};

// What the kernel reads of a spline.
struct view {
  const double* tx;
  const double* ty;
  const double* coef;
  std::int64_t nx;
  std::int64_t ny;
  double x_lo, x_hi, y_lo, y_hi;  // the range: t(kx) .. t(nx+1), t(ky) .. t(ny+1)
  double x_scale, y_scale;
};

// The kernel's templates (spline/evaluate_batch.inc) are compiled once per instruction set,
// each time beside that set's primitives, under its target: the gathers, the truncation of a
// small non-negative double to an index, an index product and the lane mask, which vector
// extensions do not give. The arithmetic is written with the extensions' operators.

namespace sse2 {
constexpr int N = 2;
using vd = vec<N>::d;
using vi = vec<N>::i;
struct ops {
  [[gnu::always_inline]] static inline vd gather(const double* p, vi idx) {
    return vd{p[idx[0]], p[idx[1]]};
  }
  // out[j] = p[first + j] in each lane, for j < M.
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
#pragma GCC unroll 20
    for (int j = 0; j < M; ++j) out[j] = gather(p, first + j);
  }
  // For 0 <= g < 2^31: the integer part.
  [[gnu::always_inline]] static inline vi trunc(vd g) {
    const __m128i t = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(g));
    return reinterpret_cast<vi>(_mm_unpacklo_epi32(t, _mm_setzero_si128()));
  }
  // For 0 <= a < 2^32 and 0 <= b < 2^32: a * b.
  [[gnu::always_inline]] static inline vi mul(vi a, std::int64_t b) {
    return reinterpret_cast<vi>(_mm_mul_epu32(reinterpret_cast<__m128i>(a), _mm_set1_epi64x(b)));
  }
  [[gnu::always_inline]] static inline unsigned mask(vi m) {
    return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
  }
};
#include <gridspline/spline/detail/evaluate_batch.inc>
}  // namespace sse2

// Everything down to the matching pop is compiled for avx2 (GCC and Clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
constexpr int N = 4;
using vd = vec<N>::d;
using vi = vec<N>::i;
struct ops {
  [[gnu::always_inline]] static inline vd gather(const double* p, vi idx) {
    return reinterpret_cast<vd>(_mm256_i64gather_pd(p, reinterpret_cast<__m256i>(idx), 8));
  }
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
#pragma GCC unroll 20
    for (int j = 0; j < M; ++j) out[j] = gather(p, first + j);
  }
  [[gnu::always_inline]] static inline vi trunc(vd g) {
    const __m128i t = _mm256_cvttpd_epi32(reinterpret_cast<__m256d>(g));
    return reinterpret_cast<vi>(_mm256_cvtepi32_epi64(t));
  }
  [[gnu::always_inline]] static inline vi mul(vi a, std::int64_t b) {
    return reinterpret_cast<vi>(
        _mm256_mul_epu32(reinterpret_cast<__m256i>(a), _mm256_set1_epi64x(b)));
  }
  [[gnu::always_inline]] static inline unsigned mask(vi m) {
    return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
  }
};
#include <gridspline/spline/detail/evaluate_batch.inc>
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Everything down to the matching pop is compiled for avx512f (GCC and Clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
constexpr int N = 8;
using vd = vec<N>::d;
using vi = vec<N>::i;
struct ops {
  [[gnu::always_inline]] static inline vd gather(const double* p, vi idx) {
    // The masked forms name every input (the plain ones start from an undefined register,
    // which GCC 12 reports as maybe uninitialised).
    return reinterpret_cast<vd>(_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF,
                                                         reinterpret_cast<__m512i>(idx), p, 8));
  }
  // The M <= 8 consecutive doubles of each lane by one masked load per lane (which reads
  // nothing beyond them), then transposed: on this set that is cheaper than M gathers.
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
    static_assert(M >= 1 && M <= 8);
    constexpr __mmask8 kTake = static_cast<__mmask8>((1u << M) - 1);
    __m512d r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = _mm512_maskz_loadu_pd(kTake, p + first[i]);
    // r[i][j] to out[j][i]: pairs, then quadruples, then halves.
    __m512d t[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm512_maskz_unpacklo_pd(0xFF, r[i], r[i + 1]);      // elements 0 2 4 6 of lanes i, i+1
      t[i + 1] = _mm512_maskz_unpackhi_pd(0xFF, r[i], r[i + 1]);  // elements 1 3 5 7
    }
    const __m512i lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    __m512d u[8];
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
      u[h + 0] = _mm512_maskz_permutex2var_pd(0xFF, t[h], lo, t[h + 2]);      // elements 0, 4
      u[h + 2] = _mm512_maskz_permutex2var_pd(0xFF, t[h], hi, t[h + 2]);      // 2, 6
      u[h + 1] = _mm512_maskz_permutex2var_pd(0xFF, t[h + 1], lo, t[h + 3]);  // 1, 5
      u[h + 3] = _mm512_maskz_permutex2var_pd(0xFF, t[h + 1], hi, t[h + 3]);  // 3, 7
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      if (j < M) out[j] = reinterpret_cast<vd>(_mm512_maskz_shuffle_f64x2(0xFF, u[j], u[j + 4], 0x44));
      if (j + 4 < M) {
        out[j + 4] = reinterpret_cast<vd>(_mm512_maskz_shuffle_f64x2(0xFF, u[j], u[j + 4], 0xEE));
      }
    }
  }
  [[gnu::always_inline]] static inline vi trunc(vd g) {
    const __m256i t = _mm512_maskz_cvttpd_epi32(0xFF, reinterpret_cast<__m512d>(g));
    return reinterpret_cast<vi>(_mm512_maskz_cvtepi32_epi64(0xFF, t));
  }
  [[gnu::always_inline]] static inline vi mul(vi a, std::int64_t b) {
    return reinterpret_cast<vi>(
        _mm512_maskz_mul_epu32(0xFF, reinterpret_cast<__m512i>(a), _mm512_set1_epi64(b)));
  }
  [[gnu::always_inline]] static inline unsigned mask(vi m) {
    const __m512i v = reinterpret_cast<__m512i>(m);
    return static_cast<unsigned>(_mm512_test_epi64_mask(v, v));
  }
};
#include <gridspline/spline/detail/evaluate_batch.inc>
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

using kernel = void (*)(const view&, const tensor_spline&, const double*, const double*,
                        double*, std::size_t);

kernel kernel_for(int kx, int ky, isa i) {
  if (kx == 3 && ky == 3) {
    switch (i) {
      case isa::avx512: return avx512::run<3, 3>;
      case isa::avx2: return avx2::run<3, 3>;
      case isa::sse2: return sse2::run<3, 3>;
    }
  }
  return nullptr;
}

}  // namespace

bool supported(isa i) noexcept {
  switch (i) {
    case isa::sse2: return true;
    case isa::avx2: return __builtin_cpu_supports("avx2");
    case isa::avx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

isa default_isa() noexcept {
  isa best = supported(isa::avx512) ? isa::avx512 : supported(isa::avx2) ? isa::avx2 : isa::sse2;
  if (const char* cap = std::getenv("GRIDEVAL_EVAL_ISA")) {
    if (std::strcmp(cap, "sse2") == 0) best = isa::sse2;
    if (std::strcmp(cap, "avx2") == 0 && best == isa::avx512) best = isa::avx2;
  }
  return best;
}

void values(const tensor_spline& s, std::span<const double> x, std::span<const double> y,
            std::span<double> out) {
  values(s, x, y, out, default_isa());
}

void values(const tensor_spline& s, std::span<const double> x, std::span<const double> y,
            std::span<double> out, isa i) {
  if (x.size() != y.size() || out.size() != x.size()) {
    throw std::invalid_argument("spline::values: x, y and out differ in length");
  }
  const std::size_t n = x.size();
  if (!supported(i)) i = isa::sse2;
  const kernel k = s.empty() ? nullptr : kernel_for(s.kx(), s.ky(), i);
  // The kernel's index arithmetic takes coefficient counts below 2^31 per direction (which
  // every spline has: the counts are ints).
  if (k == nullptr) {
    for (std::size_t j = 0; j < n; ++j) out[j] = s(x[j], y[j]);
    return;
  }
  const auto nx = static_cast<std::size_t>(s.nx());
  const auto ny = static_cast<std::size_t>(s.ny());
  const view v{s.x_knots().data(),
               s.y_knots().data(),
               s.coefficients().data(),
               s.nx(),
               s.ny(),
               s.x_knots()[static_cast<std::size_t>(s.kx()) - 1],
               s.x_knots()[nx],
               s.y_knots()[static_cast<std::size_t>(s.ky()) - 1],
               s.y_knots()[ny],
               s.x_scale(),
               s.y_scale()};
  k(v, s, x.data(), y.data(), out.data(), n);
}

}  // namespace gridspline::spline
