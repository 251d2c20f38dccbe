#include <gridspline/spline/thread_pool.h>

#include <sched.h>

#include <algorithm>
#include <cfenv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <string>
#include <utility>

namespace gridspline::spline {

namespace detail {

// One task list. Places are positions in the order; everything but `run` and the task bodies
// is guarded by the pool's mutex.
struct pool_job {
  std::vector<std::size_t> order;
  std::vector<std::size_t> place;  // by task number; kNone when not in the order
  std::function<void(std::size_t)> run;
  std::vector<std::exception_ptr> errors;  // by place, written by the thread that ran it
  std::vector<unsigned char> done;         // by place
  std::vector<unsigned char> waited;       // by place
  std::size_t next = 0;                    // first place not begun
  std::size_t end = 0;                     // places that may be begun (fewer once abandoned)
  std::size_t waited_prefix = 0;           // leading places all waited for
  std::size_t ahead = 0;
  unsigned helpers_max = 0;  // workers that may run its tasks at once
  unsigned helpers = 0;      // workers running one of its tasks now
  std::size_t running = 0;   // tasks under way on any thread
  std::condition_variable changed;  // a task of this job ended
  std::fenv_t env{};

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Whether a worker may begin the next place now.
  bool open_to_workers() const {
    return next < end && helpers < helpers_max && (ahead == 0 || next < waited_prefix + ahead);
  }
  // Runs the task at place p (outside the lock).
  void run_place(std::size_t p) {
    try {
      run(order[p]);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  }
};

struct pool_state {
  std::mutex mutex;
  std::condition_variable work;  // a job has a place open to workers, or the pool ends
  std::vector<pool_job*> jobs;   // oldest first
  bool quit = false;
  std::vector<std::thread> workers;

  pool_job* open_job() const {
    for (pool_job* j : jobs) {
      if (j->open_to_workers()) return j;
    }
    return nullptr;
  }

  void work_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      pool_job* j = nullptr;
      work.wait(lock, [&] { return quit || (j = open_job()) != nullptr; });
      if (quit) return;
      const std::size_t p = j->next++;
      ++j->helpers;
      ++j->running;
      lock.unlock();
      std::fesetenv(&j->env);
      j->run_place(p);
      lock.lock();
      --j->helpers;
      --j->running;
      j->done[p] = 1;
      // Under the lock: once `running` is seen at 0 the job may go at once.
      j->changed.notify_all();
    }
  }
};

// The processors this process may run on (a taskset, a container's or a batch job's share),
// which may be fewer than the machine has: more threads than those only take turns.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace detail

thread_pool::thread_pool(unsigned threads) : state_(std::make_unique<detail::pool_state>()) {
  if (threads == 0) threads = detail::usable_processors();
  state_->workers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      state_->workers.emplace_back([s = state_.get()] { s->work_loop(); });
    } catch (const std::system_error&) {
      break;  // the workers already started, and each job's caller, do the work
    }
  }
}

thread_pool::~thread_pool() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quit = true;
  }
  state_->work.notify_all();
  for (std::thread& t : state_->workers) t.join();
}

unsigned thread_pool::size() const noexcept {
  return static_cast<unsigned>(state_->workers.size()) + 1;
}

void thread_pool::for_each_slice(std::size_t n, std::size_t grain,
                                 const std::function<void(std::size_t, std::size_t)>& body,
                                 unsigned width) {
  if (n == 0) return;
  std::size_t t = width == 0 ? size() : std::min(width, size());
  t = std::min(t, (n + std::max<std::size_t>(grain, 1) - 1) / std::max<std::size_t>(grain, 1));
  if (t <= 1) {
    body(0, n);
    return;
  }
  std::vector<std::size_t> order(t);
  for (std::size_t k = 0; k < t; ++k) order[k] = k;
  task_list slices(
      *this, std::move(order), [&](std::size_t k) { body(n * k / t, n * (k + 1) / t); },
      static_cast<unsigned>(t));
  slices.wait_all();
}

task_list::task_list(thread_pool& pool, std::vector<std::size_t> order,
                     std::function<void(std::size_t)> run, unsigned width, std::size_t ahead)
    : pool_(*pool.state_), job_(std::make_unique<detail::pool_job>()) {
  detail::pool_job& j = *job_;
  std::size_t count = 0;
  for (const std::size_t task : order) count = std::max(count, task + 1);
  j.place.assign(count, detail::pool_job::kNone);
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (j.place[order[p]] != detail::pool_job::kNone) {
      throw std::invalid_argument("task_list: task " + std::to_string(order[p]) +
                                  " is in the order twice");
    }
    j.place[order[p]] = p;
  }
  j.order = std::move(order);
  j.run = std::move(run);
  j.errors.resize(j.order.size());
  j.done.assign(j.order.size(), 0);
  j.waited.assign(j.order.size(), 0);
  j.end = j.order.size();
  j.ahead = ahead;
  const unsigned threads = width == 0 ? pool.size() : std::min(width, pool.size());
  j.helpers_max = threads - 1;
  std::fegetenv(&j.env);
  if (j.helpers_max == 0 || j.order.empty()) return;  // the caller runs everything
  {
    std::lock_guard<std::mutex> lock(pool_.mutex);
    pool_.jobs.push_back(&j);
  }
  pool_.work.notify_all();
}

task_list::~task_list() {
  detail::pool_job& j = *job_;
  std::unique_lock<std::mutex> lock(pool_.mutex);
  j.end = j.next;
  j.changed.wait(lock, [&] { return j.running == 0; });
  std::erase(pool_.jobs, &j);
}

void task_list::wait(std::size_t task) {
  detail::pool_job& j = *job_;
  const std::size_t p = task < j.place.size() ? j.place[task] : detail::pool_job::kNone;
  if (p == detail::pool_job::kNone) {
    throw std::out_of_range("task_list: task " + std::to_string(task) + " is not in the order");
  }
  std::unique_lock<std::mutex> lock(pool_.mutex);
  while (!j.done[p]) {
    // The next place, when this wait needs it begun or the bound allows it.
    if (j.next < j.end && (j.next <= p || j.ahead == 0 || j.next < j.waited_prefix + j.ahead)) {
      const std::size_t q = j.next++;
      ++j.running;
      lock.unlock();
      j.run_place(q);
      lock.lock();
      --j.running;
      j.done[q] = 1;
      j.changed.notify_all();
    } else {
      j.changed.wait(lock);
    }
  }
  if (!j.waited[p]) {
    j.waited[p] = 1;
    const std::size_t before = j.waited_prefix;
    while (j.waited_prefix < j.order.size() && j.waited[j.waited_prefix]) ++j.waited_prefix;
    // Under a bound each place waited for opens one more to the workers: wake one for each
    // rather than all of them.
    if (j.ahead != 0 && j.helpers_max != 0) {
      for (std::size_t k = before; k < j.waited_prefix; ++k) pool_.work.notify_one();
    }
  }
  const std::exception_ptr error = j.errors[p];
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void task_list::wait_all() {
  for (const std::size_t task : job_->order) wait(task);
}

}  // namespace gridspline::spline
