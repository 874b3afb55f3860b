#include "ordered_checks.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zipnt {

namespace {

// The outcome of run r (items [begin, end)) waiting to be taken: every item
// before `failed` passed.  Run r goes to slot r % window, which is free
// once run r - window has been taken.
struct Slot {
  size_t begin = 0, end = 0;
  size_t failed = 0;  // the first item that failed, or `end`
  Status status;      // its failure
  std::exception_ptr thrown;
  bool ready = false;
};

struct Pool {
  const OrderedChecks* checks = nullptr;
  std::mutex mutex;
  std::condition_variable work;  // a slot is free, or stop
  std::condition_variable done;  // the run next to be taken is ready
  std::vector<Slot> slots;
  size_t next_item = 0;  // the first item not handed out
  size_t next_run = 0;   // the run it begins
  size_t taken = 0;      // runs taken so far
  bool stop = false;

  // The next run to check, when one may be handed out; false when told to
  // stop or when every item has been handed out.
  bool take_run(size_t* run, size_t* begin, size_t* end) {
    std::unique_lock<std::mutex> lock(mutex);
    work.wait(lock, [this] {
      return stop || next_item == checks->count || next_run < taken + slots.size();
    });
    if (stop || next_item == checks->count) return false;
    *run = next_run++;
    *begin = next_item;
    uint64_t cost = 0;
    do {
      cost += checks->cost ? checks->cost(next_item) : 1;
      ++next_item;
    } while (next_item < checks->count && cost < checks->batch_cost &&
             next_item - *begin < checks->batch_items);
    *end = next_item;
    return true;
  }

  void put(size_t run, Slot outcome) {
    Slot& slot = slots[run % slots.size()];
    bool awaited = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      slot = std::move(outcome);
      slot.ready = true;
      awaited = run == taken;
    }
    if (awaited) done.notify_one();
  }
};

// Checks items [begin, end) up to the first that fails or throws.
Slot check_run(const CheckItem& check, size_t begin, size_t end) {
  Slot outcome;
  outcome.begin = begin;
  outcome.end = end;
  outcome.failed = end;
  for (size_t i = begin; i < end; ++i) {
    try {
      outcome.status = check(i);
    } catch (...) {
      outcome.thrown = std::current_exception();
    }
    if (outcome.thrown || !outcome.status.ok()) {
      outcome.failed = i;
      break;
    }
  }
  return outcome;
}

void run_worker(Pool* pool) {
  CheckItem check;
  std::exception_ptr failed_to_make;
  try {
    check = pool->checks->make_checker();
  } catch (...) {
    failed_to_make = std::current_exception();
  }
  size_t run = 0, begin = 0, end = 0;
  while (pool->take_run(&run, &begin, &end)) {
    if (!failed_to_make) {
      pool->put(run, check_run(check, begin, end));
      continue;
    }
    Slot outcome;
    outcome.begin = outcome.failed = begin;
    outcome.end = end;
    outcome.thrown = failed_to_make;
    pool->put(run, std::move(outcome));
  }
}

Status run_here(const OrderedChecks& checks) {
  CheckItem check = checks.make_checker();
  for (size_t i = 0; i < checks.count; ++i) {
    Status status = check(i);
    if (!status.ok()) return status;
    checks.on_ok(i);
  }
  return Status::success();
}

// Takes the outcomes in order as they come.
Status take_in_order(Pool* pool) {
  const OrderedChecks& checks = *pool->checks;
  size_t item = 0;
  for (size_t run = 0; item < checks.count; ++run) {
    Slot& slot = pool->slots[run % pool->slots.size()];
    Slot outcome;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->done.wait(lock, [&slot] { return slot.ready; });
      outcome = std::move(slot);
      slot = Slot();
    }
    for (; item < outcome.failed; ++item) checks.on_ok(item);
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    if (outcome.failed < outcome.end) return outcome.status;
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      ++pool->taken;
    }
    pool->work.notify_one();
  }
  return Status::success();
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

Status run_ordered_checks(const OrderedChecks& checks) {
  const size_t threads = std::min<size_t>(checks.threads, checks.count);
  if (threads <= 1) return run_here(checks);
  Pool pool;
  pool.checks = &checks;
  pool.slots.resize(checks.window == 0 ? 4 * threads : checks.window);
  Threads workers(&pool);
  if (workers.start(static_cast<unsigned>(threads)) == 0) return run_here(checks);
  return take_in_order(&pool);
}

}  // namespace zipnt
