// The batch kernels for AVX-512 (8 lanes): the set's primitives, then the kernel templates of
// evaluate_batch.inc, all under the set's target (see evaluate_batch_avx2.cpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gridspline/spline/detail/evaluate_batch.h>

namespace gridspline::spline {

// Everything down to the matching pop is compiled for avx512f (GCC and Clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
namespace {
constexpr int N = 8;
typedef double vd __attribute__((vector_size(8 * N)));
typedef std::int64_t vi __attribute__((vector_size(8 * N)));
struct ops {
  [[gnu::always_inline]] static inline vd gather(const double* p, vi idx) {
    // The masked forms name every input (the plain ones start from an undefined register,
    // which GCC 12 reports as maybe uninitialised).
    return reinterpret_cast<vd>(_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF,
                                                         reinterpret_cast<__m512i>(idx), p, 8));
  }
  // The M consecutive doubles of each lane, at most 8 at a time by one masked load per lane
  // (which reads nothing beyond them), then transposed: on this set that is cheaper than M
  // gathers.
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
    if constexpr (M > 8) {
      consecutive8<8>(p, first, out);
      consecutive<M - 8>(p, first + 8, out + 8);
    } else if constexpr (M == 4) {
      consecutive4(p, first, out);
    } else if constexpr (M > 0) {
      consecutive8<M>(p, first, out);
    }
  }
  // Four doubles of each lane (the rows of an order-4 spline), by whole 4-double loads: lanes i
  // and i+4 side by side in q[i], then pairs of lanes interleaved, then quadruples.
  [[gnu::always_inline]] static inline void consecutive4(const double* p, vi first, vd* out) {
    __m512d q[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const __m512d low = _mm512_maskz_loadu_pd(0x0F, p + first[i]);
      q[i] = _mm512_maskz_insertf64x4(0xFF, low, _mm256_loadu_pd(p + first[i + 4]), 1);
    }
    // t[0]: elements 0 2 of lanes 0 1 | of lanes 4 5; t[1]: elements 1 3; t[2], t[3] likewise
    // for lanes 2 3 | 6 7.
    const __m512d t0 = _mm512_maskz_unpacklo_pd(0xFF, q[0], q[1]);
    const __m512d t1 = _mm512_maskz_unpackhi_pd(0xFF, q[0], q[1]);
    const __m512d t2 = _mm512_maskz_unpacklo_pd(0xFF, q[2], q[3]);
    const __m512d t3 = _mm512_maskz_unpackhi_pd(0xFF, q[2], q[3]);
    const __m512i lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    out[0] = reinterpret_cast<vd>(_mm512_maskz_permutex2var_pd(0xFF, t0, lo, t2));
    out[1] = reinterpret_cast<vd>(_mm512_maskz_permutex2var_pd(0xFF, t1, lo, t3));
    out[2] = reinterpret_cast<vd>(_mm512_maskz_permutex2var_pd(0xFF, t0, hi, t2));
    out[3] = reinterpret_cast<vd>(_mm512_maskz_permutex2var_pd(0xFF, t1, hi, t3));
  }
  template <int M>
  [[gnu::always_inline]] static inline void consecutive8(const double* p, vi first, vd* out) {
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
  [[gnu::always_inline]] static inline vi load_int(const int* p) {
    return reinterpret_cast<vi>(_mm512_maskz_cvtepi32_epi64(
        0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
};
}  // namespace
#include <gridspline/spline/detail/evaluate_batch.inc>
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Constant: no code of the wider set runs before the choice of set is made.
constinit const detail::batch_kernels detail::kBatchAvx512 = avx512::kernels();

}  // namespace gridspline::spline
