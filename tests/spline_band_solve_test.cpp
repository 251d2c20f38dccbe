// The vectorised band solve against LAPACK's dgbtrs, bit for bit, for every compiled kernel;
// its residual flag against the refinement's first-step test; and the vectorised refinement
// against the scalar one, column by column.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/detail/bspline.h>
#include <gridspline/spline/detail/kernel.h>

using namespace gridspline;

namespace {

using spline::band::Columns;
using spline::band::Factors;
using spline::isa;

constexpr double kEps = 0x1p-52;

// A band matrix (kl = ku = k - 1) kept both ways the solve needs it.
struct Band {
  int n = 0;
  int k = 0;
  int ldab = 0;
  std::vector<double> ab;    // dgbtrf storage, factored in place
  std::vector<double> rows;  // unfactored rows, 2k - 1 each
  std::vector<int> ipiv;
  int info = 0;

  Band(int n_, int k_) : n(n_), k(k_), ldab(3 * k_ - 2) {
    ab.assign(static_cast<std::size_t>(ldab) * static_cast<std::size_t>(n), 0.0);
    rows.assign(static_cast<std::size_t>(2 * k - 1) * static_cast<std::size_t>(n), 0.0);
    ipiv.assign(static_cast<std::size_t>(n), 0);
  }
  void set(int i, int c, double v) {  // 0-based, |i - c| < k
    rows[static_cast<std::size_t>(i) * static_cast<std::size_t>(2 * k - 1) +
         static_cast<std::size_t>(c - (i - k + 1))] = v;
    ab[static_cast<std::size_t>(2 * k - 2 + i - c) +
       static_cast<std::size_t>(c) * static_cast<std::size_t>(ldab)] = v;
  }
  void factor() {
    info = LAPACKE_dgbtrf_work(LAPACK_COL_MAJOR, n, n, k - 1, k - 1, ab.data(), ldab, ipiv.data());
  }
  Factors factors() const { return {n, k, ab.data(), ldab, ipiv.data(), rows.data()}; }
};

// Values of the k B-splines of order k nonzero at x in interval l (1-based), Cox-de Boor.
std::vector<double> bspline_row(const std::vector<double>& t, int k, int l, double x) {
  std::vector<double> v(static_cast<std::size_t>(k), 0.0);
  v[0] = 1.0;
  for (int j = 1; j < k; ++j) {
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double right = t[static_cast<std::size_t>(l + r)] - x;
      const double left = x - t[static_cast<std::size_t>(l + r - j)];
      const double term = v[static_cast<std::size_t>(r)] / (right + left);
      v[static_cast<std::size_t>(r)] = saved + right * term;
      saved = left * term;
    }
    v[static_cast<std::size_t>(j)] = saved;
  }
  return v;
}

// The collocation matrix of order k at n abscissae (evenly spaced, or jittered), on the
// not-a-knot knots: the matrices the interpolation factors, pivoting included.
Band collocation(int n, int k, bool jitter, std::mt19937& gen) {
  std::vector<double> x(static_cast<std::size_t>(n));
  std::uniform_real_distribution<double> shake(-0.3, 0.3);
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = i + (jitter ? shake(gen) : 0.0);
  std::vector<double> t(static_cast<std::size_t>(n + k));
  spline::not_a_knot(n, x.data(), k, t.data(), {});
  Band band(n, k);
  int hint = 1;
  for (int i = 0; i < n; ++i) {
    const double xi = x[static_cast<std::size_t>(i)];
    const int near = hint;
    const int l = spline::detail::find_interval(t.data(), n + k, xi, hint, [near] { return near; });
    const std::vector<double> v = bspline_row(t, k, l, xi);
    for (int q = 0; q < k; ++q) {
      const int c = l - k + q;  // 0-based column
      if (c >= 0 && c < n && std::abs(c - i) < k) band.set(i, c, v[static_cast<std::size_t>(q)]);
    }
  }
  band.factor();
  return band;
}

enum class Fill { random, dominant, constant, zero_column, near_singular };

