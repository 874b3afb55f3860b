// Doing many items on a pool of threads and taking them in the items'
// order on the calling thread, as if they had been done one after another:
// the blocks of one compressed stream, the entries of one archive checked.
//
// Item i of [0, count) is done on one of the pool's threads by that
// thread's own worker, made once per thread (so that what it holds, such as
// a compressor or buffers, is reused from item to item).  Items are handed
// out in runs of consecutive items that together cost about `batch_cost` (a
// large item goes alone, small ones by the hundred), so that the threads
// meet seldom.  Run r uses the caller's storage number r % slots (see
// slot_count): the worker leaves there what the taker needs, and the slot is
// the worker's until the item is taken.  On the calling thread the items are
// taken in order, each as soon as it and every item before it are done.
// The first item that failed, in that order, ends the run (items after it
// that were already done are never taken), as does a taker that says stop.
// No more than the window's runs are done but not yet taken, so memory is
// bounded by the pool, not by the count.  An exception thrown by a worker or
// its maker (std::bad_alloc) is thrown again on the calling thread in its
// item's turn.
//
// No more threads are started than there are runs, and a thread that
// cannot be started leaves the work to those that could (to the calling
// thread when none could).
#ifndef COMMON_ORDERED_POOL_H_
#define COMMON_ORDERED_POOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pool {

// Does item `index` with storage `slot`; false when it failed (the worker
// keeps why in its slot).
using DoItem = std::function<bool(size_t index, size_t slot)>;
// Called once on each thread of the pool, on that thread.
using MakeWorker = std::function<DoItem()>;
// Takes item `index`, which passed, on the calling thread; false stops.
using TakeItem = std::function<bool(size_t index, size_t slot)>;

struct Ordered {
  size_t count = 0;
  unsigned threads = 1;  // at most; 1: every item on the calling thread
  size_t window = 0;  // runs in flight; 0: four per thread
  MakeWorker make_worker;
  TakeItem take;
  // What doing item i costs (say, its bytes); null: every item costs 1.
  std::function<uint64_t(size_t index)> cost;
  uint64_t batch_cost = 1;  // a run ends once its items cost this much
  size_t batch_items = 1024;  // or once it holds this many
};

struct Outcome {
  enum class End { kDone, kFailed, kStopped };
  End end = End::kDone;  // kDone: every item taken
  size_t index = 0;  // kFailed: the item that failed; kStopped: the one taken last
  size_t slot = 0;  // its storage
};

// The threads a run of `o` starts (none: 1, the calling thread does all).
unsigned thread_count(const Ordered& o);
// The storage slots a run of `o` uses: numbered from 0, below this.
size_t slot_count(const Ordered& o);

Outcome run_ordered(const Ordered& o);

}  // namespace pool

#endif  // COMMON_ORDERED_POOL_H_
