// The registry of step-up waits: one entry per material proposal whose owner decision is being
// awaited, keyed by proposal id. The material approval path adds an entry while a proposal
// waits; the turn loop removes it once the wait is over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.h"

namespace zorvik::broker {

// A waiter: what it waits for, and the handle through which the decision is announced. The
// handle is shared with the waiting task.
struct StepUpWaiter {
  std::string text;
  std::shared_ptr<platform::Watch<std::uint64_t>> notify;
};

// Adds the waiter under the proposal id; an entry already there is replaced.
void register_step_up_waiter(std::string proposal_id, StepUpWaiter waiter);
// A copy of the entry (sharing its handle), or none.
std::optional<StepUpWaiter> find_step_up_waiter(std::string_view proposal_id);
// Removes the entry and releases its handle; false when there was none.
bool remove_step_up_waiter(std::string_view proposal_id);

}  // namespace zorvik::broker
