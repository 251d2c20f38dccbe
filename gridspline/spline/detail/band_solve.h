// Solve of many right-hand sides through a factored collocation band, vectorised across the
// right-hand sides.
//
// The factors are LAPACK dgbtrf's (kl = ku = k - 1). Each right-hand side gets exactly the
// floating-point operations of LAPACK dgbtrs ('N') over the reference BLAS, in the same order:
// the row interchanges with the rank-one updates of L (dger, which skips a zero multiplier
// column), then the upper non-unit band triangle (dtbsv, which skips a zero component). With
// -ffp-contract=off the solutions are dgbtrs's to the bit. (A NaN is a NaN in both; its sign is
// pinned too unless a NaN of the data meets one the solve makes from infinities: of two NaN
// operands x86 keeps the first, and the operand order of a sum is the compiler's to pick.)
//
// In the same pass every solution's residual b - A x is formed in double from the unfactored
// band, row by row as the refinement's first step forms it, and a column is flagged when any
// row with a finite right-hand side has |r(i)| > 2^-52 (|A| |x| + |b|)(i). An unflagged
// column is one whose refinement would stop at once with backward error zero; a flagged one
// must go through the refinement, which decides for itself (it may still stop at once).
//
// The result is written transposed: X(i, j) at dst[j + i * count], which is the layout the
// next direction of the tensor product reads its right-hand sides in.
//
// The refinement of the flagged columns runs vectorised across them too, each lane doing the
// operations of the scalar refinement (refine_column) in the same order: the residual and its
// backward error as above, the corrections with dgbtrs's operations, and each column's own
// decision to stop. Its results are refine_column's to the bit (a NaN's sign as above: where a
// NaN of the data meets one a correction made, which of the two a sum keeps is the compiler's).
#pragma once

#include <cstddef>

#include <gridspline/spline/isa.h>

namespace gridspline::spline::band {

// Right-hand sides solved together by the kernel of `isa` (each set has its kernel; the
// default is spline::default_isa()).
int lanes(spline::isa isa) noexcept;

// A factored band: n x n, kl = ku = k - 1.
struct Factors {
  int n = 0;
  int k = 0;
  const double* ab = nullptr;  // dgbtrf's output, leading dimension ldab >= 3k - 2
  int ldab = 0;
  const int* ipiv = nullptr;   // dgbtrf's pivots, 1-based
  const double* rows = nullptr;  // unfactored: row i holds A(i, i-k+1 .. i+k-1), 2k - 1 each
};

// The right-hand sides: element i of column j at data[j * column + i * stride].
struct Columns {
  const double* data = nullptr;
  std::size_t column = 0;
  std::size_t stride = 1;
  int count = 0;
};

// Doubles of work storage the solve and the refinement need for an order-n band (any
// instruction set).
std::size_t work_size(int n) noexcept;
// The same for the kernel of `isa` alone (an unsupported one: sse2's), which touches three
// arrays of n rows by its own lanes: for storage held by each of many threads.
std::size_t work_size(int n, spline::isa isa) noexcept;

// Solves A X = B for every column of `b`, writing X transposed into dst (count x n, which must
// not overlap b or work). Writes the indices of the flagged columns, ascending, into `flagged`
// (room for b.count) and returns how many there are. `work` holds work_size(f.n) doubles.
int solve_transposed(const Factors& f, const Columns& b, double* dst, double* work,
                     int* flagged, spline::isa isa = default_isa());

// Iterative refinement of one solution. Each step computes the residual r = b - A x in double
// from the unfactored band, and its componentwise backward error max_i |r(i)| / (|A| |x| +
// |b|)(i) over the rows whose right-hand side is finite (a row with NaN or infinite data has no
// meaningful residual: such data give NaN coefficients whatever the matrix, and that is no
// failure of the solve); a step then solves A d = r with the factors and adds d to x. The
// iteration ends when the backward error is at most 2^-52 (x is the exact solution of a system
// within rounding of the given one), when a step fails to halve it (it has reached the level
// that rounding in the residual allows), or after kRefineSteps corrections. It has failed when
// the backward error is then still above kRefineTolerance or is not a number (a zero pivot
// makes the solution infinite or NaN).
inline constexpr int kRefineSteps = 5;
inline constexpr double kRefineTolerance = 0x1p-30;

// Refines the solutions of the columns flagged[0 .. nflagged-1] of `b`, which are in dst as
// solve_transposed wrote them (count = b.count), in place. Returns false when any of them
// failed. `work` holds work_size(f.n) doubles.
bool refine_transposed(const Factors& f, const Columns& b, double* dst, const int* flagged,
                       int nflagged, double* work, spline::isa isa = default_isa());

// The refinement of one solution x (n doubles, in place) against b(i) = rhs[i * stride], a
// scalar loop with LAPACK's dgbtrs for the corrections: the reference the vectorised
// refinement is held to. `r` holds n doubles of work. Returns false when it failed.
bool refine_column(const Factors& f, const double* rhs, std::size_t stride, double* x,
                   double* r);

namespace detail {

// Every compiled kernel: instruction set, doubles per vector type, vectors per row of a tile.
// Includes vector types wider than the hardware's (for the benchmark that chose the default of
// each set).
struct Kernel {
  spline::isa isa;
  int vector;
  int group;
  bool fixed_orders;  // orders 2..10 run code made for each
  int (*solve)(const Factors&, const Columns&, double*, double*, int*);
  bool (*refine)(const Factors&, const Columns&, double*, const int*, int, double*);
};
extern const Kernel kKernels[];
extern const int kKernelCount;

// The kernel solve_transposed and refine_transposed run for `isa`.
const Kernel& kernel_for(spline::isa isa) noexcept;

}  // namespace detail

}  // namespace gridspline::spline::band
