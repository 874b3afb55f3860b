// The pool behind -t: outcomes are taken in item order whatever order the
// threads finish in, one item or runs of several at a time, the first
// failure in that order is the one returned, and no more than the window is
// ever checked ahead of what was taken.
#include "ordered_checks.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zipnt {
namespace {

struct Tally {
  std::vector<size_t> taken;  // the items on_ok saw, in its order
  std::atomic<size_t> taken_count{0};
  std::atomic<size_t> made{0};
  std::atomic<size_t> furthest_ahead{0};
};

// Checks `count` items on `threads` threads, item i coming to `outcome(i)`
// after a random pause that shuffles the finishing order.
Status check(Tally* run, size_t count, unsigned threads, size_t window,
             const std::function<Status(size_t)>& outcome, uint64_t batch = 1) {
  OrderedChecks checks;
  checks.count = count;
  checks.threads = threads;
  checks.window = window;
  // Item i costs i % 5 + 1: runs of a few items, each of its own length.
  checks.cost = [](size_t i) { return uint64_t{i % 5 + 1}; };
  checks.batch_cost = batch;
  checks.make_checker = [run, outcome]() -> CheckItem {
    ++run->made;
    auto random = std::make_shared<std::minstd_rand>(static_cast<unsigned>(run->made.load()));
    return [run, outcome, random](size_t i) {
      const size_t ahead = i - std::min(i, run->taken_count.load());
      size_t seen = run->furthest_ahead.load();
      while (ahead > seen && !run->furthest_ahead.compare_exchange_weak(seen, ahead)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds((*random)() % 200));
      return outcome(i);
    };
  };
  checks.on_ok = [run](size_t i) {
    run->taken.push_back(i);
    ++run->taken_count;
  };
  return run_ordered_checks(checks);
}

std::vector<size_t> first(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

Status passes(size_t) { return Status::success(); }

TEST(OrderedChecksTest, TakesEveryOutcomeInOrderOnAnyNumberOfThreads) {
  for (unsigned threads : {1u, 2u, 8u}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{300}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " items");
      Tally run;
      EXPECT_TRUE(check(&run, count, threads, 0, passes).ok());
      EXPECT_EQ(run.taken, first(count));
      EXPECT_LE(run.made.load(), std::max<size_t>(threads, 1));
      EXPECT_LT(run.furthest_ahead.load(), 4u * threads);
    }
  }
}

TEST(OrderedChecksTest, TheFirstFailureInOrderEndsTheRun) {
  for (unsigned threads : {1u, 3u, 8u}) {
    for (uint64_t batch : {1u, 12u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, runs of " << batch);
      Tally run;
      // Items 41 and 90 fail quickly, item 40 (the one reported) slowly.
      Status status = check(
          &run, 200, threads, 0,
          [](size_t i) {
            if (i == 40) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return i == 40 || i == 41 || i == 90
                       ? Status::failure(kBadArchive, "a.zip", std::to_string(i))
                       : Status::success();
          },
          batch);
      EXPECT_EQ(status.code, kBadArchive);
      EXPECT_EQ(status.reason, "40");
      EXPECT_EQ(run.taken, first(40));
    }
  }
}

TEST(OrderedChecksTest, NoMoreThanTheWindowIsCheckedAheadOfWhatWasTaken) {
  Tally run;
  EXPECT_TRUE(check(&run, 500, 8, 5, passes).ok());
  EXPECT_EQ(run.taken, first(500));
  EXPECT_LT(run.furthest_ahead.load(), 5u);
}

TEST(OrderedChecksTest, NoMoreThreadsStartThanThereAreRuns) {
  // Items cost 1 to 5, 15 for every 5 items: 300 items in runs of 20 make
  // 45 runs, 30 items in runs of 45 two, 10 items in runs of 1000 one, done
  // on the calling thread.
  const struct {
    size_t count;
    uint64_t batch;
    size_t threads;  // what 8 threads become
  } kCases[] = {{300, 20, 8}, {30, 45, 2}, {10, 1000, 1}, {1, 1, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.count << " items");
    Tally run;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    EXPECT_TRUE(check(&run, c.count, 8, 0,
                      [&](size_t) {
                        if (std::this_thread::get_id() != caller) elsewhere = true;
                        return Status::success();
                      },
                      c.batch)
                    .ok());
    EXPECT_EQ(run.taken, first(c.count));
    EXPECT_LE(run.made.load(), c.threads);
    EXPECT_EQ(elsewhere.load(), c.threads > 1);
  }
}

TEST(OrderedChecksTest, AThrownExceptionComesBackInItsItemsTurn) {
  for (unsigned threads : {1u, 4u}) {
    for (uint64_t batch : {1u, 12u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, runs of " << batch);
      Tally run;
      EXPECT_THROW(check(
                       &run, 100, threads, 0,
                       [](size_t i) -> Status {
                         if (i == 7) throw std::bad_alloc();
                         return Status::success();
                       },
                       batch),
                   std::bad_alloc);
      EXPECT_EQ(run.taken, first(7));
    }
  }
}

}  // namespace
}  // namespace zipnt
