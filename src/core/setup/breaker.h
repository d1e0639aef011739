// The runtime-corruption breaker: a process-wide record of corruption events with a closed or
// tripped state, which the front end reads and resets. Nothing records events yet, so it stays
// closed; the record, its threshold and its report are kept for when something does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace zorvik::setup {

// {state, recentEvents, trippedMsAgo, willAutoResetInMs}; the two times are null when closed.
struct RuntimeCorruptBreakerState {
  bool tripped = false;
  std::uint64_t recent_events = 0;
  std::optional<std::uint64_t> tripped_ms_ago;
  std::optional<std::uint64_t> will_auto_reset_in_ms;
};
OrderedJson write_breaker_state(const RuntimeCorruptBreakerState& state);

// Prunes events older than the 300 s window and a trip that old, then reports.
RuntimeCorruptBreakerState breaker_snapshot();
// Empties the record and removes any trip; the threshold is kept.
RuntimeCorruptBreakerState breaker_reset();
// The threshold fixed when the breaker was made (at its first use): QUILLMERE_RUNTIME_CORRUPT_
// BREAKER_THRESHOLD read as in `read_breaker_threshold`.
std::uint32_t corrupt_breaker_threshold();
// A decimal number with one optional leading "+", from 1 to 100; 3 for anything else (unset
// included).
std::uint32_t read_breaker_threshold(std::optional<std::string_view> value);

}  // namespace zorvik::setup
