// The lines of one direction of a tensor-product build, solved through the direction's factored
// band a chunk of lines at a time, the chunks spread over a caller's thread pool.
//
// Each line gets the floating-point operations the band kernels give any column (those of
// dgbtrs and of the refinement, in their order), whichever chunk, thread or lane it falls in:
// the solutions are the same bits on any number of threads. A chunk's solutions go to work
// storage of the thread that solves it and are written out once they are refined, so `out` may
// be `in` itself (the lines of a chunk are read and written by that chunk alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gridspline/spline/detail/band_solve.h>
#include <gridspline/spline/isa.h>

namespace gridspline::spline {

class thread_pool;

namespace detail {

// Lines (a, b), a < outer, b < inner: element i of line (a, b) at
// in[a * in_outer + b * in_inner + i * element], its solution to the same place of `out` with
// out_outer, out_inner and out_element (0: element). A chunk takes up to `chunk` successive b
// of one a.
struct Lines {
  const double* in = nullptr;
  double* out = nullptr;
  std::size_t element = 1;
  std::size_t out_element = 0;
  std::size_t outer = 1;
  std::size_t inner = 0;
  std::size_t in_outer = 0;
  std::size_t in_inner = 0;
  std::size_t out_outer = 0;
  std::size_t out_inner = 0;
};

// Lines per chunk for a band of order n: a multiple of the lanes of every kernel a build runs
// (default_isa()'s), a chunk's solutions about half a megabyte.
std::size_t chunk_lines(std::size_t n);

// The chunks solve_lines cuts `outer` sets of `inner` lines of n elements into.
std::size_t chunk_count(std::size_t n, std::size_t outer, std::size_t inner);

struct ChunkWork;

// The work storage of solve_lines for bands of the given sizes (nodes along an axis) on the threads of `pool` (none:
// the calling thread), taken in advance so that a build that cannot have it stops before it
// writes anything. Each thread's part is first written by that thread. Throws std::bad_alloc.
class LineWork {
 public:
  // Storage for at most `most_chunks` threads: no solve it serves has more chunks than that,
  // and a thread without one of them needs none.
  LineWork(std::span<const std::size_t> counts, thread_pool* pool,
           std::size_t most_chunks = SIZE_MAX);
  ~LineWork();
  LineWork(const LineWork&) = delete;
  LineWork& operator=(const LineWork&) = delete;

  thread_pool* pool() const { return pool_; }
  std::size_t threads() const { return parts_.size(); }
  ChunkWork& part(std::size_t k) { return *parts_[k]; }
  // The kernels the work is sized for (default_isa() when it was made): the solves run those.
  isa kernel_isa() const { return isa_; }

 private:
  thread_pool* pool_;
  isa isa_;
  std::vector<std::unique_ptr<ChunkWork>> parts_;
};

// Solves every line through the factors (f.n elements each, f.n one of the work's sizes) on
// the work's threads. Returns false when the refinement of any line failed.
bool solve_lines(const band::Factors& f, const Lines& lines, LineWork& work);

}  // namespace detail

}  // namespace gridspline::spline
