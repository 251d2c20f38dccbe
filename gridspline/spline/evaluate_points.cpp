// The evaluation of many points with their intervals known, several points per vector: each
// lane performs exactly the operations of evaluate_fixed (spline/evaluate_fixed.h) for its own
// point, in the same order, so every value has the bits of value_at().
//
// One point's recurrence is a chain of divisions, each waiting for the one before, so a single
// point leaves most of the divider idle; lanes of independent points keep it busy. The width
// follows the processor (checked at run time): 8 lanes with AVX-512, 4 with AVX2, else 2 (SSE2,
// which every x86-64 has). Vector arithmetic is IEEE arithmetic lane by lane; with contraction
// off no product is fused into a sum. A lane that ends in a NaN is evaluated again one point at
// a time (see evaluate_lanes).
#include <cstddef>
#include <cstring>

#include <gridspline/spline/detail/evaluate_points.h>
#include <gridspline/spline/detail/evaluate_fixed.h>
#include <gridspline/spline/detail/kernel.h>
#include <gridspline/spline/tensor_spline.h>

namespace gridspline::spline {

namespace {

using detail::kFixedOrder;

struct batch_args {
  const double* x;
  const double* y;
  const int* lx;
  const int* ly;
  const double* xknot;
  const double* yknot;
  int nx;
  const double* coef;
};

// W points: lanes[q] is the index of lane q's point (lanes beyond `used` repeat the last).
using batch_kernel = void (*)(const batch_args& a, const std::size_t* lanes, int used,
                              double* out);

template <int KX, int KY, int W>
inline void evaluate_lanes(const batch_args& a, const std::size_t* lanes, int used,
                           double* out) {
  typedef double vd __attribute__((vector_size(W * sizeof(double))));
  constexpr int KMAX = KX > KY ? KX : KY;
  // The lanes' coefficients and knot differences, laid out lane fastest.
  double c_in[KX][KY][W];
  double dlx[KMAX][W] = {}, drx[KMAX][W] = {}, dly[KMAX][W] = {}, dry[KMAX][W] = {};
  for (int q = 0; q < W; ++q) {
    const std::size_t i = lanes[q];
    const int lx = a.lx[i];
    const int ly = a.ly[i];
    const double* base = a.coef + (lx - KX) + static_cast<long>(ly - KY) * a.nx;
    for (int m = 0; m < KY; ++m) {
      const double* row = base + static_cast<long>(m) * a.nx;
      for (int p = 0; p < KX; ++p) c_in[p][m][q] = row[p];
    }
    const double x = a.x[i];
    const double y = a.y[i];
    for (int j = 1; j < KX; ++j) {
      dlx[j - 1][q] = x - a.xknot[lx - j];
      drx[j - 1][q] = a.xknot[lx + j - 1] - x;
    }
    for (int j = 1; j < KY; ++j) {
      dly[j - 1][q] = y - a.yknot[ly - j];
      dry[j - 1][q] = a.yknot[ly + j - 1] - y;
    }
  }
  vd c[KX][KY];
  vd dl[KMAX];
  vd dr[KMAX];
  std::memcpy(c, c_in, sizeof c);
  std::memcpy(dl, dlx, sizeof dl);
  std::memcpy(dr, drx, sizeof dr);
  for (int r = 1; r < KX; ++r) {
    for (int p = 1; p <= KX - r; ++p) {
      const vd u = dl[KX - r - p];
      const vd w = dr[p - 1];
      const vd den = u + w;
      for (int m = 0; m < KY; ++m) c[p - 1][m] = (c[p][m] * u + c[p - 1][m] * w) / den;
    }
  }
  vd v[KY];
  for (int m = 0; m < KY; ++m) v[m] = c[0][m];
  std::memcpy(dl, dly, sizeof dl);
  std::memcpy(dr, dry, sizeof dr);
  for (int r = 1; r < KY; ++r) {
    for (int p = 1; p <= KY - r; ++p) {
      const vd u = dl[KY - r - p];
      const vd w = dr[p - 1];
      v[p - 1] = (v[p] * u + v[p - 1] * w) / (u + w);
    }
  }
  double result[W];
  std::memcpy(result, &v[0], sizeof result);
  for (int q = 0; q < used; ++q) {
    const std::size_t i = lanes[q];
    // Which NaN operand a vector instruction passes on may differ from the scalar code's; a NaN
    // is recomputed there, so that even its sign and payload are value_at()'s.
    out[i] = result[q] == result[q] ? result[q]
                                    : value_at(a.x[i], a.y[i], a.lx[i], a.ly[i], KX, KY, a.xknot,
                                               a.yknot, a.nx, a.coef);
  }
}

// One instantiation per instruction set: the target attribute decides the vector registers.
template <int KX, int KY>
[[gnu::target("avx512f")]] void lanes_avx512(const batch_args& a, const std::size_t* lanes,
                                             int used, double* out) {
  evaluate_lanes<KX, KY, 8>(a, lanes, used, out);
}
template <int KX, int KY>
[[gnu::target("avx2")]] void lanes_avx2(const batch_args& a, const std::size_t* lanes, int used,
                                        double* out) {
  evaluate_lanes<KX, KY, 4>(a, lanes, used, out);
}
template <int KX, int KY>
void lanes_sse2(const batch_args& a, const std::size_t* lanes, int used, double* out) {
  evaluate_lanes<KX, KY, 2>(a, lanes, used, out);
}

struct batch_table {
  int width;
  batch_kernel entry[kFixedOrder][kFixedOrder];
};

template <int KX, int KY>
constexpr void fill(batch_table& avx512, batch_table& avx2, batch_table& sse2) {
  avx512.entry[KX - 1][KY - 1] = &lanes_avx512<KX, KY>;
  avx2.entry[KX - 1][KY - 1] = &lanes_avx2<KX, KY>;
  sse2.entry[KX - 1][KY - 1] = &lanes_sse2<KX, KY>;
  if constexpr (KY < kFixedOrder) {
    fill<KX, KY + 1>(avx512, avx2, sse2);
  } else if constexpr (KX < kFixedOrder) {
    fill<KX + 1, 1>(avx512, avx2, sse2);
  }
}

struct batch_tables {
  batch_table avx512{8, {}};
  batch_table avx2{4, {}};
  batch_table sse2{2, {}};
  constexpr batch_tables() { fill<1, 1>(avx512, avx2, sse2); }
};

constexpr batch_tables kTables;

const batch_table& table_for_this_cpu() {
  if (__builtin_cpu_supports("avx512f")) return kTables.avx512;
  if (__builtin_cpu_supports("avx2")) return kTables.avx2;
  return kTables.sse2;
}

void evaluate(const batch_table& table, std::size_t n, const double* x, const double* y,
              const int* lx, const int* ly, int kx, int ky, const double* xknot,
              const double* yknot, int nx, const double* coef, double* out) {
  if (kx > kFixedOrder || ky > kFixedOrder) {
    for (std::size_t i = 0; i < n; ++i) {
      if (lx[i] != 0 && ly[i] != 0) {
        out[i] = value_at(x[i], y[i], lx[i], ly[i], kx, ky, xknot, yknot, nx, coef);
      }
    }
    return;
  }
  const batch_kernel kernel = table.entry[kx - 1][ky - 1];
  const batch_args a{x, y, lx, ly, xknot, yknot, nx, coef};
  constexpr int kMaxWidth = 8;
  std::size_t lanes[kMaxWidth];
  int used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (lx[i] == 0 || ly[i] == 0) continue;
    lanes[used++] = i;
    if (used == table.width) {
      kernel(a, lanes, used, out);
      used = 0;
    }
  }
  if (used != 0) {
    // The idle lanes repeat the last point; only the lanes in use are written.
    for (int q = used; q < table.width; ++q) lanes[q] = lanes[used - 1];
    kernel(a, lanes, used, out);
  }
}

}  // namespace

void values_at(std::size_t n, const double* x, const double* y, const int* lx, const int* ly,
               int kx, int ky, const double* xknot, const double* yknot, int nx,
               const double* coef, double* out) {
  evaluate(table_for_this_cpu(), n, x, y, lx, ly, kx, ky, xknot, yknot, nx, coef, out);
}

int detail::batch_widths(int* widths) {
  int count = 0;
  if (__builtin_cpu_supports("avx512f")) widths[count++] = 8;
  if (__builtin_cpu_supports("avx2")) widths[count++] = 4;
  widths[count++] = 2;
  return count;
}

void detail::values_at_width(int width, std::size_t n, const double* x, const double* y,
                             const int* lx, const int* ly, int kx, int ky, const double* xknot,
                             const double* yknot, int nx, const double* coef, double* out) {
  const batch_table& table =
      width == 8 ? kTables.avx512 : width == 4 ? kTables.avx2 : kTables.sse2;
  evaluate(table, n, x, y, lx, ly, kx, ky, xknot, yknot, nx, coef, out);
}

}  // namespace gridspline::spline