Band random_band(int n, int k, Fill fill, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Band band(n, k);
  for (int i = 0; i < n; ++i) {
    for (int c = std::max(0, i - k + 1); c <= std::min(n - 1, i + k - 1); ++c) {
      double v = u(gen);
      if (fill == Fill::dominant && c == i) v += 3.0 * k;
      if (fill == Fill::constant) v = c == i ? 2.5 : 0.75;
      if (fill == Fill::zero_column && c == n / 2) v = 0.0;
      band.set(i, c, v);
    }
  }
  if (fill == Fill::near_singular && n >= 2) {
    // Row i nearly equal to row i - 1 (each without the column the other lacks): a condition
    // near 1 / eps, where each correction removes only part of the error and the refinement
    // takes many steps, or stops when one fails to halve the backward error.
    const int i = n / 2 == 0 ? 1 : n / 2;
    std::uniform_real_distribution<double> tiny(-1.0, 1.0);
    for (int c = std::max(0, i - k); c <= std::min(n - 1, i + k - 1); ++c) {
      if (c == i - k) {
        band.set(i - 1, c, 0.0);
      } else if (c == i + k - 1) {
        band.set(i, c, 0x1p-50 * tiny(gen));
      } else {
        const double above = band.rows[static_cast<std::size_t>(i - 1) * (2 * k - 1) +
                                       static_cast<std::size_t>(c - (i - k))];
        band.set(i, c, above * (1.0 + 0x1p-50 * tiny(gen)));
      }
    }
  }
  band.factor();
  return band;
}

// A random band whose factors are those of a nearby matrix, each entry off by a relative
// `delta` at most: each correction then removes only part of the error, so the refinement
// runs up to its last step, converging or not, or stops when a step fails to halve the
// backward error, depending on `delta` and the data.
Band inexact_factors(int n, int k, double delta, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Band band(n, k);
  for (int i = 0; i < n; ++i) {
    for (int c = std::max(0, i - k + 1); c <= std::min(n - 1, i + k - 1); ++c) {
      band.set(i, c, u(gen));
      band.ab[static_cast<std::size_t>(2 * k - 2 + i - c) +
              static_cast<std::size_t>(c) * static_cast<std::size_t>(band.ldab)] *=
          1.0 + delta * u(gen);
    }
  }
  band.factor();
  return band;
}

enum class Data { random, constant, signed_zero, wide, input_nan, nonfinite };

std::vector<double> rhs_data(int n, int nrhs, Data kind, std::mt19937& gen) {
  std::vector<double> b(static_cast<std::size_t>(n) * static_cast<std::size_t>(nrhs));
  std::uniform_real_distribution<double> u(-300.0, 300.0);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> expo(-1074, 1023);
  for (double& v : b) {
    switch (kind) {
      case Data::random:
        v = u(gen);
        break;
      case Data::constant:
        v = 17.25;
        break;
      case Data::signed_zero:
        // Mostly zeros of both signs, so dger's and dtbsv's skips of a zero matter.
        v = pick(gen) < 4 ? 0.0 : pick(gen) < 8 ? -0.0 : u(gen);
        break;
      case Data::wide:
        // Subnormals to the edge of overflow: the solve overflows into infinities and NaNs.
        v = std::ldexp(u(gen) / 300.0, expo(gen));
        break;
      case Data::input_nan:
        v = pick(gen) == 0 ? std::numeric_limits<double>::quiet_NaN() : u(gen);
        break;
      case Data::nonfinite: {
        const int p = pick(gen);
        v = p == 0   ? std::numeric_limits<double>::infinity()
            : p == 1 ? -std::numeric_limits<double>::infinity()
            : p == 2 ? std::numeric_limits<double>::quiet_NaN()
            : p == 3 ? std::numeric_limits<double>::max()
                     : u(gen);
        break;
      }
    }
  }
  return b;
}

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The refinement's first-step test, column by column: some row with a finite right-hand side
// has |r(i)| > eps (|A| |x| + |b|)(i).
bool needs_refinement(const Band& band, const double* b, const double* x) {
  const int n = band.n;
  const int k = band.k;
  for (int i = 0; i < n; ++i) {
    const double* row = band.rows.data() + static_cast<std::size_t>(i) * (2 * k - 1);
    double s = b[i];
    double scale = std::fabs(s);
    for (int c = std::max(0, i - k + 1); c <= std::min(n - 1, i + k - 1); ++c) {
      const double p = row[c - (i - k + 1)] * x[c];
      s -= p;
      scale += std::fabs(p);
    }
    if (!(std::fabs(s) <= kEps * scale) && std::isfinite(b[i])) return true;
  }
  return false;
}

