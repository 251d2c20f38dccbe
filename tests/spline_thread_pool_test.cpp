// The thread pool: which work goes together, in which order it begins, what a failure does, and
// that a job ends however the pool's threads are taken (none, busy with other callers, or
// waiting on a job of their own).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstddef>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gridspline/spline/thread_pool.h>

using namespace gridspline;

namespace {

using spline::task_list;
using spline::thread_pool;

// Pools of no worker, one, a few, more than the cores and the hardware's count.
const unsigned kPoolSizes[] = {1, 2, 3, 8, 33, 0};

using slice = std::pair<std::size_t, std::size_t>;

TEST(ThreadPool, SizeCountsTheCaller) {
  EXPECT_EQ(thread_pool(1).size(), 1u);
  EXPECT_GE(thread_pool(0).size(), 1u);
  const unsigned four = thread_pool(4).size();
  EXPECT_GE(four, 1u);
  EXPECT_LE(four, 4u);
}

// The slices depend on n, the grain and the width only, never on timing: each index in exactly
// one slice, the slices those of the formula.
TEST(ThreadPool, SlicesAreFixedByTheirArguments) {
  struct Case {
    std::size_t n, grain;
    unsigned width;
  } const cases[] = {
      {0, 1, 0},     {1, 1, 0},    {10, 1, 3},  {10, 4, 0},   {10, 100, 0},
      {1000, 1, 7},  {1000, 0, 5}, {17, 1, 64}, {255, 16, 2}, {100000, 1024, 0},
  };
  for (const unsigned threads : kPoolSizes) {
    thread_pool pool(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE("pool " + std::to_string(threads) + ", n " + std::to_string(c.n) +
                   ", grain " + std::to_string(c.grain) + ", width " + std::to_string(c.width));
      std::mutex m;
      std::vector<slice> seen;
      std::vector<unsigned char> hits(c.n, 0);
      pool.for_each_slice(
          c.n, c.grain,
          [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ++hits[i];
            std::lock_guard<std::mutex> lock(m);
            seen.emplace_back(b, e);
          },
          c.width);
      std::sort(seen.begin(), seen.end());
      const std::size_t g = std::max<std::size_t>(c.grain, 1);
      std::size_t t = c.width == 0 ? pool.size() : std::min(c.width, pool.size());
      t = std::min(t, (c.n + g - 1) / g);
      std::vector<slice> expected;
      if (c.n > 0) {
        t = std::max<std::size_t>(t, 1);
        for (std::size_t k = 0; k < t; ++k) expected.emplace_back(c.n * k / t, c.n * (k + 1) / t);
      }
      EXPECT_EQ(seen, expected);
      EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](unsigned char h) { return h == 1; }));
    }
  }
}

// Tasks begin in the order given: with the caller alone (no worker, or a width of one) they run
// on the calling thread in exactly that order; with workers each runs once.
TEST(ThreadPool, TasksBeginInTheGivenOrder) {
  const std::vector<std::size_t> order = {7, 3, 9, 0, 2, 11, 5};
  struct Case {
    unsigned threads, width;
    bool caller_only;
  } const cases[] = {{1, 0, true}, {4, 1, true}, {2, 0, false}, {8, 0, false}, {0, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pool " + std::to_string(c.threads) + ", width " + std::to_string(c.width));
    thread_pool pool(c.threads);
    std::mutex m;
    std::vector<std::size_t> begun;
    std::vector<std::thread::id> where;
    task_list tasks(
        pool, order,
        [&](std::size_t t) {
          std::lock_guard<std::mutex> lock(m);
          begun.push_back(t);
          where.push_back(std::this_thread::get_id());
        },
        c.width);
    tasks.wait_all();
    if (c.caller_only) {
      EXPECT_EQ(begun, order);
      for (const std::thread::id& id : where) EXPECT_EQ(id, std::this_thread::get_id());
    } else {
      std::vector<std::size_t> sorted = begun;
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::size_t> want = order;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted, want);
    }
  }
}

// With a bound, no task begins more than `ahead` places beyond the ones waited for.
TEST(ThreadPool, TasksRunNoFurtherAheadThanTheBound) {
  for (const unsigned threads : {2u, 4u, 8u}) {
    for (const std::size_t ahead : {std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE("pool " + std::to_string(threads) + ", ahead " + std::to_string(ahead));
      thread_pool pool(threads);
      constexpr std::size_t kTasks = 200;
      std::vector<std::size_t> order(kTasks);
      std::iota(order.begin(), order.end(), 0);
      std::atomic<std::size_t> begun{0};
      task_list tasks(pool, order, [&](std::size_t) { begun.fetch_add(1); }, 0, ahead);
      for (std::size_t q = 0; q < kTasks; ++q) {
        // Places 0 .. q - 1 have been waited for, so at most places below q + ahead began.
        ASSERT_LE(begun.load(), q + ahead) << "before waiting for place " << q;
        tasks.wait(q);
      }
      EXPECT_EQ(begun.load(), kTasks);
    }
  }
}

// A failing slice or task: its own exception comes back to the caller, the first in order when
// several fail, and the pool goes on working.
TEST(ThreadPool, ExceptionsComeBackToTheCaller) {
  // Indices whose slice throws (of 0 .. 11); a slice throws its lowest such index, so the
  // first failing slice, whatever the slicing, says the lowest of all.
  const std::vector<std::size_t> cases[] = {{0}, {11}, {2, 9}, {10, 1, 6}, {3, 4, 5, 6, 7, 8}};
  for (const unsigned threads : kPoolSizes) {
    thread_pool pool(threads);
    for (const std::vector<std::size_t>& failing : cases) {
      const std::size_t lowest = *std::min_element(failing.begin(), failing.end());
      SCOPED_TRACE("pool " + std::to_string(threads) + ", lowest " + std::to_string(lowest));
      try {
        pool.for_each_slice(12, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            if (std::find(failing.begin(), failing.end(), i) != failing.end()) {
              throw std::runtime_error(std::to_string(i));
            }
          }
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::to_string(lowest));
      }
    }
    // A list: wait_all() gives the first failing task in the order; each task's exception is
    // its own, again on every wait; the others are unaffected.
    const std::vector<std::size_t> order = {4, 0, 3, 1, 2};
    auto odd_fails = [](std::size_t t) {
      if (t % 2 == 1) throw std::runtime_error("task " + std::to_string(t));
    };
    {
      task_list tasks(pool, order, odd_fails);
      try {
        tasks.wait_all();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 3");
      }
    }
    task_list tasks(pool, order, odd_fails);
    for (int round = 0; round < 2; ++round) {
      for (const std::size_t t : order) {
        if (t % 2 == 1) {
          try {
            tasks.wait(t);
            ADD_FAILURE() << "task " << t << " did not throw";
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "task " + std::to_string(t));
          }
        } else {
          EXPECT_NO_THROW(tasks.wait(t));
        }
      }
    }
    std::atomic<int> after{0};
    pool.for_each_slice(100, 1, [&](std::size_t b, std::size_t e) {
      after.fetch_add(static_cast<int>(e - b));
    });
    EXPECT_EQ(after.load(), 100);
  }
}

