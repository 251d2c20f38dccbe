// A pool of worker threads, owned by whoever hands it work, for two shapes of work: a loop over
// an index range cut into contiguous slices, and a list of tasks begun in an order the caller
// gives and waited for one at a time. Which indices a slice holds and what a task does are set
// by the caller and the pool's width, never by timing, so work that writes each result in a
// place of its own gives the same bits on any number of threads.
//
// The thread that hands over a job always takes part in it: while it waits, it runs the job's
// tasks that no worker has begun. A job therefore ends when every worker is busy with another
// caller's job, when the pool has no worker at all (one thread, or none granted by the system),
// and when a task hands a job of its own to the same pool: a waiting thread runs only its own
// job's tasks, so it only ever waits for a task that another thread is running.
//
// Every task runs in the floating-point environment (rounding direction, exception masks) that
// its job's caller had when it handed the job over, so a worker rounds as the caller would.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace gridspline::spline {

namespace detail {
struct pool_state;
struct pool_job;
}  // namespace detail

class thread_pool {
 public:
  // `threads` threads in all, each job's caller among them, so threads - 1 workers (0: as many
  // as the processors this process may run on, its affinity mask, which a taskset or a batch
  // job may narrow). Workers the system does not grant are done without, down to none.
  explicit thread_pool(unsigned threads = 0);
  // Every job must have ended (each is waited for by its caller before it returns).
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // The threads a job can run on, its caller's included: 1 + the workers.
  unsigned size() const noexcept;

  // body(begin, end) for each slice [n * k / t, n * (k + 1) / t), k = 0 .. t - 1, on up to t
  // threads at once, where t = min(width (0: size()), size(), ceil(n / grain)), at least 1;
  // with t = 1 the whole range is one call on the calling thread, and n = 0 makes no call.
  // Returns once every slice begun has ended. A slice that throws: the exception of the first
  // such slice in slice order is rethrown, and the slices after it not yet begun are not run.
  void for_each_slice(std::size_t n, std::size_t grain,
                      const std::function<void(std::size_t, std::size_t)>& body,
                      unsigned width = 0);

 private:
  friend class task_list;
  std::unique_ptr<detail::pool_state> state_;
};

// Tasks run(order[0]), run(order[1]), ... begun in that order on up to `width` threads of the
// pool at once (0: all), the waiting caller's among them. Task numbers are any distinct numbers;
// each task runs once. With `ahead` > 0 no task is begun more than `ahead` places beyond the
// tasks waited for so far (the task at place p waits until every place up to p - ahead has been
// waited for, unless the caller is waiting for it): what tasks hold for the caller stays bounded
// when it consumes the results in order. The pool must outlive the list.
class task_list {
 public:
  task_list(thread_pool& pool, std::vector<std::size_t> order,
            std::function<void(std::size_t)> run, unsigned width = 0, std::size_t ahead = 0);
  // Abandons the tasks not yet begun and waits for those under way; the exceptions of tasks
  // never waited for are dropped.
  ~task_list();
  task_list(const task_list&) = delete;
  task_list& operator=(const task_list&) = delete;

  // Returns once `task` has run, running it, or tasks before it in the order, on the calling
  // thread when no worker has begun them; rethrows what it threw. Waiting again returns at
  // once (and rethrows again). std::out_of_range for a number not in the order.
  void wait(std::size_t task);
  // wait() for each task in the order: the first exception in that order is rethrown.
  void wait_all();

 private:
  detail::pool_state& pool_;
  std::unique_ptr<detail::pool_job> job_;
};

}  // namespace gridspline::spline
