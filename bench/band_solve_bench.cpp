// One direction of the interpolation's solve: LAPACK dgbtrs over all right-hand sides, the
// refinement's first residual test column by column and the transpose (the way it was done
// before), beside the fused vectorised solve with each of its kernels, including widths wider
// than the hardware vector; and the refinement of the flagged columns, scalar and vectorised.
// Sizes: the driver's grid at order 3 (the x pass solves 440 columns of 520) and 560 x 560 at
// order 10.
#include <benchmark/benchmark.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/detail/bspline.h>
#include <gridspline/legacy/spline.h>

using namespace gridspline;

namespace {

// Times one banded solve and its refinement over many right-hand sides, in an older scalar form
// and with vector kernels. make_problem builds the factored matrix, an unfactored copy and random
// data before the timed loop, and the timed bodies read these and write to their own buffers. The
// solve benchmarks start from the data; the refinement ones start from solve_for_refinement, which
// supplies a transposed result and the columns to refine. The kernel variants are registered from
// a table during static initialisation.
constexpr double kStep = 0.02500000037252902984619140625;

struct Problem {
  int n = 0;
  int k = 0;
  int nrhs = 0;
  int ldab = 0;
  // ab ends up holding the LU factors and rows the unfactored matrix, 2k - 1 slots per row with
  // the diagonal in slot k - 1. Residuals need rows because factoring overwrites ab. b is
  // column-major, n values per right-hand side.
  std::vector<double> ab, rows, b;
  std::vector<int> ipiv;
};

// The collocation matrix of order k on n evenly spaced nodes with not-a-knot knots, factored,
// and nrhs columns of data like a grid's.
Problem make_problem(int n, int nrhs, int k) {
  Problem p;
  p.n = n;
  p.k = k;
  p.nrhs = nrhs;
  // LAPACK's band layout needs 2 * kl + ku + 1 rows; with kl = ku = k - 1 that is 3k - 2, so 7 for
  // order 3, the top k - 1 being room for the fill-in of pivoting.
  p.ldab = 3 * k - 2;
  const int width = 2 * k - 1;
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = 6.0 + i * kStep;
  std::vector<double> t(static_cast<std::size_t>(n + k));
  legacy::DBSNAK(n, x.data(), k, t.data());
  p.ab.assign(static_cast<std::size_t>(p.ldab) * n, 0.0);
  p.rows.assign(static_cast<std::size_t>(width) * n, 0.0);
  p.ipiv.assign(static_cast<std::size_t>(n), 0);
  int hint = 1;
  std::vector<double> v(static_cast<std::size_t>(k));
  for (int i = 0; i < n; ++i) {
    const double xi = x[static_cast<std::size_t>(i)];
    const int near = hint;
    const int l = spline::detail::find_interval(t.data(), n + k, xi, hint, [near] { return near; });
    std::fill(v.begin(), v.end(), 0.0);
    v[0] = 1.0;
    // Raises the order step by step: after pass j, v[0..j] holds the B-splines of order j + 1 that
    // can be nonzero at xi. Each old value is split between two neighbours, with saved carrying
    // the left share to the next slot. With even knots, k = 3 and xi in mid-interval, v goes from
    // 1 to 1/2, 1/2 and then to 1/8, 3/4, 1/8.
    for (int j = 1; j < k; ++j) {
      double saved = 0.0;
      for (int r = 0; r < j; ++r) {
        const double right = t[static_cast<std::size_t>(l + r)] - xi;
        const double left = xi - t[static_cast<std::size_t>(l + r - j)];
        const double term = v[static_cast<std::size_t>(r)] / (right + left);
        v[static_cast<std::size_t>(r)] = saved + right * term;
        saved = left * term;
      }
      v[static_cast<std::size_t>(j)] = saved;
    }
    for (int q = 0; q < k; ++q) {
      const int c = l - k + q;
      // Spline q belongs to column l - k + q, as l counts from 1. Entries more than k - 1 off the
      // diagonal have no slot in either layout, so storing them would overwrite a neighbouring row
      // or column.
      if (c < 0 || c >= n || std::abs(c - i) >= k) continue;
      p.rows[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(c - (i - k + 1))] =
          v[static_cast<std::size_t>(q)];
      // Entry (i, c) goes to band row 2k - 2 + i - c of column c: for k = 3 the diagonal is in row
      // 4 and the entry just above it in row 3.
      p.ab[static_cast<std::size_t>(2 * k - 2 + i - c) + static_cast<std::size_t>(c) * p.ldab] =
          v[static_cast<std::size_t>(q)];
    }
  }
  LAPACKE_dgbtrf_work(LAPACK_COL_MAJOR, n, n, k - 1, k - 1, p.ab.data(), p.ldab, p.ipiv.data());
  // The fixed seed gives every benchmark of the same size the same right-hand sides, so their
  // times and flagged counts can be compared.
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> value(0.0, 300.0);
  p.b.resize(static_cast<std::size_t>(n) * nrhs);
  for (double& e : p.b) e = value(gen);
  return p;
}

// The refinement's first step for one column: true when it would stop at once.
bool residual_passes(const Problem& p, const double* rhs, const double* x) {
  const int n = p.n;
  const int k = p.k;
  const int width = 2 * k - 1;
  for (int i = 0; i < n; ++i) {
    const double* row = p.rows.data() + static_cast<std::size_t>(i) * width;
    const int c0 = i - k + 1;
    double s = rhs[i];
    double scale = std::fabs(s);
    // c0 is negative in the first rows: for i = 0 and k = 3 it is -2, so the loop starts at column
    // 0, which is slot 2, the diagonal.
    for (int c = std::max(0, c0); c <= std::min(n - 1, i + k - 1); ++c) {
      const double prod = row[c - c0] * x[c];
      s -= prod;
      scale += std::fabs(prod);
    }
    // The limit is relative to the sizes of the terms: a scale of 600 allows a residual of about
    // 1.3e-13. Writing the test as a negated <= makes a NaN residual fail, while a row whose own
    // right-hand side is not finite is passed over.
    if (!(std::fabs(s) <= 0x1p-52 * scale) && std::isfinite(rhs[i])) return false;
  }
  return true;
}

void BM_DirectionOld(benchmark::State& state) {
  const Problem p = make_problem(static_cast<int>(state.range(0)),
                                 static_cast<int>(state.range(1)),
                                 static_cast<int>(state.range(2)));
  std::vector<double> x(p.b.size());
  std::vector<double> dst(p.b.size());
  int flagged = 0;
  for (auto _ : state) {
    // dgbtrs overwrites its right-hand sides with the solution, so each iteration needs a new
    // copy; the residual test still reads the originals in p.b.
    std::copy(p.b.begin(), p.b.end(), x.begin());
    LAPACKE_dgbtrs_work(LAPACK_COL_MAJOR, 'N', p.n, p.k - 1, p.k - 1, p.nrhs, p.ab.data(),
                        p.ldab, p.ipiv.data(), x.data(), p.n);
    flagged = 0;
    for (int j = 0; j < p.nrhs; ++j) {
      const std::size_t off = static_cast<std::size_t>(j) * p.n;
      if (!residual_passes(p, p.b.data() + off, x.data() + off)) ++flagged;
    }
    constexpr int kTile = 16;
    for (int i0 = 0; i0 < p.n; i0 += kTile) {
      for (int j0 = 0; j0 < p.nrhs; j0 += kTile) {
        for (int i = i0; i < std::min(p.n, i0 + kTile); ++i) {
          for (int j = j0; j < std::min(p.nrhs, j0 + kTile); ++j) {
            // Value i of column j moves to place j of row i. Working in 16 x 16 tiles keeps both
            // the reads and the strided writes within a few cache lines at a time.
            dst[static_cast<std::size_t>(j) + static_cast<std::size_t>(i) * p.nrhs] =
                x[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * p.n];
          }
        }
      }
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["flagged"] = flagged;
}

void BM_DirectionFused(benchmark::State& state, int kernel_index) {
  const spline::band::detail::Kernel& kernel = spline::band::detail::kKernels[kernel_index];
  // This has to come before any call into the kernel, since running instructions the processor
  // lacks would end the whole program rather than skip one benchmark.
  if (!spline::supported(kernel.isa)) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  const Problem p = make_problem(static_cast<int>(state.range(0)),
                                 static_cast<int>(state.range(1)),
                                 static_cast<int>(state.range(2)));
  std::vector<double> dst(p.b.size());
  std::vector<double> work(spline::band::work_size(p.n));
  std::vector<int> flagged(static_cast<std::size_t>(p.nrhs));
  const spline::band::Factors f{p.n, p.k, p.ab.data(), p.ldab, p.ipiv.data(), p.rows.data()};
  const spline::band::Columns cols{p.b.data(), static_cast<std::size_t>(p.n), 1, p.nrhs};
  int nflagged = 0;
  for (auto _ : state) {
    nflagged = kernel.solve(f, cols, dst.data(), work.data(), flagged.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["flagged"] = nflagged;
}

// The refinement of the columns the fused solve flagged: the scalar loop column by column (the
// way it was done before, with LAPACK's dgbtrs for each correction), beside the vectorised
// refinement with each kernel. The solve's results are restored outside the timing.
struct Flagged {
  std::vector<double> solved;  // the fused solve's result, transposed
  // Column numbers, of which only the first count are meaningful; the vector is sized for the case
  // that every column is flagged.
  std::vector<int> flagged;
  int count = 0;
};

Flagged solve_for_refinement(const Problem& p) {
  Flagged out;
  out.solved.resize(p.b.size());
  out.flagged.resize(static_cast<std::size_t>(p.nrhs));
  std::vector<double> work(spline::band::work_size(p.n));
  const spline::band::Factors f{p.n, p.k, p.ab.data(), p.ldab, p.ipiv.data(), p.rows.data()};
  const spline::band::Columns cols{p.b.data(), static_cast<std::size_t>(p.n), 1, p.nrhs};
  out.count = spline::band::solve_transposed(f, cols, out.solved.data(), work.data(),
                                             out.flagged.data());
  return out;
}

void BM_RefineScalar(benchmark::State& state) {
  const Problem p = make_problem(static_cast<int>(state.range(0)),
                                 static_cast<int>(state.range(1)),
                                 static_cast<int>(state.range(2)));
  const Flagged in = solve_for_refinement(p);
  const spline::band::Factors f{p.n, p.k, p.ab.data(), p.ldab, p.ipiv.data(), p.rows.data()};
  std::vector<double> dst(in.solved.size());
  std::vector<double> x(static_cast<std::size_t>(p.n));
  std::vector<double> r(static_cast<std::size_t>(p.n));
  const auto step = static_cast<std::size_t>(p.nrhs);
  for (auto _ : state) {
    // Refinement writes into dst, so without the restore the second iteration would start from
    // columns that are already refined and time less work.
    state.PauseTiming();
    std::copy(in.solved.begin(), in.solved.end(), dst.begin());
    state.ResumeTiming();
    bool converged = true;
    for (int c = 0; c < in.count; ++c) {
      const int j = in.flagged[static_cast<std::size_t>(c)];
      double* col = dst.data() + j;
      // In the transposed result a column's values lie nrhs apart, so they are gathered into x for
      // the scalar routine and scattered back afterwards, both inside the timing.
      for (int i = 0; i < p.n; ++i) x[static_cast<std::size_t>(i)] = col[i * step];
      // The &= does not short-circuit, so a column that fails to converge does not stop the later
      // ones from being refined.
      converged &= spline::band::refine_column(
          f, p.b.data() + static_cast<std::size_t>(j) * p.n, 1, x.data(), r.data());
      for (int i = 0; i < p.n; ++i) col[i * step] = x[static_cast<std::size_t>(i)];
    }
    benchmark::DoNotOptimize(converged);
    benchmark::ClobberMemory();
  }
  state.counters["flagged"] = in.count;
}

void BM_RefineVector(benchmark::State& state, int kernel_index) {
  const spline::band::detail::Kernel& kernel = spline::band::detail::kKernels[kernel_index];
  if (!spline::supported(kernel.isa)) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  const Problem p = make_problem(static_cast<int>(state.range(0)),
                                 static_cast<int>(state.range(1)),
                                 static_cast<int>(state.range(2)));
  const Flagged in = solve_for_refinement(p);
  const spline::band::Factors f{p.n, p.k, p.ab.data(), p.ldab, p.ipiv.data(), p.rows.data()};
  const spline::band::Columns cols{p.b.data(), static_cast<std::size_t>(p.n), 1, p.nrhs};
  std::vector<double> dst(in.solved.size());
  std::vector<double> work(spline::band::work_size(p.n));
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(in.solved.begin(), in.solved.end(), dst.begin());
    state.ResumeTiming();
    const bool converged =
        kernel.refine(f, cols, dst.data(), in.flagged.data(), in.count, work.data());
    benchmark::DoNotOptimize(converged);
    benchmark::ClobberMemory();
  }
  state.counters["flagged"] = in.count;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({520, 440, 3})->Args({440, 520, 3})->Args({560, 560, 10})->Unit(
      benchmark::kMicrosecond);
}

BENCHMARK(BM_DirectionOld)->Apply(sizes);
BENCHMARK(BM_RefineScalar)->Apply(sizes);

// The variable exists for its initialiser, which runs before main and so registers the kernels in
// time for the library to find them. The index i is passed on to select the table entry.
const int kRegistered = [] {
  for (int i = 0; i < spline::band::detail::kKernelCount; ++i) {
    const auto& kernel = spline::band::detail::kKernels[i];
    const char* isa = spline::isa_name(kernel.isa);
    const std::string name =
        std::string("BM_DirectionFused/") + isa + "x" + std::to_string(kernel.vector) + "x" +
        std::to_string(kernel.group) + (kernel.fixed_orders ? "k" : "");
    benchmark::RegisterBenchmark(name.c_str(), BM_DirectionFused, i)->Apply(sizes);
    const std::string refine_name = "BM_RefineVector/" + name.substr(name.find('/') + 1);
    benchmark::RegisterBenchmark(refine_name.c_str(), BM_RefineVector, i)->Apply(sizes);
  }
  return 0;
}();

}  // namespace
BENCHMARK_MAIN();
