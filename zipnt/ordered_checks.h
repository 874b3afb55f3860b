// Checking many items on a pool of threads and taking the outcomes in the
// items' order, as if they had been checked one after another: the ordered
// pool of common/ordered_pool.h with a Status for each item.
//
// Item i of [0, count) is checked on one of the pool's threads by that
// thread's own checker, made once per thread.  On the calling thread the
// outcomes are taken in order: `on_ok` for each item that passed, and the
// first failure in that order ends the run.  No more threads are started
// than there are runs of `batch_cost`.  An exception thrown by a checker or
// its maker (std::bad_alloc) is thrown again on the calling thread in its
// item's turn.
#ifndef ZIPNT_ORDERED_CHECKS_H_
#define ZIPNT_ORDERED_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "status.h"

namespace zipnt {

using CheckItem = std::function<Status(size_t index)>;
// Called once on each thread of the pool, on that thread.
using MakeChecker = std::function<CheckItem()>;

struct OrderedChecks {
  size_t count = 0;
  unsigned threads = 1;  // 1: every item on the calling thread, no pool
  size_t window = 0;     // runs in flight; 0: four per thread
  MakeChecker make_checker;
  std::function<void(size_t index)> on_ok;
  // What checking item i costs (say, its bytes); null: every item costs 1.
  std::function<uint64_t(size_t index)> cost;
  uint64_t batch_cost = 1;  // a run ends once its items cost this much
  size_t batch_items = 1024;  // or once it holds this many
};

// Returns the first failure in item order, or success when every item passed.
// A thread that cannot be started leaves the work to those that could (to
// the calling thread when none could).
Status run_ordered_checks(const OrderedChecks& checks);

}  // namespace zipnt

#endif  // ZIPNT_ORDERED_CHECKS_H_