// Solves with dgbtrs and with the kernel, and compares every coefficient's bits and every
// column's flag. Returns the number of mismatches (reported with the first one).
// Of two NaN operands x86 returns the first, and which operand of a sum or product comes first
// is the compiler's choice (it differs between builds, and between dgbtrs's and ours). Where
// all NaNs are alike (only the data's, or only those the solve makes from infinities) a NaN is
// compared to the bit like every other result; where an input NaN meets a NaN the solve made,
// with `nan_bits` false, only the NaN is pinned, not its sign.
int compare(const Band& band, const std::vector<double>& b, int nrhs,
            const spline::band::detail::Kernel& kernel, const std::string& what,
            bool nan_bits = true) {
  const int n = band.n;
  std::vector<double> ref = b;
  LAPACKE_dgbtrs_work(LAPACK_COL_MAJOR, 'N', n, band.k - 1, band.k - 1, nrhs, band.ab.data(),
                 band.ldab, band.ipiv.data(), ref.data(), n);

  std::vector<double> dst(b.size(), 1234.5);
  std::vector<double> work(spline::band::work_size(n));
  std::vector<int> flagged(static_cast<std::size_t>(nrhs), -1);
  const Columns cols{b.data(), static_cast<std::size_t>(n), 1, nrhs};
  const int nflagged =
      kernel.solve(band.factors(), cols, dst.data(), work.data(), flagged.data());

  int errors = 0;
  for (int j = 0; j < nrhs; ++j) {
    for (int i = 0; i < n; ++i) {
      const double want = ref[static_cast<std::size_t>(j) * n + i];
      const double got = dst[static_cast<std::size_t>(i) * nrhs + j];
      if (!nan_bits && std::isnan(want) && std::isnan(got)) continue;
      if (bits(want) != bits(got) && errors++ == 0) {
        ADD_FAILURE() << what << ": x(" << i << ", " << j << ") is " << got << " ("
                      << std::hex << bits(got) << "), dgbtrs gives " << want << " ("
                      << bits(want) << std::dec << ")";
      }
    }
  }
  std::vector<int> want_flagged;
  for (int j = 0; j < nrhs; ++j) {
    if (needs_refinement(band, b.data() + static_cast<std::size_t>(j) * n,
                         ref.data() + static_cast<std::size_t>(j) * n)) {
      want_flagged.push_back(j);
    }
  }
  const std::vector<int> got_flagged(flagged.begin(), flagged.begin() + nflagged);
  if (got_flagged != want_flagged) {
    ++errors;
    ADD_FAILURE() << what << ": " << got_flagged.size() << " columns flagged, the refinement's "
                  << "test flags " << want_flagged.size();
  }
  return errors;
}

// How often the refinements compared ended each way, to show that the cases reach both.
struct Verdicts {
  int converged = 0;
  int failed = 0;
  int changed = 0;  // columns a correction changed
};

