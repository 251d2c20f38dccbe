// Batch evaluation of the N-dimensional spline, vectorised across points. One kernel
// (spline/detail/nd_kernel.inc) compiled per instruction set through target regions, as the
// two-dimensional batch kernel is; each lane does the single-point call's operations in their
// order, and a point the kernel cannot take (outside the range, NaN, a NaN result) goes to the
// single-point call itself.
//
// The outputs asked for together (a value and the first partial derivatives, say) share what
// their derivative orders have in common: the lines along axis 0 are formed once for every
// distinct order along axis 0, those along axis 1 once for every distinct pair of orders along
// axes 0 and 1, and so on. Each output still gets exactly the operations the single-point call
// does for its orders.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/evaluate_batch.h>
#include <gridspline/spline/nd_spline.h>

namespace gridspline::spline {

namespace {

constexpr int kMaxOutputs = kNdMaxDims + 1;

// What the kernel reads of one axis.
struct nd_axis {
  const double* t;
  std::int64_t n;
  int k;
  double lo, hi;  // the range, t(k) .. t(n+1)
  double scale;
  std::int64_t stride;  // between coefficient neighbours along the axis
  // On an uneven axis, the interval estimates of `bins` equal bins over the range (bin b holds
  // lo + b / bin_scale in interval bins_start[b]); null on an even axis, where the estimate
  // from the scale is right to within one interval.
  const std::int64_t* bin_start;
  std::int64_t bins;
  double bin_scale;
};

// The shared steps: at axis a, entry e is formed from entry parent[a][e] of axis a - 1 with
// derivative order nu[a][e]; output q is entry out_entry[q] of the last axis.
struct nd_plan {
  int entries[kNdMaxDims] = {};
  int parent[kNdMaxDims][kMaxOutputs] = {};
  int nu[kNdMaxDims][kMaxOutputs] = {};
  int out_entry[kMaxOutputs] = {};
};

struct nd_batch {
  const nd_spline* s;
  int dims;
  nd_axis axis[kNdMaxDims];
  const double* coef;
  const std::int64_t* rel;       // offsets of the lines along axis 0 a point touches
  int lines[kNdMaxDims];         // lines left after each axis: the product of the later orders
  const double* x[kNdMaxDims];   // the coordinates
  std::size_t count;
  int outputs;
  const int* out_nu[kMaxOutputs];  // each output's derivative orders
  double* out[kMaxOutputs];
  std::size_t out_stride[kMaxOutputs];
  nd_plan plan;
};

// Point i through the single-point call, for every output.
[[gnu::noinline]] void nd_single(const nd_batch& b, std::size_t i) {
  double point[kNdMaxDims];
  for (int a = 0; a < b.dims; ++a) point[a] = b.x[a][i];
  const std::span<const double> p(point, static_cast<std::size_t>(b.dims));
  for (int q = 0; q < b.outputs; ++q) {
    nd_hint hint;
    b.out[q][i * b.out_stride[q]] =
        (*b.s)(p, std::span<const int>(b.out_nu[q], static_cast<std::size_t>(b.dims)), hint);
  }
}

template <int N>
struct vec {
  typedef double d __attribute__((vector_size(8 * N)));
  typedef std::int64_t i __attribute__((vector_size(8 * N)));
};

// The primitives vector extensions do not give, per instruction set: gathers, the M
// consecutive doubles of each lane as M vectors, the truncation of a small non-negative double
// to an index, and the lane mask.

namespace sse2 {
constexpr int N = 2;
using vd = vec<N>::d;
using vi = vec<N>::i;
struct ops {
  [[gnu::always_inline]] static inline vd gather(const double* p, vi idx) {
    return vd{p[idx[0]], p[idx[1]]};
  }
  [[gnu::always_inline]] static inline vi gather(const std::int64_t* p, vi idx) {
    return vi{p[idx[0]], p[idx[1]]};
  }
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
    const double* a = p + first[0];
    const double* b = p + first[1];
#pragma GCC unroll 10
    for (int j = 0; j < M; ++j) out[j] = vd{a[j], b[j]};
  }
  [[gnu::always_inline]] static inline vi trunc(vd g) {
    const __m128i t = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(g));
    return reinterpret_cast<vi>(_mm_unpacklo_epi32(t, _mm_setzero_si128()));
  }
  [[gnu::always_inline]] static inline unsigned mask(vi m) {
    return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
  }
};
#include <gridspline/spline/detail/nd_kernel.inc>
}  // namespace sse2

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
  [[gnu::always_inline]] static inline vi gather(const std::int64_t* p, vi idx) {
    return reinterpret_cast<vi>(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(p),
                                                       reinterpret_cast<__m256i>(idx), 8));
  }
  // Four rows of M doubles, transposed four at a time (whole loads where four fit).
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
    const double* r[4] = {p + first[0], p + first[1], p + first[2], p + first[3]};
    int j = 0;
