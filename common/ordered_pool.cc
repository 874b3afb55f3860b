#include "ordered_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace pool {

namespace {

// Where run r (items [begin, end)) stands: every item before `failed` passed.
// Run r is kept in state r % slots, which is free once run r - slots has been
// taken.
struct RunState {
  size_t begin = 0, end = 0;
  size_t failed = 0;  // the first item that failed, or `end`
  std::exception_ptr thrown;
  bool ready = false;
};

// The end of the run of items that begins at `begin`.
size_t run_end(const Ordered& o, size_t begin) {
  size_t next = begin;
  uint64_t cost = 0;
  do {
    cost += o.cost ? o.cost(next) : 1;
    ++next;
  } while (next < o.count && cost < o.batch_cost && next - begin < o.batch_items);
  return next;
}

struct Pool {
  const Ordered* o = nullptr;
  std::mutex mutex;
  std::condition_variable work;  // a state is free, or stop
  std::condition_variable done;  // the run next to be taken is ready
  std::vector<RunState> runs;
  size_t next_item = 0;  // the first item not handed out
  size_t next_run = 0;  // the run it begins
  size_t taken = 0;  // runs taken so far
  bool stop = false;

  // The next run to do, when one may be handed out; false when told to stop
  // or when every item has been handed out.
  bool take_run(size_t* run, size_t* begin, size_t* end) {
    std::unique_lock<std::mutex> lock(mutex);
    work.wait(lock,
              [this] { return stop || next_item == o->count || next_run < taken + runs.size(); });
    if (stop || next_item == o->count) return false;
    *run = next_run++;
    *begin = next_item;
    next_item = *end = run_end(*o, next_item);
    return true;
  }

  void put(size_t run, RunState state) {
    RunState& slot = runs[run % runs.size()];
    bool awaited = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      slot = std::move(state);
      slot.ready = true;
      awaited = run == taken;
    }
    if (awaited) done.notify_one();
  }
};

// Does items [begin, end) of run `run` up to the first that fails or throws.
RunState do_run(const DoItem& item, size_t run, size_t slots, size_t begin, size_t end) {
  RunState state;
  state.begin = begin;
  state.end = end;
  state.failed = end;
  for (size_t i = begin; i < end; ++i) {
    bool passed = false;
    try {
      passed = item(i, run % slots);
    } catch (...) {
      state.thrown = std::current_exception();
    }
    if (!passed) {
      state.failed = i;
      break;
    }
  }
  return state;
}

void run_worker(Pool* pool) {
  DoItem item;
  std::exception_ptr failed_to_make;
  try {
    item = pool->o->make_worker();
  } catch (...) {
    failed_to_make = std::current_exception();
  }
  size_t run = 0, begin = 0, end = 0;
  while (pool->take_run(&run, &begin, &end)) {
    if (!failed_to_make) {
      pool->put(run, do_run(item, run, pool->runs.size(), begin, end));
      continue;
    }
    RunState state;
    state.begin = state.failed = begin;
    state.end = end;
    state.thrown = failed_to_make;
    pool->put(run, std::move(state));
  }
}

Outcome run_here(const Ordered& o) {
  DoItem item = o.make_worker();
  Outcome outcome;
  for (size_t i = 0; i < o.count; ++i) {
    outcome.index = i;
    if (!item(i, 0)) {
      outcome.end = Outcome::End::kFailed;
      return outcome;
    }
    if (!o.take(i, 0)) {
      outcome.end = Outcome::End::kStopped;
      return outcome;
    }
  }
  return Outcome();
}

// Takes the items in order as their runs come.
Outcome take_in_order(Pool* pool) {
  const Ordered& o = *pool->o;
  size_t item = 0;
  for (size_t run = 0; item < o.count; ++run) {
    const size_t slot = run % pool->runs.size();
    RunState state;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      RunState& kept = pool->runs[slot];
      pool->done.wait(lock, [&kept] { return kept.ready; });
      state = std::move(kept);
      kept = RunState();
    }
    Outcome outcome;
    outcome.slot = slot;
    for (; item < state.failed; ++item) {
      if (!o.take(item, slot)) {
        outcome.end = Outcome::End::kStopped;
        outcome.index = item;
        return outcome;
      }
    }
    if (state.thrown) std::rethrow_exception(state.thrown);
    if (state.failed < state.end) {
      outcome.end = Outcome::End::kFailed;
      outcome.index = state.failed;
      return outcome;
    }
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      ++pool->taken;
    }
    pool->work.notify_one();
  }
  return Outcome();
}

// The pool's threads: stopped and joined when it goes, whatever happened.
class Threads {
 public:
  explicit Threads(Pool* pool) : pool_(pool) {}
  ~Threads() {
    {
      std::lock_guard<std::mutex> lock(pool_->mutex);
      pool_->stop = true;
    }
    pool_->work.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Starts up to `count`; returns how many started.
  size_t start(unsigned count) {
    try {
      threads_.reserve(count);
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back(run_worker, pool_);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return threads_.size();
  }

 private:
  Pool* pool_;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned thread_count(const Ordered& o) {
  // The runs are counted only as far as the threads reach.
  unsigned runs = 0;
  for (size_t begin = 0; begin < o.count && runs < o.threads; begin = run_end(o, begin)) ++runs;
  return std::max(runs, 1u);
}

size_t slot_count(const Ordered& o) {
  const unsigned threads = thread_count(o);
  if (threads <= 1) return 1;
  return o.window == 0 ? size_t{4} * threads : o.window;
}

Outcome run_ordered(const Ordered& o) {
  const unsigned threads = thread_count(o);
  if (threads <= 1) return run_here(o);
  Pool pool;
  pool.o = &o;
  pool.runs.resize(slot_count(o));
  Threads workers(&pool);
  if (workers.start(threads) == 0) return run_here(o);
  return take_in_order(&pool);
}

}  // namespace pool