// Solves with the kernel, then refines its solutions with the kernel's refinement and with the
// scalar refinement column by column (the reference), and compares every coefficient's bits and
// the verdict. The columns refined are those the solve flagged or, with `every_column`, all of
// them (which mixes columns that stop at once into every tile). `nan_bits` as in compare(): the
// corrections are the solve's operations, and where a NaN of the data meets one a solve made,
// which of the two a sum keeps is the compiler's choice. Returns the number of mismatches
// (reported with the first one).
int compare_refinement(const Band& band, const std::vector<double>& b, int nrhs,
                       const spline::band::detail::Kernel& kernel, const std::string& what,
                       bool every_column, bool nan_bits, Verdicts& verdicts) {
  const int n = band.n;
  std::vector<double> dst(b.size());
  std::vector<double> work(spline::band::work_size(n));
  std::vector<int> flagged(static_cast<std::size_t>(nrhs));
  const Columns cols{b.data(), static_cast<std::size_t>(n), 1, nrhs};
  int nflagged = kernel.solve(band.factors(), cols, dst.data(), work.data(), flagged.data());
  if (every_column) {
    for (int j = 0; j < nrhs; ++j) flagged[static_cast<std::size_t>(j)] = j;
    nflagged = nrhs;
  }

  std::vector<double> ref = dst;
  bool ref_converged = true;
  std::vector<double> x(static_cast<std::size_t>(n));
  std::vector<double> r(static_cast<std::size_t>(n));
  for (int f = 0; f < nflagged; ++f) {
    const int j = flagged[static_cast<std::size_t>(f)];
    for (int i = 0; i < n; ++i) x[i] = ref[static_cast<std::size_t>(i) * nrhs + j];
    if (!spline::band::refine_column(band.factors(), b.data() + static_cast<std::size_t>(j) * n,
                                     1, x.data(), r.data())) {
      ref_converged = false;
    }
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      double& slot = ref[static_cast<std::size_t>(i) * nrhs + j];
      changed |= bits(slot) != bits(x[i]);
      slot = x[i];
    }
    verdicts.changed += changed ? 1 : 0;
  }
  (ref_converged ? verdicts.converged : verdicts.failed) += 1;

  const bool got_converged = kernel.refine(band.factors(), cols, dst.data(), flagged.data(),
                                           nflagged, work.data());
  int errors = 0;
  for (int j = 0; j < nrhs; ++j) {
    for (int i = 0; i < n; ++i) {
      const double want = ref[static_cast<std::size_t>(i) * nrhs + j];
      const double got = dst[static_cast<std::size_t>(i) * nrhs + j];
      if (!nan_bits && std::isnan(want) && std::isnan(got)) continue;
      if (bits(want) != bits(got) && errors++ == 0) {
        ADD_FAILURE() << what << ": refined x(" << i << ", " << j << ") is " << got << " ("
                      << std::hex << bits(got) << "), the scalar refinement gives " << want
                      << " (" << bits(want) << std::dec << ")";
      }
    }
  }
  if (got_converged != ref_converged) {
    ++errors;
    ADD_FAILURE() << what << ": the refinement " << (got_converged ? "converged" : "failed")
                  << ", the scalar one " << (ref_converged ? "converged" : "failed");
  }
  return errors;
}

std::string label(const spline::band::detail::Kernel& kernel) {
  return std::string(spline::isa_name(kernel.isa)) + "x" + std::to_string(kernel.vector) + "x" +
         std::to_string(kernel.group) + (kernel.fixed_orders ? "k" : "");
}

class BandSolve : public ::testing::TestWithParam<int> {
 protected:
  const spline::band::detail::Kernel& kernel() const {
    return spline::band::detail::kKernels[GetParam()];
  }
  void SetUp() override {
    if (!spline::supported(kernel().isa)) {
      GTEST_SKIP() << label(kernel()) << ": this CPU lacks the instruction set";
    }
  }
};

