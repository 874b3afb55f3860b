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

// An item's outcome waiting to be taken.  Item i goes to slot i % window,
// which is free once item i - window has been taken.
struct Slot {
  Status status;
  std::exception_ptr thrown;
  bool ready = false;
};

struct Pool {
  const OrderedChecks* checks = nullptr;
  std::mutex mutex;
  std::condition_variable work;  // a slot is free, or stop
  std::condition_variable done;  // the item next to be taken is ready
  std::vector<Slot> slots;
  size_t next = 0;   // the next item to hand out
  size_t taken = 0;  // items taken so far
  bool stop = false;

  // The next item to check, when one may be handed out; false when told to
  // stop or when every item has been handed out.
  bool take_item(size_t* index) {
    std::unique_lock<std::mutex> lock(mutex);
    work.wait(lock, [this] {
      return stop || next == checks->count || next < taken + slots.size();
    });
    if (stop || next == checks->count) return false;
    *index = next++;
    return true;
  }

  void put(size_t index, Status status, std::exception_ptr thrown) {
    Slot& slot = slots[index % slots.size()];
    bool awaited = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      slot.status = std::move(status);
      slot.thrown = thrown;
      slot.ready = true;
      awaited = index == taken;
    }
    if (awaited) done.notify_one();
  }
};

void run_worker(Pool* pool) {
  CheckItem check;
  std::exception_ptr failed_to_make;
  try {
    check = pool->checks->make_checker();
  } catch (...) {
    failed_to_make = std::current_exception();
  }
  size_t index = 0;
  while (pool->take_item(&index)) {
    if (failed_to_make) {
      pool->put(index, Status(), failed_to_make);
      continue;
    }
    try {
      pool->put(index, check(index), nullptr);
    } catch (...) {
      pool->put(index, Status(), std::current_exception());
    }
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
  for (size_t i = 0; i < pool->checks->count; ++i) {
    Slot& slot = pool->slots[i % pool->slots.size()];
    Status status;
    std::exception_ptr thrown;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->done.wait(lock, [&slot] { return slot.ready; });
      status = std::move(slot.status);
      thrown = slot.thrown;
      slot = Slot();
    }
    if (thrown) std::rethrow_exception(thrown);
    if (!status.ok()) return status;
    pool->checks->on_ok(i);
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
