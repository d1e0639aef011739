#include "core/engine/active_turns.h"

#include <utility>

#include "base/keyed_registry.h"

namespace zorvik::engine {

namespace {

KeyedRegistry<ActiveTurnEntry>& registry() {
  static auto* turns = new KeyedRegistry<ActiveTurnEntry>;  // outlives every thread that may still end a turn
  return *turns;
}

}  // namespace

bool check_duplicate_turn(std::string turn_id, ActiveTurnEntry entry) {
  entry.sealed = false;
  // A refused entry is dropped outside the registry's lock, and its sender closes the signal.
  return registry().insert(std::move(turn_id), std::move(entry));
}

CancelOutcome cancel_active_turn(std::string_view turn_id) {
  CancelOutcome out;
  // The sender is fired under the lock, so that a seal cannot come between the check and the
  // stop; it is released after the lock.
  std::optional<StopSender> sender;
  registry().update(turn_id, [&](ActiveTurnEntry& entry) {
    if (entry.sealed) return;
    // Only the cancellation that takes the sender counts: a second stop of the same turn is
    // reported as matching no active turn.
    sender = std::exchange(entry.stop_sender, std::nullopt);
    if (sender) {
      out.cancelled = true;
      out.runtime_child_pid = entry.runtime_child_pid;
      sender->fire();
    }
  });
  out.active_turns = registry().size();
  return out;
}

void remove_active_turn(std::string_view turn_id) { (void)registry().take(turn_id); }

Result<bool> seal_active_turn(std::string_view turn_id, StopSignal& stop) {
  std::optional<StopSender> sender;
  auto sealed = registry().update(turn_id, [&](ActiveTurnEntry& entry) {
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
