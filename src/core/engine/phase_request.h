// The typed model phase request: every model call of a turn charged against the budget, traced,
// watched against its deadline, idle limit and the stop signal, retried when the failure allows
// it, and answered with a `ModelResponse` or a `TurnFailure`. Used by the turn loop's phases.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "core/engine/model_call_log.h"
#include "core/engine/turn_types.h"
#include "core/model/model_client.h"
#include "platform/runtime.h"

namespace zorvik::engine {

// The monotonic clock of phase requests and the two waits they make. The process uses the
// steady clock; tests put a virtual clock in its place so that minutes pass in microseconds.
class PhaseClock {
 public:
  using TimePoint = platform::Clock::time_point;
  virtual ~PhaseClock() = default;
  virtual TimePoint now() = 0;
  // Waits for the call's outcome until `wake`: none when `wake` came first or `stop` was
  // requested. A call that has not ended goes on.
  virtual std::optional<model::ModelOutcome> wait_call(model::ModelCall& call, std::stop_token stop,
                                                       TimePoint wake) = 0;
  // Sleeps until `until`; false when `stop` was requested first.
  virtual bool sleep_until(TimePoint until, std::stop_token stop) = 0;
};

PhaseClock& steady_phase_clock();

// How long a network failure's retries wait at most, and the first wait of every other retryable failure.
inline constexpr std::chrono::seconds kNetworkBackoffCap{30};
inline constexpr std::chrono::milliseconds kOtherFirstBackoff{400};
inline constexpr std::uint32_t kNetworkRetryLimit = 7;
inline constexpr std::uint32_t kOtherRetryLimit = 2;

// The deadline of the non-answer phases: now plus the larger of the first two durations,
// capped by the turn's time ceiling; none when the ceiling is at or before now.
std::optional<PhaseClock::TimePoint> phase_request_deadline(const TurnLimits& limits,
                                                            std::optional<PhaseClock::TimePoint> ceiling,
                                                            PhaseClock& clock = steady_phase_clock());

// {"timeout", "A model request did not return in time. ...", timeout}.
TurnFailure model_timeout_failure();

// The codes map_model_error gives the client's upstream, network and parse errors.
inline constexpr std::string_view kModelUpstreamFailure = "model_upstream";
inline constexpr std::string_view kModelNetworkFailure = "model_network";
inline constexpr std::string_view kModelParseFailure = "model_parse";

// The engine's error for a client error: "model_" and the slug of its code, a message by code,
// and the client's retryable flag (whether a later attempt may help; the flag never leaves the
// request). A client "timeout" becomes the timeout error.
TurnFailure map_model_error(const Error& error);

// What the model had streamed when the host cut the call off: a truncated response with zero
// token counts, or the timeout error when no provider model was reported or the text is blank.
std::expected<ModelResponse, TurnFailure> salvage_streamed_response(model::ModelCallShared& shared,
                                                                    model::ModelRole role,
                                                                    PhaseClock::TimePoint attempt_start, bool stalled,
                                                                    PhaseClock& clock = steady_phase_clock());

// One model phase. `purpose` is "plan", "tool_args_repair", "checkpoint", "reflect",
// "reflect_repair", "respond" or "respond_repair"; `role` the role the phase asked for. Once
// the budget check passed, the log holds exactly one new trace for the call, closed; the
// caller then labels it.
std::expected<ModelResponse, TurnFailure> request_model_phase(model::ModelRequest request, const TurnLimits& limits,
                                                              PhaseClock::TimePoint deadline,
                                                              const model::ModelClient& client,
                                                              std::string_view purpose, ModelCallLog& log,
                                                              StopSignal& stop, model::ModelRole role,
                                                              PhaseClock& clock = steady_phase_clock());

}  // namespace zorvik::engine
