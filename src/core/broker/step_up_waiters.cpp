#include "core/broker/step_up_waiters.h"

#include <map>
#include <mutex>
#include <utility>

namespace zorvik::broker {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, StepUpWaiter, std::less<>> waiters;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives every thread that may still release a waiter
  return *r;
}

}  // namespace

void register_step_up_waiter(std::string proposal_id, StepUpWaiter waiter) {
  std::lock_guard lock(registry().mutex);
  registry().waiters.insert_or_assign(std::move(proposal_id), std::move(waiter));
}

std::optional<StepUpWaiter> find_step_up_waiter(std::string_view proposal_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().waiters.find(proposal_id);
  if (it == registry().waiters.end()) return std::nullopt;
  return it->second;
}

bool remove_step_up_waiter(std::string_view proposal_id) {
  StepUpWaiter released;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().waiters.find(proposal_id);
    if (it == registry().waiters.end()) return false;
    released = std::move(it->second);
    registry().waiters.erase(it);
  }
  // The handle is dropped here, outside the lock.
  return true;
}

}  // namespace zorvik::broker
