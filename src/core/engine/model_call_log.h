// A turn's model-call log (`ModelCallLog`): one trace per model call, the call and phase
// counters the turn's limits are checked against, and the trace checks of an answer. Used by
// the typed phase request, the turn loop and the turn end.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/evidence_records.h"
#include "core/engine/turn_types.h"
#include "core/model/model_client.h"

namespace zorvik::engine {

// A model result as the phase request hands it to the loop: the client's result, plus what the
// host knows of the call. host_cut_off is absent when the model finished by itself, false when
// the host cut the call off at its deadline and true when it cut it off after a stall.
struct ModelResponse : model::ModelResult {
  std::uint64_t written_chars = 0;  // characters (scalar values) of text
  std::uint64_t elapsed_secs = 0;   // set only for a call the host cut off
  std::optional<bool> host_cut_off;
  bool operator==(const ModelResponse&) const = default;
};

struct ModelCallLog {
  std::vector<ModelCallTrace> traces;  // oldest first
  // The turn id whose progress record streaming activity is reported into, when present.
  std::optional<std::string> progress_key;
  std::uint32_t model_calls = 0;        // calls started; retries of one request are not counted
  std::uint16_t successful_phases = 0;  // outputs the loop accepted and counted
  std::uint32_t tool_calls_executed = 0;
};

// The trace names of the roles: "mirel", "dovan", "brenn", "quorin"; "auxiliary" for the other role.
std::string_view trace_role_name(model::ModelRole role);

// {"budget_exhausted", "The AgentSession model-phase budget was exhausted.", budget_exhausted}.
TurnFailure model_call_budget_exhausted();

// The only budget check of a model call. The answer purposes ("respond", "respond_repair") may
// use the full limits; every other purpose one less, so the answer always keeps the last call
// and the last phase (kNoModelLimit is never reduced). On success the call is counted and an
// opened trace appended; its index is returned. A refusal changes nothing.
std::expected<std::size_t, TurnFailure> begin_model_call(ModelCallLog& log, std::string_view purpose,
                                                         model::ModelRole role, std::uint16_t max_successful_phases,
                                                         std::uint16_t max_model_calls);

// Writes the loop's label into the latest trace; when `counts`, counts a successful phase, or
// fails with budget_exhausted (label kept, counter unchanged) when the phase limit is reached.
std::expected<void, TurnFailure> label_model_call_outcome(ModelCallLog& log, std::string_view label, bool counts,
                                                          std::uint16_t max_successful_phases);

// Closes the trace with the response and checks its provenance, then its role:
// "trace_missing", "model_provenance_missing" or "model_role_mismatch".
std::expected<void, TurnFailure> check_model_trace(ModelCallLog& log, std::size_t index, model::ModelRole role,
                                                   const ModelResponse& response);

// Closes the trace with the outcome word ("cancelled", "timeout", "model_error"); an index
// outside the log changes nothing.
void mark_model_call_failed(ModelCallLog& log, std::size_t index, std::string_view outcome);

// The live state of one call; with a turn id, streaming activity goes to that turn's progress.
std::shared_ptr<model::ModelCallShared> new_model_call_shared_with_progress(std::string turn_id);

// At 517 records or more, keeps the first 4 and the newest 512; shorter lists stay as they are.
void trim_model_call_traces(std::vector<ModelCallTrace>& traces);

}  // namespace zorvik::engine
