/*
 * Adapts checkers that return a Status to a pool whose workers answer only true or false: the
 * failed item's Status waits in a vector under its slot until the pool's outcome names that slot.
 */
#include "ordered_checks.h"

#include <vector>

#include "ordered_pool.h"

namespace zipnt {

Status run_ordered_checks(const OrderedChecks& checks) {
  pool::Ordered o;
  // Set before slot_count(o) is asked how many statuses to make room for.
  o.count = checks.count;
  o.threads = checks.threads;
  o.window = checks.window;
  o.cost = checks.cost;
  o.batch_cost = checks.batch_cost;
  o.batch_items = checks.batch_items;
  // A run stops at its first failure, so one status per slot keeps it.
  std::vector<Status> failures(pool::slot_count(o));
  o.make_worker = [&checks, &failures]() -> pool::DoItem {
    CheckItem check = checks.make_checker();
    return [check, &failures](size_t index, size_t slot) {
      Status status = check(index);
      if (status.ok()) return true;
      failures[slot] = std::move(status);
      return false;
    };
  };
  // Taking never refuses an item, so only a failed check yields a Status other than success below.
  o.take = [&checks](size_t index, size_t) {
    checks.on_ok(index);
    return true;
  };
  const pool::Outcome outcome = pool::run_ordered(o);
  if (outcome.end == pool::Outcome::End::kFailed) return failures[outcome.slot];
  return Status::success();
}

}  // namespace zipnt