#pragma GCC unroll 3
    for (; j + 4 <= M; j += 4) {
      const __m256d a = _mm256_loadu_pd(r[0] + j);
      const __m256d b = _mm256_loadu_pd(r[1] + j);
      const __m256d c = _mm256_loadu_pd(r[2] + j);
      const __m256d d = _mm256_loadu_pd(r[3] + j);
      const __m256d ab_lo = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
      const __m256d ab_hi = _mm256_unpackhi_pd(a, b);  // a1 b1 a3 b3
      const __m256d cd_lo = _mm256_unpacklo_pd(c, d);
      const __m256d cd_hi = _mm256_unpackhi_pd(c, d);
      out[j] = reinterpret_cast<vd>(_mm256_permute2f128_pd(ab_lo, cd_lo, 0x20));
      out[j + 1] = reinterpret_cast<vd>(_mm256_permute2f128_pd(ab_hi, cd_hi, 0x20));
      out[j + 2] = reinterpret_cast<vd>(_mm256_permute2f128_pd(ab_lo, cd_lo, 0x31));
      out[j + 3] = reinterpret_cast<vd>(_mm256_permute2f128_pd(ab_hi, cd_hi, 0x31));
    }
#pragma GCC unroll 3
    for (; j < M; ++j) out[j] = vd{r[0][j], r[1][j], r[2][j], r[3][j]};
  }
  [[gnu::always_inline]] static inline vi trunc(vd g) {
    const __m128i t = _mm256_cvttpd_epi32(reinterpret_cast<__m256d>(g));
    return reinterpret_cast<vi>(_mm256_cvtepi32_epi64(t));
  }
  [[gnu::always_inline]] static inline unsigned mask(vi m) {
    return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
  }
};
#include <gridspline/spline/detail/nd_kernel.inc>
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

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
    // The masked form names every input (the plain one starts from an undefined register).
    return reinterpret_cast<vd>(_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF,
                                                         reinterpret_cast<__m512i>(idx), p, 8));
  }
  [[gnu::always_inline]] static inline vi gather(const std::int64_t* p, vi idx) {
    return reinterpret_cast<vi>(_mm512_mask_i64gather_epi64(
        _mm512_setzero_si512(), 0xFF, reinterpret_cast<__m512i>(idx), p, 8));
  }
  // Up to eight consecutive doubles of each lane by one masked load per lane (which reads
  // nothing beyond them), then an 8 x 8 transpose; more by gathers.
  template <int M>
  [[gnu::always_inline]] static inline void consecutive(const double* p, vi first, vd* out) {
    if constexpr (M > 8) {
#pragma GCC unroll 10
      for (int j = 0; j < M; ++j) out[j] = gather(p, first + j);
    } else if constexpr (M == 4) {
      // The lines of order 4 by whole 4-double loads: lanes i and i+4 side by side in q[i],
      // then pairs of lanes interleaved, then quadruples.
      __m512d q[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const __m512d low = _mm512_maskz_loadu_pd(0x0F, p + first[i]);
        q[i] = _mm512_maskz_insertf64x4(0xFF, low, _mm256_loadu_pd(p + first[i + 4]), 1);
      }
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
    } else {
      constexpr __mmask8 kTake = static_cast<__mmask8>((1u << M) - 1);
      __m512d r[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = _mm512_maskz_loadu_pd(kTake, p + first[i]);
      // Pairs of rows interleaved: t[2h] holds elements 0 2 4 6 of rows 2h, 2h+1, t[2h+1]
      // elements 1 3 5 7.
      __m512d t[8];
#pragma GCC unroll 4
      for (int h = 0; h < 4; ++h) {
        t[2 * h] = _mm512_maskz_unpacklo_pd(0xFF, r[2 * h], r[2 * h + 1]);
        t[2 * h + 1] = _mm512_maskz_unpackhi_pd(0xFF, r[2 * h], r[2 * h + 1]);
      }
      // Quadruples of rows: u[q + e] holds element e of rows q .. q+3 in its low half and
      // element e + 4 in its high half (q = 0, 4; e = 0..3).
      const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
      const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
      __m512d u[8];
#pragma GCC unroll 2
      for (int q = 0; q < 8; q += 4) {
        u[q] = _mm512_maskz_permutex2var_pd(0xFF, t[q], even, t[q + 2]);
        u[q + 1] = _mm512_maskz_permutex2var_pd(0xFF, t[q + 1], even, t[q + 3]);
        u[q + 2] = _mm512_maskz_permutex2var_pd(0xFF, t[q], odd, t[q + 2]);
        u[q + 3] = _mm512_maskz_permutex2var_pd(0xFF, t[q + 1], odd, t[q + 3]);
      }
#pragma GCC unroll 4
      for (int e = 0; e < 4; ++e) {
        if (e < M) {
          out[e] = reinterpret_cast<vd>(_mm512_maskz_shuffle_f64x2(0xFF, u[e], u[e + 4], 0x44));
        }
        if (e + 4 < M) {
          out[e + 4] =
              reinterpret_cast<vd>(_mm512_maskz_shuffle_f64x2(0xFF, u[e], u[e + 4], 0xEE));
        }
      }
    }
  }
  [[gnu::always_inline]] static inline vi trunc(vd g) {
    const __m256i t = _mm512_maskz_cvttpd_epi32(0xFF, reinterpret_cast<__m512d>(g));
    return reinterpret_cast<vi>(_mm512_maskz_cvtepi32_epi64(0xFF, t));
  }
  [[gnu::always_inline]] static inline unsigned mask(vi m) {
    const __m512i v = reinterpret_cast<__m512i>(m);
    return static_cast<unsigned>(_mm512_test_epi64_mask(v, v));
  }
};
#include <gridspline/spline/detail/nd_kernel.inc>
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The arguments' checks and the kernel's description of the spline and of the outputs.
void check_coordinates(const nd_spline& s, std::span<const std::span<const double>> coords,
                       std::size_t count, const char* what) {
  if (coords.size() != static_cast<std::size_t>(s.dims())) {
    throw std::invalid_argument(std::string(what) + ": coordinates not one array per axis");
  }
  for (const auto& c : coords) {
    if (c.size() != count) {
      throw std::invalid_argument(std::string(what) + ": arrays of different lengths");
    }
  }
}

