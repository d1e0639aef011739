// The registry of active turns, with its one owner: one entry per running turn, keyed by turn id,
// holding the sending side of the turn's stop signal until the turn is stopped or sealed. A turn
// enters it once and holds its `Registration` for as long as it runs; leaving it removes the
// entry however the turn ends. The stop command cancels by id, and the turn end seals its own
// entry before it commits. Nobody else reaches an entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/keyed_registry.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::string_view kActiveTurnMissing = "active turn is missing at commit";
inline constexpr std::string_view kActiveTurnSealed = "active turn is already sealed";

struct CancelOutcome {
  bool cancelled = false;
  std::size_t active_turns = 0;
};

class ActiveTurns {
 public:
  // A turn's place in the registry: its end removes the entry and releases the stop sender.
  class Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class ActiveTurns;
    Registration(ActiveTurns& owner, std::string turn_id) : owner_(&owner), turn_id_(std::move(turn_id)) {}
    ActiveTurns* owner_;  // none once moved from
    std::string turn_id_;
  };

  // Enters the turn unsealed with the sending side of its stop. None when the id is already
  // registered: the registry is left unchanged and the given sender is released.
  std::optional<Registration> enter(std::string turn_id, StopSender stop_sender);

  // Fires the stop of an unsealed entry (taking its sender out); a missing or sealed entry is
  // left alone. Only the cancellation that takes the sender counts.
  CancelOutcome cancel(std::string_view turn_id);

  // Marks the entry sealed and releases its stop sender without firing it, then polls the turn's
  // stop signal once: true when a stop had been requested before the seal. A failed seal leaves
  // the entry as it was ("active_turn_commit_failed", saying whether it was missing or sealed).
  Result<bool> seal(std::string_view turn_id, StopSignal& stop);

 private:
  struct Entry {
    std::optional<StopSender> stop_sender;  // absent once taken
    bool sealed = false;
  };
  KeyedRegistry<Entry> entries_;
};

// The process's active turns.
ActiveTurns& active_turns();

}  // namespace zorvik::engine
