// The registry of active turns: one entry per running turn, keyed by turn id, holding the sending
// side of the turn's stop signal until the turn is stopped or sealed. The agent front inserts,
// cancels and removes entries; the turn end seals its own entry before it commits.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::string_view kActiveTurnMissing = "active turn is missing at commit";
inline constexpr std::string_view kActiveTurnSealed = "active turn is already sealed";

struct ActiveTurnEntry {
  std::optional<StopSender> stop_sender;  // absent once taken
  std::optional<int> runtime_child_pid;   // only the cancel command uses it
  bool sealed = false;
};

// Inserts the entry unsealed and answers true; when the id is already registered the registry
// is left unchanged, the given entry's stop sender is released, and the answer is false.
bool check_duplicate_turn(std::string turn_id, ActiveTurnEntry entry);

struct CancelOutcome {
  bool cancelled = false;
  std::optional<int> runtime_child_pid;  // for the caller to stop, when it fired the stop
  std::size_t active_turns = 0;
};

// Fires the stop of an unsealed entry (taking its sender out); a missing or sealed entry is left alone.
CancelOutcome cancel_active_turn(std::string_view turn_id);

// Removes the entry, releasing its stop sender; an absent entry is no error.
void remove_active_turn(std::string_view turn_id);

// Marks the entry sealed and releases its stop sender without firing it, then polls the turn's
// stop signal once: true when a stop had been requested before the seal. A failed seal leaves
// the entry as it was ("active_turn_commit_failed", saying whether it was missing or sealed).
Result<bool> seal_active_turn(std::string_view turn_id, StopSignal& stop);

}  // namespace zorvik::engine