void check_orders(const nd_spline& s, std::span<const int> nu, const char* what) {
  if (nu.size() != static_cast<std::size_t>(s.dims())) {
    throw std::invalid_argument(std::string(what) + ": derivative orders not one per axis");
  }
  for (int v : nu) {
    if (v < 0) throw std::invalid_argument(std::string(what) + ": a negative derivative order");
  }
}

// On an axis whose nodes are unevenly spaced (depth levels dense near the surface, say), the
// estimate from the mean spacing misses the interval by more than one for many points, and
// the kernel then bisects. A table of estimates over equal bins, narrower than the shortest
// interval where the table's size allows, makes the estimate right to within one there too.
// It is made for a batch long enough to repay it, when the mean spacing's estimate misses
// somewhere; the intervals found are the same either way (a point lies in one interval).
void bin_estimates(const nd_spline& s, int a, std::size_t count, nd_axis& ax,
                   std::vector<std::int64_t>& table) {
  const double* t = ax.t;
  const auto n = static_cast<int>(ax.n);
  const int k = ax.k;
  const double width = ax.hi - ax.lo;
  double shortest = width;
  bool misses = false;
  for (int l = k; l <= n; ++l) {
    const double h = t[l] - t[l - 1];  // interval l: t(l) .. t(l+1)
    if (!(h > 0.0)) continue;
    shortest = std::min(shortest, h);
    const int guess = detail::guess_interval(t, k, n, s.scale(a), t[l - 1] + 0.5 * h);
    misses |= guess < l - 1 || guess > l + 1;
  }
  if (!misses) return;
  constexpr double kMaxBins = 1 << 20;
  const double intervals = static_cast<double>(n + 1 - k);
  double bins = std::ceil(2.0 * width / shortest);
  bins = std::min({bins, 16.0 * intervals, kMaxBins, static_cast<double>(count)});
  if (!(bins >= intervals)) return;  // too short a batch for a table finer than the mean
  table.resize(static_cast<std::size_t>(bins));
  const double step = width / bins;
  int l = k;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double edge = ax.lo + static_cast<double>(i) * step;
    while (l < n && t[l] <= edge) ++l;
    table[i] = l;
  }
  ax.bin_start = table.data();
  ax.bins = static_cast<std::int64_t>(table.size());
  ax.bin_scale = bins / width;
}

