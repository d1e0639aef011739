#include "core/engine/active_turns.h"

#include <map>
#include <mutex>
#include <utility>

namespace zorvik::engine {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ActiveTurnEntry, std::less<>> turns;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives every thread that may still end a turn
  return *r;
}

}  // namespace

bool check_duplicate_turn(std::string turn_id, ActiveTurnEntry entry) {
  entry.sealed = false;
  {
    std::lock_guard lock(registry().mutex);
    if (!registry().turns.contains(turn_id)) {
      registry().turns.emplace(std::move(turn_id), std::move(entry));
      return true;
    }
  }
  // `entry` goes out of scope here, outside the lock, and its sender closes the signal.
  return false;
}

CancelOutcome cancel_active_turn(std::string_view turn_id) {
  CancelOutcome out;
  std::optional<StopSender> sender;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().turns.find(turn_id);
    if (it != registry().turns.end() && !it->second.sealed) {
      // Only the cancellation that takes the sender counts: a second stop of the same turn is
      // reported as matching no active turn.
      sender = std::exchange(it->second.stop_sender, std::nullopt);
      if (sender) {
        out.cancelled = true;
        out.runtime_child_pid = it->second.runtime_child_pid;
        sender->fire();
      }
    }
    out.active_turns = registry().turns.size();
  }
  return out;
}

void remove_active_turn(std::string_view turn_id) {
  ActiveTurnEntry removed;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().turns.find(turn_id);
    if (it == registry().turns.end()) return;
    removed = std::move(it->second);
    registry().turns.erase(it);
  }
}

std::expected<bool, std::string> seal_active_turn(std::string_view turn_id, StopSignal& stop) {
  std::optional<StopSender> sender;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().turns.find(turn_id);
    if (it == registry().turns.end()) return std::unexpected(std::string(kActiveTurnMissing));
    if (it->second.sealed) return std::unexpected(std::string(kActiveTurnSealed));
    it->second.sealed = true;
    sender = std::exchange(it->second.stop_sender, std::nullopt);
  }
  // Released unfired, outside the lock: from here on the signal can only report closed.
  sender.reset();
  return stop.poll() == StopPoll::stop_requested;
}

}  // namespace zorvik::engine