// Orders 2..10, matrices of each kind, sizes from n = k (all rows at an edge of the band) up,
// counts of right-hand sides that are not multiples of any width.
TEST_P(BandSolve, MatchesDgbtrsBitForBit) {
  std::mt19937 gen(11);
  const Data kinds[] = {Data::random, Data::constant,  Data::signed_zero,
                        Data::wide,   Data::input_nan, Data::nonfinite};
  int errors = 0;
  for (int k = 2; k <= 10; ++k) {
    for (int n : {k, 2 * k - 1, 2 * k + 3, 61}) {
      std::vector<std::pair<std::string, Band>> bands;
      bands.emplace_back("collocation", collocation(std::max(n, k), k, false, gen));
      bands.emplace_back("jittered collocation", collocation(std::max(n, k), k, true, gen));
      bands.emplace_back("random", random_band(n, k, Fill::random, gen));
      bands.emplace_back("dominant", random_band(n, k, Fill::dominant, gen));
      bands.emplace_back("constant", random_band(n, k, Fill::constant, gen));
      bands.emplace_back("singular", random_band(n, k, Fill::zero_column, gen));
      for (const auto& [name, band] : bands) {
        for (int nrhs : {1, 3, 17, 36}) {
          for (Data kind : kinds) {
            const std::vector<double> b = rhs_data(band.n, nrhs, kind, gen);
            const std::string what = label(kernel()) + " " + name + " k=" + std::to_string(k) +
                                     " n=" + std::to_string(band.n) +
                                     " nrhs=" + std::to_string(nrhs) +
                                     " data=" + std::to_string(static_cast<int>(kind));
            errors += compare(band, b, nrhs, kernel(), what, kind != Data::nonfinite);
            if (errors > 20) FAIL() << "too many mismatches";
          }
        }
      }
    }
  }
  EXPECT_EQ(errors, 0);
}

// The sizes of the interpolation itself, where most columns pass the residual test.
TEST_P(BandSolve, MatchesDgbtrsOnGridSizes) {
  std::mt19937 gen(5);
  for (int k : {3, 10}) {
    const Band band = collocation(520, k, false, gen);
    const std::vector<double> b = rhs_data(520, 45, Data::random, gen);
    EXPECT_EQ(compare(band, b, 45, kernel(), label(kernel()) + " grid k=" + std::to_string(k)),
              0);
  }
}

