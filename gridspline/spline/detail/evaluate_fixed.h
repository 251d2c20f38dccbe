// The evaluation for orders known at compile time (1 to kFixedOrder in each direction).
//
// It performs the operations of the general recurrence in the same order (every value is
// computed by the same multiplications, additions and division), with every loop bound fixed so
// that the compiler keeps the values in registers. The KYORD x evaluations run side by side:
// the row index m is the innermost, contiguous dimension, so each step of the recurrence is a
// few vector operations over the rows.
#pragma once

namespace gridspline::spline::detail {

inline constexpr int kFixedOrder = 10;

using FixedEvaluation = double (*)(double X, double Y, const double* XKNOT, const double* YKNOT,
                                   int lx, int ly, int NXCOEF, const double* BSCOEF);

struct FixedTable {
  FixedEvaluation entry[kFixedOrder][kFixedOrder];
};

template <int KX, int KY>
double evaluate_fixed(double X, double Y, const double* XKNOT, const double* YKNOT, int lx,
                      int ly, int NXCOEF, const double* BSCOEF) {
  constexpr int KMAX = KX > KY ? KX : KY;
  double c[KX][KY];
  // Only the KX x KY coefficients that are nonzero at the point are read.
  const double* a = BSCOEF + (lx - KX) + static_cast<long>(ly - KY) * NXCOEF;
  for (int m = 0; m < KY; ++m) {
    const double* row = a + static_cast<long>(m) * NXCOEF;
    for (int p = 0; p < KX; ++p) c[p][m] = row[p];
  }
  double dl[KMAX];
  double dr[KMAX];
  for (int j = 1; j < KX; ++j) {
    dl[j - 1] = X - XKNOT[lx - j];     // x - t(l+1-j)
    dr[j - 1] = XKNOT[lx + j - 1] - X;  // t(l+j) - x
  }
  // c(p) = (c(p+1) dl(k-r-p+1) + c(p) dr(p)) / (dl(k-r-p+1) + dr(p)), for every row at once.
  for (int r = 1; r < KX; ++r) {
    for (int p = 1; p <= KX - r; ++p) {
      const double u = dl[KX - r - p];
      const double w = dr[p - 1];
      const double den = u + w;
      for (int m = 0; m < KY; ++m) c[p - 1][m] = (c[p][m] * u + c[p - 1][m] * w) / den;
    }
  }
  // c(1) of each row is v(m); then the same recurrence along y.
  double v[KY];
  for (int m = 0; m < KY; ++m) v[m] = c[0][m];
  for (int j = 1; j < KY; ++j) {
    dl[j - 1] = Y - YKNOT[ly - j];
    dr[j - 1] = YKNOT[ly + j - 1] - Y;
  }
  for (int r = 1; r < KY; ++r) {
    for (int p = 1; p <= KY - r; ++p) {
      const double u = dl[KY - r - p];
      const double w = dr[p - 1];
      v[p - 1] = (v[p] * u + v[p - 1] * w) / (u + w);
    }
  }
  return v[0];
}

template <int KX, int KY>
constexpr void fill_fixed(FixedTable& table) {
  table.entry[KX - 1][KY - 1] = &evaluate_fixed<KX, KY>;
  if constexpr (KY < kFixedOrder) {
    fill_fixed<KX, KY + 1>(table);
  } else if constexpr (KX < kFixedOrder) {
    fill_fixed<KX + 1, 1>(table);
  }
}

constexpr FixedTable make_fixed_table() {
  FixedTable table{};
  fill_fixed<1, 1>(table);
  return table;
}

}  // namespace gridspline::spline::detail
