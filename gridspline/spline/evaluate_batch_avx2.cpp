// The batch kernels for AVX2 (4 lanes): the set's primitives, then the kernel templates of
// evaluate_batch.inc, all under the set's target (no file is compiled for a wider set than the
// baseline, so nothing outside this region can pick up a wider instruction).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gridspline/spline/detail/evaluate_batch.h>

namespace gridspline::spline {

// Everything down to the matching pop is compiled for avx2 (GCC and Clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
namespace {
constexpr int N = 4;
typedef double vd __attribute__((vector_size(8 * N)));
typedef std::int64_t vi __attribute__((vector_size(8 * N)));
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
  [[gnu::always_inline]] static inline vi load_int(const int* p) {
    return reinterpret_cast<vi>(
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
};
}  // namespace
#include <gridspline/spline/detail/evaluate_batch.inc>
}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Constant: no code of the wider set runs before the choice of set is made.
constinit const detail::batch_kernels detail::kBatchAvx2 = avx2::kernels();

}  // namespace gridspline::spline
