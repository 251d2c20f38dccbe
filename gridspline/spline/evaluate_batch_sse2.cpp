// The batch kernels for SSE2 (2 lanes), which every x86-64 runs: the set's primitives, then the
// kernel templates of evaluate_batch.inc. Vector extensions give the arithmetic; the gathers,
// the truncation of a small non-negative double to an index, an index product, the lane mask
// and the widening of given intervals are written here.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gridspline/spline/detail/evaluate_batch.h>

namespace gridspline::spline {

namespace sse2 {
namespace {
constexpr int N = 2;
typedef double vd __attribute__((vector_size(8 * N)));
typedef std::int64_t vi __attribute__((vector_size(8 * N)));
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
  // N ints, widened with their sign.
  [[gnu::always_inline]] static inline vi load_int(const int* p) {
    const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return reinterpret_cast<vi>(_mm_unpacklo_epi32(t, _mm_srai_epi32(t, 31)));
  }
};
}  // namespace
#include <gridspline/spline/detail/evaluate_batch.inc>
}  // namespace sse2

constinit const detail::batch_kernels detail::kBatchSse2 = sse2::kernels();

}  // namespace gridspline::spline
