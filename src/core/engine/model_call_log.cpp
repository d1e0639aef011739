/*
 * Keeps the books around each model call: a call is admitted against two limits, its trace is
 * filled in when it ends, and the loop's verdict is written on it afterwards. begin_model_call
 * appends a trace and hands out its index, which check_model_trace or mark_model_call_failed later
 * uses to close that same trace. label_model_call_outcome takes no index and writes to the newest
 * trace, so it has to run before another call is begun. Indexes are positions in the vector, so a
 * trim while a call is open can make its index point at another record.
 */
#include "core/engine/model_call_log.h"

#include <fmt/format.h>

#include <limits>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/engine/turn_progress.h"

namespace zorvik::engine {

namespace {

constexpr std::size_t kTraceKeepLeading = 4;
constexpr std::size_t kTraceKeepNewest = 512;

bool is_answer_purpose(std::string_view purpose) { return purpose == "respond" || purpose == "respond_repair"; }

// The limit that applies to a purpose, or none for no limit.
std::optional<std::uint16_t> effective_limit(std::uint16_t limit, bool answer) {
  // Tested before the subtraction, because a reduced marker would no longer be recognised and
  // would act as a real limit.
  if (limit == kNoModelLimit) return std::nullopt;
  // A zero stays zero here: 0 - 1 cast back to 16 bits would be 65535.
  if (answer || limit == 0) return limit;
  return static_cast<std::uint16_t>(limit - 1);
}

TurnFailure trace_missing() { return turn_failure_new("trace_missing", "Model trace is missing."); }

}  // namespace

std::string_view trace_role_name(model::ModelRole role) { return model::role_text_name(role).value_or("auxiliary"); }

TurnFailure model_call_budget_exhausted() {
  return turn_failure("budget_exhausted", "The AgentSession model-phase budget was exhausted.",
                      TurnStatus::budget_exhausted);
}

std::expected<std::size_t, TurnFailure> begin_model_call(ModelCallLog& log, std::string_view purpose,
                                                         model::ModelRole role, std::uint16_t max_successful_phases,
                                                         std::uint16_t max_model_calls) {
  const bool answer = is_answer_purpose(purpose);
  // Both limits are tested before anything is written. With max_model_calls 5 and 4 calls already
  // started, a planning purpose sees the limit 4 and is refused, while "respond" sees 5 and is
  // admitted.
  if (const auto calls = effective_limit(max_model_calls, answer); calls && log.model_calls >= *calls)
    return std::unexpected(model_call_budget_exhausted());
  if (const auto phases = effective_limit(max_successful_phases, answer); phases && log.successful_phases >= *phases)
    return std::unexpected(model_call_budget_exhausted());

  // Saturates instead of wrapping, since a count back at 0 would pass the limit test again.
  if (log.model_calls < std::numeric_limits<std::uint32_t>::max()) ++log.model_calls;
  ModelCallTrace trace;
  // The number is the trace's one-based position at this moment. It can repeat after a trim has
  // shortened the list, so the random UUID is what keeps the ids apart.
  trace.correlation_id = fmt::format("model-call.{}.{}.{}", purpose, log.traces.size() + 1, random_uuid_text());
  trace.phase = std::string(purpose);
  trace.role = std::string(trace_role_name(role));
  trace.started_at_ms = now_unix_ms();
  log.traces.push_back(std::move(trace));
  return log.traces.size() - 1;
}

std::expected<void, TurnFailure> label_model_call_outcome(ModelCallLog& log, std::string_view label, bool counts,
                                                          std::uint16_t max_successful_phases) {
  if (log.traces.empty()) return std::unexpected(trace_missing());
  log.traces.back().validation_status = std::string(label);
  if (!counts) return {};
  // The full limit is compared here, without the call held back for the answer: this function is
  // not told the purpose, and begin_model_call has already applied that reserve.
  if (max_successful_phases != kNoModelLimit && log.successful_phases >= max_successful_phases)
    return std::unexpected(model_call_budget_exhausted());
  if (log.successful_phases < std::numeric_limits<std::uint16_t>::max()) ++log.successful_phases;
  return {};
}

std::expected<void, TurnFailure> check_model_trace(ModelCallLog& log, std::size_t index, model::ModelRole role,
                                                   const ModelResponse& response) {
  if (index >= log.traces.size()) return std::unexpected(trace_missing());
  ModelCallTrace& trace = log.traces[index];
  // The response's facts are stored before either check, so a refused response still leaves its
  // hash, token counts and end time in the trace.
  trace.provider_reported = response.provider_reported;
  trace.provider_model = response.provider_reported ? std::optional(response.provider_model) : std::nullopt;
  trace.output_sha256 = sha256_hex_text(response.text);
  trace.tokens_in = response.input_tokens;
  trace.tokens_out = response.output_tokens;
  trace.reasoning_tokens = response.reasoning_tokens;
  trace.cached_tokens = response.cached_tokens;
  trace.completed_at_ms = now_unix_ms();
  trace.outcome_status = "response_received";
  // Stands until label_model_call_outcome writes the loop's label, unless one of the checks below
  // replaces it first.
  trace.validation_status = "unvalidated";

  // A name of white space only counts as no name. A response that fails both checks is recorded as
  // invalid_provenance, because this one returns first.
  if (!response.provider_reported || unicode::trim_white_space(response.provider_model).empty()) {
    trace.validation_status = "invalid_provenance";
    return std::unexpected(
        turn_failure_new("model_provenance_missing", "The model provider did not report model provenance."));
  }
  if (response.role != role) {
    trace.validation_status = "invalid_role";
    return std::unexpected(
        turn_failure_new("model_role_mismatch", "The model response did not preserve the requested Kelvar role."));
  }
  return {};
}

void mark_model_call_failed(ModelCallLog& log, std::size_t index, std::string_view outcome) {
  if (index >= log.traces.size()) return;
  ModelCallTrace& trace = log.traces[index];
  trace.completed_at_ms = now_unix_ms();
  trace.outcome_status = std::string(outcome);
  trace.validation_status = "not_applicable";
}

std::shared_ptr<model::ModelCallShared> new_model_call_shared_with_progress(std::string turn_id) {
  auto shared = model::new_model_call_shared();
  // The observer owns its copy of the turn id, because it stays in the shared state after this
  // function has returned.
  model::set_model_call_observer(*shared, [turn_id = std::move(turn_id)](std::string_view state, std::uint64_t chars) {
    progress_model_activity(turn_id, state, chars);
  });
  return shared;
}

void trim_model_call_traces(std::vector<ModelCallTrace>& traces) {
  // This test also keeps first before last in the erase below. With 520 traces, positions 4 to 7
  // are erased and 516 remain; at 516 or fewer the two ranges to keep would meet or overlap.
  if (traces.size() <= kTraceKeepLeading + kTraceKeepNewest) return;
  const auto first = traces.begin() + static_cast<std::ptrdiff_t>(kTraceKeepLeading);
  const auto last = traces.end() - static_cast<std::ptrdiff_t>(kTraceKeepNewest);
  traces.erase(first, last);
}

}  // namespace zorvik::engine