TEST(ThreadPool, MisuseIsRefused) {
  thread_pool pool(2);
  EXPECT_THROW(task_list(pool, {1, 2, 1}, [](std::size_t) {}), std::invalid_argument);
  task_list tasks(pool, {3, 5}, [](std::size_t) {});
  EXPECT_THROW(tasks.wait(4), std::out_of_range);
  EXPECT_THROW(tasks.wait(99), std::out_of_range);
  tasks.wait_all();
  task_list none(pool, {}, [](std::size_t) {});
  EXPECT_NO_THROW(none.wait_all());
}

// A list dropped before its tasks are waited for ends cleanly: tasks under way finish, the rest
// never begin, and nothing runs after the list is gone.
TEST(ThreadPool, AnAbandonedListEndsCleanly) {
  for (const unsigned threads : kPoolSizes) {
    thread_pool pool(threads);
    std::atomic<int> ran{0};
    {
      std::vector<std::size_t> order(500);
      std::iota(order.begin(), order.end(), 0);
      task_list tasks(pool, order, [&](std::size_t) { ran.fetch_add(1); });
      tasks.wait(3);
    }
    const int when_gone = ran.load();
    EXPECT_GE(when_gone, 1);
    EXPECT_LE(when_gone, 500);
    pool.for_each_slice(10, 1, [](std::size_t, std::size_t) {});
    EXPECT_EQ(ran.load(), when_gone);
  }
}

// Nested jobs on the same pool, many jobs one after another, and several callers at once all
// end with every result in place.
TEST(ThreadPool, NestedRepeatedAndConcurrentUse) {
  for (const unsigned threads : kPoolSizes) {
    SCOPED_TRACE("pool " + std::to_string(threads));
    thread_pool pool(threads);
    // Nested: each outer slice runs an inner loop, and each inner slice a task list.
    constexpr std::size_t kOuter = 12, kInner = 40;
    std::vector<long> cells(kOuter * kInner, 0);
    pool.for_each_slice(kOuter, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t o = b; o < e; ++o) {
        pool.for_each_slice(kInner, 1, [&](std::size_t ib, std::size_t ie) {
          std::vector<std::size_t> order;
          for (std::size_t i = ib; i < ie; ++i) order.push_back(i);
          task_list tasks(pool, order, [&](std::size_t i) {
            cells[o * kInner + i] = static_cast<long>(o * 1000 + i);
          });
          tasks.wait_all();
        });
      }
    });
    for (std::size_t o = 0; o < kOuter; ++o) {
      for (std::size_t i = 0; i < kInner; ++i) {
        ASSERT_EQ(cells[o * kInner + i], static_cast<long>(o * 1000 + i));
      }
    }
    // Repeated, from several callers at once.
    std::vector<long> totals(3, 0);
    {
      std::vector<std::jthread> callers;
      for (std::size_t c = 0; c < totals.size(); ++c) {
        callers.emplace_back([&, c] {
          for (int round = 0; round < 100; ++round) {
            std::vector<long> part(64, 0);
            pool.for_each_slice(part.size(), 1, [&](std::size_t b, std::size_t e) {
              for (std::size_t i = b; i < e; ++i) part[i] = static_cast<long>(i + c);
            });
            totals[c] += std::accumulate(part.begin(), part.end(), 0L);
          }
        });
      }
    }
    for (std::size_t c = 0; c < totals.size(); ++c) {
      EXPECT_EQ(totals[c], 100 * (64 * 63 / 2 + 64 * static_cast<long>(c)));
    }
  }
}

// Workers round as the caller does when it hands the job over.
TEST(ThreadPool, TasksRunInTheCallersRoundingMode) {
  thread_pool pool(4);
  volatile double three = 3.0;  // kept from being folded at compile time
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TONEAREST}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(std::fesetround(mode), 0);
    const double expected = 1.0 / three;
    std::vector<double> got(64, 0.0);
    std::vector<int> modes(64, -1);
    pool.for_each_slice(got.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        got[i] = 1.0 / three;
        modes[i] = std::fegetround();
      }
    });
    std::fesetround(FE_TONEAREST);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(modes[i], mode) << i;
      EXPECT_EQ(got[i], expected) << i;
    }
  }
}

}  // namespace