// Runs the outputs whose orders are below the spline's on every axis through the kernel of
// `i`; the others are 0 everywhere.
void run_outputs(const nd_spline& s, std::span<const std::span<const double>> coords,
                 std::size_t count, int outputs, const int* const* nu, double* const* out,
                 const std::size_t* stride, isa i) {
  nd_batch b{};
  b.s = &s;
  b.dims = s.dims();
  b.count = count;
  const int D = b.dims;
  for (int q = 0; q < outputs; ++q) {
    bool zero = false;
    for (int a = 0; a < D; ++a) zero |= nu[q][a] >= s.order(a);
    if (zero) {
      for (std::size_t j = 0; j < count; ++j) out[q][j * stride[q]] = 0.0;
      continue;
    }
    b.out_nu[b.outputs] = nu[q];
    b.out[b.outputs] = out[q];
    b.out_stride[b.outputs] = stride[q];
    ++b.outputs;
  }
  if (b.outputs == 0 || count == 0) return;

  // The plan: at each axis, one entry per distinct prefix of the outputs' orders.
  int entry_of[kMaxOutputs] = {};
  for (int a = 0; a < D; ++a) {
    int next_of[kMaxOutputs];
    int& entries = b.plan.entries[a];
    for (int q = 0; q < b.outputs; ++q) {
      int e = 0;
      for (; e < entries; ++e) {
        if (b.plan.parent[a][e] == entry_of[q] && b.plan.nu[a][e] == b.out_nu[q][a]) break;
      }
      if (e == entries) {
        b.plan.parent[a][e] = entry_of[q];
        b.plan.nu[a][e] = b.out_nu[q][a];
        ++entries;
      }
      next_of[q] = e;
    }
    std::copy(next_of, next_of + b.outputs, entry_of);
  }
  std::copy(entry_of, entry_of + b.outputs, b.plan.out_entry);

  std::int64_t stride_a = 1;
  std::vector<std::int64_t> bin_start[kNdMaxDims];
  for (int a = 0; a < D; ++a) {
    const std::span<const double> t = s.knots(a);
    const int k = s.order(a);
    const int n = s.count(a);
    b.axis[a] = nd_axis{t.data(), n, k, t[static_cast<std::size_t>(k - 1)],
                        t[static_cast<std::size_t>(n)], s.scale(a), stride_a, nullptr, 0, 0.0};
    stride_a *= n;
    b.x[a] = coords[static_cast<std::size_t>(a)].data();
    bin_estimates(s, a, count, b.axis[a], bin_start[a]);
  }
  b.coef = s.coefficients().data();
  b.lines[D - 1] = 1;
  for (int a = D - 2; a >= 0; --a) b.lines[a] = b.lines[a + 1] * s.order(a + 1);
  // Line m along axis 0, m = i1 + k1 (i2 + k2 i3), starts i1 s1 + i2 s2 + i3 s3 from the
  // point's first coefficient.
  std::vector<std::int64_t> rel(static_cast<std::size_t>(b.lines[0]));
  for (int m = 0; m < b.lines[0]; ++m) {
    std::int64_t off = 0;
    int rest = m;
    for (int a = 1; a < D; ++a) {
      off += (rest % s.order(a)) * b.axis[a].stride;
      rest /= s.order(a);
    }
    rel[static_cast<std::size_t>(m)] = off;
  }
  b.rel = rel.data();

  if (!supported(i)) i = isa::sse2;
  std::size_t need = 0;
  switch (i) {
    case isa::avx512: need = avx512::nd_work_doubles(b); break;
    case isa::avx2: need = avx2::nd_work_doubles(b); break;
    case isa::sse2: need = sse2::nd_work_doubles(b); break;
  }
  block work(need);  // aligned to a cache line
  switch (i) {
    case isa::avx512: avx512::nd_run(b, work.data()); break;
    case isa::avx2: avx2::nd_run(b, work.data()); break;
    case isa::sse2: sse2::nd_run(b, work.data()); break;
  }
}

