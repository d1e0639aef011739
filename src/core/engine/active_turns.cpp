#include "core/engine/active_turns.h"

#include <utility>

namespace zorvik::engine {

ActiveTurns& active_turns() {
  static auto* turns = new ActiveTurns;  // outlives every thread that may still end a turn
  return *turns;
}

ActiveTurns::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), turn_id_(std::move(other.turn_id_)) {}

ActiveTurns::Registration::~Registration() {
  if (owner_) (void)owner_->entries_.take(turn_id_);
}

std::optional<ActiveTurns::Registration> ActiveTurns::enter(std::string turn_id, StopSender stop_sender) {
  Entry entry;
  entry.stop_sender.emplace(std::move(stop_sender));
  // A refused entry is dropped outside the registry's lock, and its sender closes the signal.
  if (!entries_.insert(turn_id, std::move(entry))) return std::nullopt;
  return Registration(*this, std::move(turn_id));
}

CancelOutcome ActiveTurns::cancel(std::string_view turn_id) {
  CancelOutcome out;
  // The sender is fired under the lock, so that a seal cannot come between the check and the
  // stop; it is released after the lock.
  std::optional<StopSender> sender;
  entries_.update(turn_id, [&](Entry& entry) {
    if (entry.sealed) return;
    // Only the cancellation that takes the sender counts: a second stop of the same turn is
    // reported as matching no active turn.
    sender = std::exchange(entry.stop_sender, std::nullopt);
    if (sender) {
      out.cancelled = true;
      sender->fire();
    }
  });
  out.active_turns = entries_.size();
  return out;
}

Result<bool> ActiveTurns::seal(std::string_view turn_id, StopSignal& stop) {
  std::optional<StopSender> sender;
  auto sealed = entries_.update(turn_id, [&](Entry& entry) {
    if (entry.sealed) return false;
    entry.sealed = true;
    sender = std::exchange(entry.stop_sender, std::nullopt);
    return true;
  });
  if (!sealed) return fail(tool_error_new("active_turn_commit_failed", kActiveTurnMissing));
  if (!*sealed) return fail(tool_error_new("active_turn_commit_failed", kActiveTurnSealed));
  // Released unfired, outside the lock: from here on the signal can only report closed.
  sender.reset();
  return stop.poll() == StopPoll::stop_requested;
}

}  // namespace zorvik::engine
