// The turn loop: plan, execute, checkpoint and reflect until the reflector says respond or stop
// or the work ends early, then the answer. Every model call is one typed phase request; every tool
// call goes through the broker services the turn entry hands in. Used by the turn entry.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/broker.h"
#include "core/broker/records.h"
#include "core/engine/checkpoint.h"
#include "core/engine/model_call_log.h"
#include "core/engine/phase_request.h"
#include "core/engine/plan_validation.h"
#include "core/engine/tool_outcomes.h"
#include "core/engine/turn_authority.h"
#include "core/engine/turn_end.h"
#include "core/engine/turn_prompt.h"
#include "core/engine/turn_types.h"
#include "core/model/model_client.h"

namespace zorvik::engine {

inline constexpr std::size_t kMaxPhaseOutputBytes = 262'144;
inline constexpr std::size_t kMaxKeptReceipts = 512;
inline constexpr std::size_t kMaxCapturedImages = 2;
inline constexpr std::uint8_t kPlanRetries = 2;
inline constexpr std::chrono::seconds kMaterialDecisionWait{7200};
inline constexpr std::string_view kDefaultStopReason =
    "The reflector determined that continuing was unsafe or impossible.";
inline constexpr std::string_view kPhaseContractHeader = "\n\n[Host-enforced AgentSession phase contract]\n";

// One phase's model request: the context text, the contract header and the instructions as the
// system text, then the personal memory digest when there is one (read again at every call); the user part; the label,
// the visible budget, the role, the context digest and the reasoning effort the label and the role call for.
model::ModelRequest build_phase_request(std::string_view context_text, std::string_view instructions,
                                        std::string user_part, model::ModelRole role, std::uint32_t visible_budget,
                                        std::string_view label);

// SHA-256 over the planned calls: tool, U+001F and the compact arguments, the calls joined by U+001E.
std::string plan_fingerprint(const std::vector<PlannerToolCall>& calls);

// One planned call as the loop hands it to the broker: the turn's call context and the call.
struct DispatchedCall {
  const broker::CallContext& context;
  std::uint32_t sequence = 0;
  std::string_view tool;
  const Json& args;
};

// The outcome of a held call once the owner (or the standing auto-approval) decided; left to the
// owner when the tool has no standing auto-approval (any more) and the call stays held.
struct HeldCallOutcome {
  enum class Kind : std::uint8_t { executed, denied, failed, left_to_owner } kind = Kind::failed;
  broker::CallResult success;  // executed
  Error error;                 // failed
};

struct HeldCallWait {
  std::optional<HeldCallOutcome> outcome;
  bool timed_out = false;  // without an outcome: the deadline passed rather than the stop
};

// What the loop calls outside the engine. The agent front fills it with the broker's entry and
// the approval decisions.
struct TurnLoopServices {
  // The call's result, or the held call of a material tool.
  std::function<Result<broker::CallOutcome>(const DispatchedCall&)> execute_tool;
  // Runs the held call under the standing auto-approval of its tool, or leaves it to the owner.
  std::function<HeldCallOutcome(std::string_view proposal_id)> auto_decide;
  // The owner's decision; with none, the call was withdrawn at the deadline or the stop.
  std::function<HeldCallWait(std::string_view proposal_id, platform::Clock::time_point deadline, std::stop_token stop)>
      await_decision;
  std::function<std::expected<void, TurnFailure>(TurnAuthority&, std::string_view reason, std::uint32_t calls)> renew;
  std::function<std::uint64_t()> now_ms;                    // the wall clock
  std::function<platform::Clock::time_point()> steady_now;  // the clock of the approval wait
};

struct TurnLoopInputs {
  std::string turn_id;
  std::string session_id;
  const TurnPrompt& prompt;
  const std::string& context_text;
  TurnLimits limits;
  std::optional<PhaseClock::TimePoint> ceiling;
  TurnAuthority& authority;
  model::ModelRole role = model::ModelRole::Brenn;
  const model::ModelClient& client;
  const ManifestTools* manifest = nullptr;
  StopSignal& stop;
  ModelCallLog& log;
  const TurnLoopServices& services;
  std::optional<std::string> owner_message;  // the current owner message the broker checks targets against
  std::optional<std::string> chat_id;        // the saved chat the request was asked in
  PhaseClock& clock = steady_phase_clock();
};

// The loop's working state.
struct TurnLoopState {
  std::string user_text;
  std::uint32_t iteration = 0;
  std::uint32_t calls_dispatched = 0;
  std::uint32_t calls_at_renewal = 0;
  std::uint32_t use_offset = 0;
  std::uint8_t plan_retries = 0;
  std::optional<std::string> last_plan_fingerprint;
  std::uint8_t identical_plans = 0;
  std::uint8_t no_progress_plans = 0;
  std::uint32_t completed_at_plan_start = 0;
  std::vector<Json> trace;
  std::size_t trace_len_at_plan_start = 0;
  std::vector<Json> receipts;
  std::vector<model::ModelInputImage> captured_images;
  RefusalCounts refusal_counts;
  CheckpointState checkpoint;
  TraceSummary summary;
  std::optional<std::string> previous_validation_error;
  bool stop_requested = false;
  std::string stop_reason{kDefaultStopReason};
  std::optional<std::string> early_end_reason;
  std::optional<TurnFailure> early_end_error;
};

std::expected<TurnLoopResult, TurnFailure> run_turn_loop(TurnLoopInputs& inputs);

// The terminal status of the per-call entries and the summary's held statuses:
// "awaiting_step_up", else "needs_setup", else "completed".
std::string terminal_status(const std::vector<Json>& call_entries, const TraceSummary& summary);

}  // namespace zorvik::engine
