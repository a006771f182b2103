#include "qz7/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "qz7/budget_pool.hpp"

namespace qz7 {
namespace {

// Work nested three deep, far wider than the pool: waiting callers run the
// queued tasks, so it ends, on the pool's threads and the caller's alone.
TEST(Executor, NestedWorkSharesThePoolWithoutDeadlock) {
  Executor pool(2);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> leaves{0};
  auto note = [&] {
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  };
  pool.for_each(6, 6, [&](size_t) {
    note();
    std::vector<Task<int>> inner;
    for (int k = 0; k < 4; ++k)
      inner.push_back(pool.submit([&, k] {
        note();
        pool.for_each(5, 5, [&](size_t) {
          note();
          ++leaves;
        });
        return k;
      }));
    int sum = 0;
    for (auto& t : inner) sum += t.get();
    EXPECT_EQ(sum, 0 + 1 + 2 + 3);
  });
  EXPECT_EQ(leaves.load(), 6 * 4 * 5);
  EXPECT_LE(seen.size(), pool.threads() + 1);
}

// A width bounds the threads that run one piece of work's tasks at once,
// nested ones included, on a pool far wider; work outside it is not held
// back, and the width ends only once its posted jobs have ended.
TEST(Executor, WidthBoundsTheThreadsOfOnePieceOfWork) {
  Executor pool(6);
  for (size_t lanes : {1, 2, 3}) {
    std::atomic<int> now{0}, most{0}, leaves{0}, posted{0};
    auto busy = [&] {
      const int n = ++now;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --now;
    };
    std::atomic<int> outside_most{0}, outside_now{0};
    std::vector<Task<void>> outside;
    {
      Executor::Width width(pool, lanes);
      // Work submitted by another thread belongs to no width.
      std::thread other([&] {
        for (int k = 0; k < 6; ++k)
          outside.push_back(pool.submit([&] {
            const int n = ++outside_now;
            int seen = outside_most.load();
            while (n > seen && !outside_most.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --outside_now;
          }));
      });
      other.join();
      pool.for_each(8, 8, [&](size_t) {
        busy();
        std::vector<Task<void>> inner;
        for (int k = 0; k < 3; ++k)
          inner.push_back(pool.submit([&] {
            busy();
            ++leaves;
          }));
      });
      for (int k = 0; k < 5; ++k) pool.post([&] { ++posted; });
    }
    EXPECT_EQ(posted.load(), 5) << lanes;
    EXPECT_EQ(leaves.load(), 8 * 3) << lanes;
    EXPECT_LE(most.load(), int(lanes)) << lanes;
    for (auto& t : outside) t.wait();
    EXPECT_GE(outside_most.load(), 2) << lanes;
  }
}

// Threads start only as work needs them, yet work that needs every thread
// at once gets them all: four tasks that each wait for the other three meet
// only on four threads of the pool.
// n tasks that each wait (10 s at most) for all n to have started; returns
// how many saw all the others. Not helping while they wait: the pool's own
// threads must run them all at once, or the first ones give up before the
// last arrives.
int meet_on_the_pool(Executor& pool, int n) {
  std::atomic<int> arrived{0}, met{0}, ended{0};
  std::vector<Task<void>> tasks;
  for (int k = 0; k < n; ++k)
    tasks.push_back(pool.submit([&, n] {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (arrived.load() == n) ++met;
      ++ended;
    }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ended.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  for (auto& t : tasks) t.get();
  return met.load();
}

TEST(Executor, ThreadsStartAsWorkNeedsThemUpToThePoolsSize) {
  Executor pool(4);
  EXPECT_EQ(meet_on_the_pool(pool, 4), 4);
}


// Work one task at a time goes to the thread idle the shortest time, not
// round the pool: each thread that runs encoders keeps a heap arena of its
// own, so a narrow job spread over every thread holds that many arenas.
TEST(Executor, WorkOneAtATimeKeepsToTheLastIdleThread) {
  Executor pool(8);
  ASSERT_EQ(meet_on_the_pool(pool, 8), 8);  // every thread started and idle
  std::set<std::thread::id> ran_on;
  for (int k = 0; k < 40; ++k) {
    // Waited for outside the pool, so the caller never runs it itself.
    std::promise<std::thread::id> done;
    auto job = pool.submit([&] { done.set_value(std::this_thread::get_id()); });
    ran_on.insert(done.get_future().get());
    job.get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool.busy() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One thread, or two where one had not yet gone back to idle in time.
  EXPECT_LE(ran_on.size(), 3u);
}
TEST(Executor, FailuresReachTheWaiter) {
  Executor pool(3);
  Task<int> t = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(t.get(), std::runtime_error);
  // for_each: the first failure, once the items already started are done;
  // none start after it.
  std::atomic<int> ran{0};
  try {
    pool.for_each(100, 1, [&](size_t i) {
      ++ran;
      if (i == 3) throw std::out_of_range("item 3");
    });
    ADD_FAILURE() << "no failure";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "item 3");
  }
  EXPECT_EQ(ran.load(), 4);
}

// A handle let go before its task ran waits for it: the task may use what
// its submitter holds.
TEST(Executor, DroppedHandleWaitsForItsTask) {
  Executor pool(1);
  std::atomic<bool> gate{false}, done{false};
  Task<void> blocker = pool.submit([&] {
    while (!gate) std::this_thread::yield();
  });
  {
    Task<void> t = pool.submit([&] { done = true; });
    gate = true;
  }
  EXPECT_TRUE(done.load());
  blocker.wait();
}

// Whole pieces of work posted as outer are taken up only by a thread
// running no task: never inside a task's wait, where the waiting task
// would be held up for the whole of it.
TEST(Executor, OuterWorkNeverRunsInsideAWait) {
  Executor pool(1);
  thread_local bool waiting = false;
  std::atomic<bool> outer_done{false}, nested{false}, task_done{false};
  Task<void> t = pool.submit([&] {
    pool.post_outer([&] {
      nested = waiting;
      outer_done = true;
    });
    waiting = true;
    // Queued behind the outer job: the wait passes it over.
    Task<void> inner = pool.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    inner.wait();
    waiting = false;
    task_done = true;
  });
  // This thread takes nothing up: the pool's one thread does it all.
  while (!task_done || !outer_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t.wait();
  EXPECT_FALSE(nested.load());
}

// A waiting thread runs what it queued last (its own sub-tasks) before
// older work: a short task's wait is not held up for a long one queued
// before it.
TEST(Executor, AWaitRunsTheNewestTaskFirst) {
  Executor pool(1);
  std::atomic<bool> release{false}, blocker_started{false}, older_started{false};
  // The pool's one thread is kept busy, so only this thread's wait runs
  // what is queued next.
  Task<void> blocker = pool.submit([&] {
    blocker_started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!blocker_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Task<void> older = pool.submit([&] { older_started = true; });
  Task<int> newer = pool.submit([] { return 7; });
  EXPECT_EQ(newer.get(), 7);
  EXPECT_FALSE(older_started.load());
  release = true;
  older.wait();
  EXPECT_TRUE(older_started.load());
}

// Encoders' holds within a width's memory: never more held at once than
// fits (save one alone, whatever its size), on a pool wider than the holds
// allow, with holds also made by tasks nested in the work; outside such a
// width nothing is counted.
TEST(Executor, HoldsStayWithinTheWidthsMemory) {
  Executor pool(6);
  struct Case {
    uint64_t memory;  // UINT64_MAX: a width without memory
    uint64_t need;
    int most_at_once;  // at most this many holds at once
  };
  const Case cases[] = {{100, 30, 3}, {100, 60, 1}, {100, 500, 1}, {UINT64_MAX, 60, 6}};
  for (const Case& c : cases) {
    std::atomic<int> now{0}, most{0}, done{0};
    auto hold = [&] {
      const Executor::Hold h(c.need);
      const int n = ++now;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      --now;
      ++done;
    };
    {
      Executor::Width width(pool, 6, c.memory);
      pool.for_each(6, 6, [&](size_t) {
        hold();
        Task<void> nested = pool.submit([&] {
          Executor::Width inner(pool, 2);  // its holds count against the outer memory
          hold();
        });
        nested.wait();
      });
    }
    EXPECT_EQ(done.load(), 12) << c.need;
    EXPECT_LE(most.load(), c.most_at_once) << c.need;
    if (c.memory == UINT64_MAX) {
      EXPECT_GE(most.load(), 2);
    }
  }
}

// A width's memory bound is seen by everything done inside it: its own
// thread, tasks it submits (wherever they run) and widths nested in it
// without a bound of their own; before and after it, nothing is bounded.
TEST(Executor, MemoryBoundIsSeenInsideTheWidthOnly) {
  Executor pool(4);
  EXPECT_FALSE(Executor::memory_bounded());
  {
    Executor::Width unbounded(pool, 4);
    EXPECT_FALSE(Executor::memory_bounded());
    EXPECT_FALSE(pool.submit([] { return Executor::memory_bounded(); }).get());
  }
  {
    Executor::Width bounded(pool, 4, 1 << 20);
    EXPECT_TRUE(Executor::memory_bounded());
    std::vector<Task<bool>> seen;
    for (int i = 0; i < 8; ++i)
      seen.push_back(pool.submit([&pool] {
        Executor::Width inner(pool, 2);
        return Executor::memory_bounded();
      }));
    for (auto& t : seen) EXPECT_TRUE(t.get());
  }
  EXPECT_FALSE(Executor::memory_bounded());
}

// Giving freed memory back may be asked for from any thread at any time,
// also first thing in a process and from many threads at once; it fails by
// crashing (as it did under the address sanitizer, about one run in six).
TEST(BudgetPool, ReleasingFreeMemoryFromManyThreadsAtOnce) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      while (!go) {
      }
      for (int k = 0; k < 50; ++k) release_free_memory();
    });
  go = true;
  for (auto& t : threads) t.join();
}

// A compress's workers are counted by what they hold: below 1 MB, models
// and encoders that grow with the input (an array's, only encoders), so
// small inputs run on several cores where larger ones run on one; from
// 1 MB an array's workers are counted as any other work's.
TEST(BudgetPool, SmallInputsGetLanesThatLargerOnesDoNot) {
  auto goal = [](uint64_t n) { return 3 * n + (uint64_t(64) << 20); };
  const size_t workers = encode_workers();
  struct Case {
    uint64_t input;
    size_t modelled, arrays;
  };
  const Case cases[] = {{16636, 6, 14}, {43808, 4, 11}, {187456, 2, 6}, {486074, 1, 3}, {999000, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(lanes_within(goal(c.input), c.input, LaneWork::modelled), std::min(workers, c.modelled)) << c.input;
    EXPECT_EQ(lanes_within(goal(c.input), c.input, LaneWork::arrays), std::min(workers, c.arrays)) << c.input;
  }
  for (uint64_t n : {uint64_t(1048704), uint64_t(3) << 20, uint64_t(20) << 20})
    EXPECT_EQ(lanes_within(goal(n), n, LaneWork::arrays), lanes_within(goal(n), n, LaneWork::modelled)) << n;
}

// Jobs whose memory together stays within the budget run side by side; one
// larger than the budget still runs, alone.
TEST(BudgetPool, MemoryInUseStaysWithinTheBudget) {
  struct Case {
    std::vector<uint64_t> needs;
    uint64_t budget;
  };
  const Case cases[] = {
      {{50, 40, 30, 20, 10, 10}, 60},
      {{100, 5, 5, 5}, 50},  // the first alone, over the budget
      {{1, 1, 1, 1, 1, 1, 1, 1}, 100},
  };
  for (const Case& c : cases) {
    std::vector<BudgetJob> jobs;
    for (size_t i = 0; i < c.needs.size(); ++i) jobs.push_back({i, c.needs[i]});
    std::mutex mu;
    uint64_t in_use = 0, peak = 0;
    size_t ran = 0;
    run_within_budget(jobs, c.budget, [&](size_t i) {
      {
        std::lock_guard lock(mu);
        if (in_use != 0 && in_use + c.needs[i] > c.budget) ADD_FAILURE() << "job " << i << " started over the budget";
        in_use += c.needs[i];
        peak = std::max(peak, in_use);
        ++ran;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(mu);
      in_use -= c.needs[i];
    });
    EXPECT_EQ(ran, c.needs.size());
    EXPECT_LE(peak, std::max<uint64_t>(c.budget, *std::max_element(c.needs.begin(), c.needs.end())));
  }
  std::vector<BudgetJob> jobs = {{0, 1}, {1, 1}, {2, 1}};
  EXPECT_THROW(run_within_budget(jobs, 10, [](size_t i) { if (i == 1) throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace qz7
