// The engine's shared turn vocabulary: the turn status, the turn error, the error returned to the caller and
// the one-shot stop signal. Admission, the loop, the turn end and the evidence records all use these.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvik::engine {

enum class TurnStatus : std::uint8_t {
  completed = 0,
  failed = 1,
  cancelled = 2,
  timeout = 3,
  planning_invalid = 4,
  budget_exhausted = 5,
};

// "completed", "failed", "cancelled", "timeout", "planning_invalid", "budget_exhausted".
std::string_view turn_status_name(TurnStatus status);
std::optional<TurnStatus> turn_status_from_name(std::string_view name);

// How a turn fails inside the engine: the error (a snake_case code and an English sentence) and,
// beside it, the status the turn ends with.
struct TurnFailure {
  Error error;
  TurnStatus status = TurnStatus::failed;
  bool operator==(const TurnFailure&) const = default;
};

TurnFailure turn_failure(std::string_view code, std::string_view message, TurnStatus status);

// A model limit of this value means no limit.
inline constexpr std::uint16_t kNoModelLimit = 65535;

// The limits a turn runs under; the defaults are those the agent front passes.
struct TurnLimits {
  // Bounds the acquisition of the native authority, and is the idle limit of every model call.
  std::chrono::nanoseconds authority_time_limit = std::chrono::seconds(600);
  // The larger of this and the first duration bounds each non-answer model call as a whole.
  std::chrono::nanoseconds second_call_duration = std::chrono::seconds(3600);
  // The first wait before a model call is retried after a network failure.
  std::chrono::nanoseconds network_backoff = std::chrono::seconds(1);
  std::optional<std::chrono::nanoseconds> compute_deadline;
  std::uint16_t max_successful_model_phases = kNoModelLimit;
  std::uint16_t max_model_calls = kNoModelLimit;
};

// The error the engine returns to its caller (a code, a sentence and optional details) without
// details; a turn error's status is dropped.
Error turn_refusal_new(std::string_view code, std::string_view message);

// A failed-status error.
TurnFailure turn_failure_new(std::string_view code, std::string_view message);
// What every stop check ends the turn with: {"cancelled", "Stopped by user.", cancelled}.
TurnFailure cancelled_turn_failure();

// The answers of one poll of the stop signal.
enum class StopPoll : std::uint8_t {
  nothing_yet = 0,  // the receiver is kept
  closed = 1,       // no receiver, or the sender went away without a stop
  stop_requested = 2,
};

namespace detail {
struct StopState;
}

// The sending side of a turn's one-shot stop signal; the active-turn registry holds it.
// Dropping it without firing closes the signal.
class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();
  // Requests the stop; a second call, or a call on an empty sender, does nothing.
  void fire();

 private:
  friend struct StopChannel;
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  void release(bool stop);
  std::shared_ptr<detail::StopState> state_;
};

// The turn's receiving side; may be absent. It may be polled from any thread.
class StopSignal {
 public:
  StopSignal() = default;
  // Reads the signal. After closed or stop_requested the receiver is released and every later
  // poll answers closed: each observation is final.
  StopPoll poll();
  // A token that is requested when the stop is fired, for waits that must end on it. A closed
  // signal never requests it; an absent or already-released receiver gives a token that never stops.
  std::stop_token stop_token() const;

 private:
  friend struct StopChannel;
  explicit StopSignal(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

struct StopChannel {
  StopSender sender;
  StopSignal signal;
  static StopChannel make();
};

}  // namespace zorvik::engine