// The single-point call of a two-dimensional spline, for the two-dimensional batch kernel.
double single_2d(const void* owner, double x, double y) {
  const double point[2] = {x, y};
  nd_hint hint;
  return (*static_cast<const nd_spline*>(owner))(std::span<const double>(point, 2), hint);
}

}  // namespace

void values(const nd_spline& s, std::span<const std::span<const double>> coords,
            std::span<double> out, isa i) {
  if (s.dims() == 2 && s.order(0) <= detail::kFixedOrder && s.order(1) <= detail::kFixedOrder) {
    // Two-dimensional values are tensor_spline's to the bit, and its batch kernel, which holds
    // a point's whole recurrence in registers, gives them faster than the N-dimensional one;
    // the points it hands back go to this spline's own single-point call.
    check_coordinates(s, coords, out.size(), "spline::values");
    const std::span<const double> tx = s.knots(0);
    const std::span<const double> ty = s.knots(1);
    const int kx = s.order(0);
    const int ky = s.order(1);
    const detail::batch_view v{tx.data(),
                               ty.data(),
                               s.coefficients().data(),
                               s.count(0),
                               s.count(1),
                               tx[static_cast<std::size_t>(kx - 1)],
                               tx[static_cast<std::size_t>(s.count(0))],
                               ty[static_cast<std::size_t>(ky - 1)],
                               ty[static_cast<std::size_t>(s.count(1))],
                               s.scale(0),
                               s.scale(1),
                               kx,
                               ky,
                               nullptr,
                               nullptr,
                               nullptr,
                               &single_2d,
                               &s};
    if (detail::run_batch(v, coords[0].data(), coords[1].data(), out.data(), out.size(), i)) {
      return;
    }
  }
  static constexpr int kNone[kNdMaxDims] = {0, 0, 0, 0};
  derivatives(s, coords, std::span<const int>(kNone, static_cast<std::size_t>(s.dims())), out,
              i);
}

void derivatives(const nd_spline& s, std::span<const std::span<const double>> coords,
                 std::span<const int> nu, std::span<double> out, isa i) {
  if (s.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  check_coordinates(s, coords, out.size(), "spline::derivatives");
  check_orders(s, nu, "spline::derivatives");
  const int* orders[1] = {nu.data()};
  double* outs[1] = {out.data()};
  const std::size_t strides[1] = {1};
  run_outputs(s, coords, out.size(), 1, orders, outs, strides, i);
}

void gradients(const nd_spline& s, std::span<const std::span<const double>> coords,
               std::span<double> value, std::span<double> grad, isa i) {
  if (s.empty()) {
    std::fill(value.begin(), value.end(), 0.0);
    std::fill(grad.begin(), grad.end(), 0.0);
    return;
  }
  const auto D = static_cast<std::size_t>(s.dims());
  const std::size_t count = grad.size() / D;
  if (grad.size() % D != 0) {
    throw std::invalid_argument("spline::gradients: grad not dims values per point");
  }
  check_coordinates(s, coords, count, "spline::gradients");
  if (!value.empty() && value.size() != count) {
    throw std::invalid_argument("spline::gradients: value and grad for different counts");
  }
  static constexpr int kUnit[kNdMaxDims + 1][kNdMaxDims] = {
      {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  const int* orders[kMaxOutputs];
  double* outs[kMaxOutputs];
  std::size_t strides[kMaxOutputs];
  int outputs = 0;
  if (!value.empty()) {
    orders[outputs] = kUnit[0];
    outs[outputs] = value.data();
    strides[outputs] = 1;
    ++outputs;
  }
  for (std::size_t a = 0; a < D; ++a) {
    orders[outputs] = kUnit[a + 1];
    outs[outputs] = grad.data() + a;
    strides[outputs] = D;
    ++outputs;
  }
  run_outputs(s, coords, count, outputs, orders, outs, strides, i);
}

}  // namespace gridspline::spline
