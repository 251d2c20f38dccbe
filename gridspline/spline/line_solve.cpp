#include <gridspline/spline/detail/line_solve.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gridspline/spline/thread_pool.h>

namespace gridspline::spline::detail {

// At a quarter of half a megabyte, the 520 x 440 build took 40 % longer than the whole-array
// solve; at half it takes about as long, and stays in a second-level cache of a megabyte.
// Lines of more than 8192 nodes (a global grid's) are taken 8 at a time, the lanes of the
// widest kernel a build runs, which keeps each thread's chunk under a megabyte there too.
std::size_t chunk_lines(std::size_t n) {
  const std::size_t fit = (std::size_t{512} << 10) / (sizeof(double) * std::max<std::size_t>(n, 1));
  return std::clamp<std::size_t>(fit / 8 * 8, 8, 256);
}

// The storage one thread solves its chunks in: the kernel's work, then a chunk's solutions.
// Heap storage of small pages, not a block: there is one per thread, a few megabytes each on a
// large grid, and a huge page would round each up to whole 2 MiB (on 15 threads 84 MB for a
// global grid's build where 48 MB are touched).
struct ChunkWork {
  std::unique_ptr<double[]> reals;
  std::unique_ptr<int[]> flagged;
  std::size_t work_doubles = 0;

  ChunkWork(std::size_t work, std::size_t solutions, std::size_t chunk)
      : reals(std::make_unique_for_overwrite<double[]>(work + solutions)),
        flagged(std::make_unique_for_overwrite<int[]>(chunk)),
        work_doubles(work) {}
  double* work() { return reals.get(); }
  double* dst() { return reals.get() + work_doubles; }
};

std::size_t chunk_count(std::size_t n, std::size_t outer, std::size_t inner) {
  if (outer == 0 || inner == 0) return 0;
  const std::size_t chunk = std::min(chunk_lines(n), inner);
  return outer * ((inner + chunk - 1) / chunk);
}

LineWork::LineWork(std::span<const std::size_t> counts, thread_pool* pool,
                   std::size_t most_chunks)
    : pool_(pool), isa_(default_isa()) {
  std::size_t work = 0;
  std::size_t solutions = 0;
  std::size_t chunk = 0;
  for (const std::size_t n : counts) {
    work = std::max(work, band::work_size(static_cast<int>(n), isa_));
    solutions = std::max(solutions, chunk_lines(n) * n);
    chunk = std::max(chunk, chunk_lines(n));
  }
  const std::size_t threads =
      std::clamp<std::size_t>(most_chunks, 1, pool == nullptr ? 1 : pool->size());
  parts_.reserve(threads);
  for (std::size_t k = 0; k < threads; ++k) {
    parts_.push_back(std::make_unique<ChunkWork>(work, solutions, chunk));
  }
}

LineWork::~LineWork() = default;

namespace {

// Solves, refines and writes out the `count` lines from b0 of line set a. False when a
// refinement failed.
bool solve_chunk(const band::Factors& f, const Lines& l, std::size_t a, std::size_t b0,
                 int count, ChunkWork& w, isa isa) {
  const auto n = static_cast<std::size_t>(f.n);
  const double* first_in = l.in + a * l.in_outer + b0 * l.in_inner;
  double* first_out = l.out + a * l.out_outer + b0 * l.out_inner;
  const band::Columns columns{first_in, l.in_inner, l.element, count};
  double* const dst = w.dst();
  const int nflagged =
      band::solve_transposed(f, columns, dst, w.work(), w.flagged.get(), isa);
  const bool refined =
      band::refine_transposed(f, columns, dst, w.flagged.get(), nflagged, w.work(), isa);
  const auto c = static_cast<std::size_t>(count);
  const std::size_t out_element = l.out_element != 0 ? l.out_element : l.element;
  if (l.out_inner == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(first_out + i * out_element, dst + i * c, c * sizeof(double));
    }
    return refined;
  }
  // A transpose, eight elements of a line at a time: each line is written a cache line at a
  // time, and the eight rows of dst it reads from serve the lines that follow.
  for (std::size_t i0 = 0; i0 < n; i0 += 8) {
    const std::size_t i1 = std::min(n, i0 + 8);
    for (std::size_t j = 0; j < c; ++j) {
      double* to = first_out + j * l.out_inner;
      for (std::size_t i = i0; i < i1; ++i) to[i * out_element] = dst[j + i * c];
    }
  }
  return refined;
}

}  // namespace

bool solve_lines(const band::Factors& f, const Lines& lines, LineWork& work) {
  if (lines.outer == 0 || lines.inner == 0) return true;
  const auto n = static_cast<std::size_t>(f.n);
  const std::size_t chunk = std::min(chunk_lines(n), lines.inner);
  const std::size_t per_outer = (lines.inner + chunk - 1) / chunk;
  const std::size_t chunks = chunk_count(n, lines.outer, lines.inner);
  // Chunk c: line set c / per_outer, lines from (c % per_outer) * chunk.
  auto run = [&](std::size_t c0, std::size_t c1, ChunkWork& w) {
    bool refined = true;
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t a = c / per_outer;
      const std::size_t b0 = (c % per_outer) * chunk;
      const auto count = static_cast<int>(std::min(chunk, lines.inner - b0));
      refined &= solve_chunk(f, lines, a, b0, count, w, work.kernel_isa());
    }
    return refined;
  };
  const std::size_t threads = std::min(work.threads(), chunks);
  if (threads <= 1 || work.pool() == nullptr) return run(0, chunks, work.part(0));
  // Thread k takes the chunks [chunks k / t, chunks (k + 1) / t).
  std::vector<unsigned char> refined(threads, 1);
  std::vector<std::size_t> order(threads);
  for (std::size_t k = 0; k < threads; ++k) order[k] = k;
  task_list tasks(
      *work.pool(), std::move(order),
      [&](std::size_t k) {
        refined[k] =
            run(chunks * k / threads, chunks * (k + 1) / threads, work.part(k)) ? 1 : 0;
      },
      static_cast<unsigned>(threads));
  tasks.wait_all();
  return std::all_of(refined.begin(), refined.end(), [](unsigned char r) { return r != 0; });
}

}  // namespace gridspline::spline::detail
