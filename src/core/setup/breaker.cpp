/*
 * Keeps one process-wide breaker behind a mutex and reports its state as a value that can be
 * turned into JSON. No timer runs: old events and an old trip disappear only when a snapshot is
 * taken, so each report first brings the record up to date. A reset empties the record and then
 * reports through the same path.
 */
#include "core/setup/breaker.h"

#include <mutex>
#include <vector>

#include "core/foundation/service_config.h"

namespace zorvik::setup {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(300);

struct Trip {
  std::uint64_t count = 0;
  Clock::time_point tripped_at;
};

// The mutex guards events and tripped. The threshold is set before breaker() first hands the
// object out and does not change afterwards, so it is read without the lock.
struct Breaker {
  std::mutex mutex;
  std::vector<Clock::time_point> events;
  std::optional<Trip> tripped;
  std::uint32_t threshold = 3;
};

// Made at first use; the threshold variable is read once, under the once-guard of the static.
Breaker& breaker() {
  static Breaker* made = [] {
    auto* b = new Breaker;  // lives as long as the process
    b->events.reserve(8);
    b->threshold = read_breaker_threshold(foundation::runtime_corrupt_breaker_setting());
    return b;
  }();
  return *made;
}

std::uint64_t whole_ms(Clock::duration d) {
  return d <= Clock::duration::zero()
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The caller must hold the mutex. An event exactly 300 s old still counts, but a trip of that age
// is dropped. A trip 100 s old reports 100000 ms ago and 200000 ms to go.
RuntimeCorruptBreakerState snapshot_locked(Breaker& b, Clock::time_point now) {
  std::erase_if(b.events, [&](Clock::time_point at) { return now - at > kWindow; });
  if (b.tripped && now - b.tripped->tripped_at >= kWindow) b.tripped.reset();
  RuntimeCorruptBreakerState state;
  if (b.tripped) {
    state.tripped = true;
    state.recent_events = b.tripped->count;
    state.tripped_ms_ago = whole_ms(now - b.tripped->tripped_at);
    state.will_auto_reset_in_ms = whole_ms(b.tripped->tripped_at + kWindow - now);
  } else {
    state.recent_events = b.events.size();
  }
  return state;
}

}  // namespace

std::uint32_t read_breaker_threshold(std::optional<std::string_view> value) {
  if (!value) return 3;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20) return 3;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 3;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that a 20-digit number too large for 64 bits gives 3 instead
    // of wrapping into the accepted range.
    if (number > (UINT64_MAX - d) / 10) return 3;
    number = number * 10 + d;
  }
  return number >= 1 && number <= 100 ? static_cast<std::uint32_t>(number) : 3;
}

std::uint32_t corrupt_breaker_threshold() { return breaker().threshold; }

OrderedJson write_breaker_state(const RuntimeCorruptBreakerState& state) {
  OrderedJson out = OrderedJson::object();
  out["state"] = state.tripped ? "tripped" : "closed";
  out["recentEvents"] = state.recent_events;
  out["trippedMsAgo"] = state.tripped_ms_ago ? OrderedJson(*state.tripped_ms_ago) : OrderedJson(nullptr);
  out["willAutoResetInMs"] =
      state.will_auto_reset_in_ms ? OrderedJson(*state.will_auto_reset_in_ms) : OrderedJson(nullptr);
  return out;
}

RuntimeCorruptBreakerState breaker_snapshot() {
  const auto now = Clock::now();
  Breaker& b = breaker();
  std::lock_guard lock(b.mutex);
  return snapshot_locked(b, now);
}

RuntimeCorruptBreakerState breaker_reset() {
  Breaker& b = breaker();
  {
    // The inner block releases the lock before breaker_snapshot takes it again; std::mutex is not
    // recursive, so holding it would deadlock.
    std::lock_guard lock(b.mutex);
    b.events.clear();
    b.tripped.reset();
  }
  return breaker_snapshot();
}

}  // namespace zorvik::setup