// The refinement of the same cases, of the flagged columns and of every column, against the
// scalar refinement: the coefficients to the bit (NaNs too, but for their sign where data
// NaNs meet infinities) and the verdict.
TEST_P(BandSolve, RefinementMatchesScalarBitForBit) {
  std::mt19937 gen(17);
  const Data kinds[] = {Data::random, Data::constant,  Data::signed_zero,
                        Data::wide,   Data::input_nan, Data::nonfinite};
  int errors = 0;
  Verdicts verdicts;
  for (int k = 2; k <= 10; ++k) {
    for (int n : {k, 2 * k - 1, 2 * k + 3, 61}) {
      std::vector<std::pair<std::string, Band>> bands;
      bands.emplace_back("collocation", collocation(std::max(n, k), k, false, gen));
      bands.emplace_back("jittered collocation", collocation(std::max(n, k), k, true, gen));
      bands.emplace_back("random", random_band(n, k, Fill::random, gen));
      bands.emplace_back("dominant", random_band(n, k, Fill::dominant, gen));
      bands.emplace_back("constant", random_band(n, k, Fill::constant, gen));
      bands.emplace_back("singular", random_band(n, k, Fill::zero_column, gen));
      bands.emplace_back("nearly singular", random_band(n, k, Fill::near_singular, gen));
      for (int e : {6, 10, 20}) {
        bands.emplace_back("factors off by 2^-" + std::to_string(e),
                           inexact_factors(n, k, std::ldexp(1.0, -e), gen));
      }
      for (const auto& [name, band] : bands) {
        for (int nrhs : {1, 3, 17, 36}) {
          for (Data kind : kinds) {
            const std::vector<double> b = rhs_data(band.n, nrhs, kind, gen);
            for (bool every : {false, true}) {
              const std::string what = label(kernel()) + " " + name + " k=" + std::to_string(k) +
                                       " n=" + std::to_string(band.n) +
                                       " nrhs=" + std::to_string(nrhs) +
                                       " data=" + std::to_string(static_cast<int>(kind)) +
                                       (every ? " every column" : " flagged");
              errors += compare_refinement(band, b, nrhs, kernel(), what, every,
                                           kind != Data::nonfinite, verdicts);
              if (errors > 20) FAIL() << "too many mismatches";
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(errors, 0);
  // The cases reach corrections, convergence and failure.
  EXPECT_GT(verdicts.changed, 1000);
  EXPECT_GT(verdicts.converged, 1000);
  EXPECT_GT(verdicts.failed, 100);
}

// The interpolation's sizes, where many columns of random data at high order need a
// correction.
TEST_P(BandSolve, RefinementMatchesScalarOnGridSizes) {
  std::mt19937 gen(23);
  Verdicts verdicts;
  for (int k : {3, 10}) {
    const Band band = collocation(560, k, false, gen);
    const std::vector<double> b = rhs_data(560, 45, Data::random, gen);
    EXPECT_EQ(compare_refinement(band, b, 45, kernel(),
                                 label(kernel()) + " grid k=" + std::to_string(k), false,
                                 true, verdicts),
              0);
  }
  EXPECT_GT(verdicts.changed, 10);
}

INSTANTIATE_TEST_SUITE_P(Kernels, BandSolve,
                         ::testing::Range(0, spline::band::detail::kKernelCount),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return label(spline::band::detail::kKernels[param_info.param]);
                         });

// The public entry takes the instruction set it is given, or the baseline when the CPU lacks
// it, and strided right-hand sides.
TEST(BandSolveDispatch, EachInstructionSetAndStride) {
  std::mt19937 gen(3);
  const Band band = collocation(40, 4, true, gen);
  const int nrhs = 13;
  const std::vector<double> b = rhs_data(40, nrhs, Data::random, gen);
  std::vector<double> ref = b;
  LAPACKE_dgbtrs_work(LAPACK_COL_MAJOR, 'N', 40, 3, 3, nrhs, band.ab.data(), band.ldab,
                 band.ipiv.data(), ref.data(), 40);
  // The same data stored transposed: element i of column j at j + i * nrhs.
  std::vector<double> bt(b.size());
  for (int j = 0; j < nrhs; ++j) {
    for (int i = 0; i < 40; ++i) {
      bt[static_cast<std::size_t>(i) * nrhs + j] = b[static_cast<std::size_t>(j) * 40 + i];
    }
  }
  for (isa set : {isa::sse2, isa::avx2, isa::avx512}) {
    for (bool strided : {false, true}) {
      std::vector<double> dst(b.size());
      std::vector<double> work(spline::band::work_size(40));
      std::vector<int> flagged(nrhs);
      const Columns cols = strided ? Columns{bt.data(), 1, static_cast<std::size_t>(nrhs), nrhs}
                                   : Columns{b.data(), 40, 1, nrhs};
      spline::band::solve_transposed(band.factors(), cols, dst.data(), work.data(),
                                     flagged.data(), set);
      for (int j = 0; j < nrhs; ++j) {
        for (int i = 0; i < 40; ++i) {
          ASSERT_EQ(bits(dst[static_cast<std::size_t>(i) * nrhs + j]),
                    bits(ref[static_cast<std::size_t>(j) * 40 + i]))
              << spline::isa_name(set) << " strided " << strided;
        }
      }
    }
  }
}

// The public refinement likewise, with right-hand sides given either way, against the scalar
// refinement.
TEST(BandSolveDispatch, RefinementEachInstructionSetAndStride) {
  std::mt19937 gen(4);
  const int n = 40;
  const int nrhs = 13;
  const Band band = inexact_factors(n, 4, 0x1p-10, gen);
  const std::vector<double> b = rhs_data(n, nrhs, Data::random, gen);
  std::vector<double> bt(b.size());
  for (int j = 0; j < nrhs; ++j) {
    for (int i = 0; i < n; ++i) {
      bt[static_cast<std::size_t>(i) * nrhs + j] = b[static_cast<std::size_t>(j) * n + i];
    }
  }
  for (isa set : {isa::sse2, isa::avx2, isa::avx512}) {
    for (bool strided : {false, true}) {
      std::vector<double> dst(b.size());
      std::vector<double> work(spline::band::work_size(n));
      std::vector<int> flagged(nrhs);
      const Columns cols = strided ? Columns{bt.data(), 1, static_cast<std::size_t>(nrhs), nrhs}
                                   : Columns{b.data(), static_cast<std::size_t>(n), 1, nrhs};
      const int nflagged = spline::band::solve_transposed(band.factors(), cols, dst.data(),
                                                          work.data(), flagged.data(), set);
      ASSERT_GT(nflagged, nrhs / 2);
      std::vector<double> want = dst;
      bool want_converged = true;
      std::vector<double> x(n), r(n);
      for (int f = 0; f < nflagged; ++f) {
        const int j = flagged[f];
        for (int i = 0; i < n; ++i) x[i] = want[static_cast<std::size_t>(i) * nrhs + j];
        want_converged &= spline::band::refine_column(
            band.factors(), b.data() + static_cast<std::size_t>(j) * n, 1, x.data(), r.data());
        for (int i = 0; i < n; ++i) want[static_cast<std::size_t>(i) * nrhs + j] = x[i];
      }
      const bool converged = spline::band::refine_transposed(
          band.factors(), cols, dst.data(), flagged.data(), nflagged, work.data(), set);
      EXPECT_EQ(converged, want_converged);
      for (std::size_t e = 0; e < dst.size(); ++e) {
        ASSERT_EQ(bits(dst[e]), bits(want[e])) << spline::isa_name(set) << " strided " << strided;
      }
    }
  }
}

// Storage sized for one instruction set's kernel serves its solve and its refinement, idle
// lanes of a last tile included: nothing is written past it, and the results are those of the
// storage any kernel can use, which is larger.
TEST(BandSolveDispatch, WorkSizedForOneInstructionSetIsEnough) {
  std::mt19937 gen(5);
  const int n = 40;
  const int nrhs = 13;
  const Band band = inexact_factors(n, 4, 0x1p-10, gen);
  const std::vector<double> b = rhs_data(n, nrhs, Data::random, gen);
  const Columns cols{b.data(), static_cast<std::size_t>(n), 1, nrhs};
  // As far again as any kernel's storage reaches: a write past the sized storage lands here.
  const std::size_t guard = spline::band::work_size(n);
  constexpr double kSentinel = -7.25;
  std::vector<int> every(nrhs);
  for (int j = 0; j < nrhs; ++j) every[static_cast<std::size_t>(j)] = j;
  for (isa set : {isa::sse2, isa::avx2, isa::avx512}) {
    SCOPED_TRACE(spline::isa_name(set));
    const std::size_t size = spline::band::work_size(n, set);
    EXPECT_LT(size, spline::band::work_size(n));
    auto run = [&](std::vector<double>& work, std::vector<double>& dst) {
      std::vector<int> flagged(nrhs);
      spline::band::solve_transposed(band.factors(), cols, dst.data(), work.data(),
                                     flagged.data(), set);
      return spline::band::refine_transposed(band.factors(), cols, dst.data(), every.data(),
                                             nrhs, work.data(), set);
    };
    std::vector<double> tight(size + guard, kSentinel);
    std::vector<double> roomy(spline::band::work_size(n));
    std::vector<double> got(b.size());
    std::vector<double> want(b.size());
    EXPECT_EQ(run(tight, got), run(roomy, want));
    for (std::size_t e = 0; e < got.size(); ++e) ASSERT_EQ(bits(got[e]), bits(want[e]));
    for (std::size_t g = size; g < tight.size(); ++g) ASSERT_EQ(tight[g], kSentinel) << g;
  }
}

// Each instruction set runs a kernel of its own hardware width, made for each order.
TEST(BandSolveDispatch, NativeWidthPerInstructionSet) {
  for (isa set : {isa::sse2, isa::avx2, isa::avx512}) {
    const auto& kernel = spline::band::detail::kernel_for(set);
    EXPECT_EQ(kernel.isa, set);
    EXPECT_EQ(kernel.vector, set == isa::sse2 ? 2 : set == isa::avx2 ? 4 : 8);
    EXPECT_TRUE(kernel.fixed_orders);
    EXPECT_EQ(spline::band::lanes(set), kernel.vector * kernel.group);
  }
  EXPECT_TRUE(spline::supported(spline::default_isa()));
}

}  // namespace
