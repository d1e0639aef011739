// The live progress of running turns: one process-wide registry of `TurnProgress` records
// keyed by turn id, the updates the loop makes, the copy readers take and its JSON form; and
// the preview helper `bound_chars`; a step's argument preview masks the call's secret arguments.
// Used by the loop, the turn end, the agent front's progress command and the broker's previews.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/engine/phase_outputs.h"

namespace zorvik::engine {

inline constexpr std::size_t kMaxProgressSteps = 200;
inline constexpr std::size_t kMaxProgressNotes = 80;

struct TurnProgressStep {
  std::uint32_t sequence = 0;
  std::uint32_t iteration = 0;
  std::string tool;
  std::optional<std::string> args_preview;
  std::optional<std::string> why;
  std::string status{"running"};
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::string> output_preview;
  std::optional<std::string> error;
  std::optional<std::string> proposal_id;
  bool operator==(const TurnProgressStep&) const = default;
};

struct TurnProgressNote {
  std::uint32_t iteration = 0;
  std::string kind;  // "plan" or "reflection"
  std::string text;
  bool operator==(const TurnProgressNote&) const = default;
};

struct TurnProgress {
  std::string turn_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::uint32_t iteration = 0;
  std::uint32_t tool_calls_attempted = 0;
  std::uint32_t tool_calls_executed = 0;
  std::uint32_t checkpoints = 0;
  std::string phase{"planning"};
  std::optional<std::string> last_tool;
  std::optional<std::string> last_status;
  std::optional<std::string> model_state;
  std::uint32_t model_written_chars = 0;
  std::vector<TurnProgressStep> steps;
  std::uint32_t steps_omitted = 0;
  std::vector<TurnProgressNote> notes;
};

// The first n characters and "…" when the text has more than n characters; else the text.
std::string bound_chars(std::string_view text, std::size_t n);

// Every update below locks the registry, changes the turn's record and stamps updatedAtMs;
// an id without a record is ignored. None can fail.
void register_turn_progress(std::string_view turn_id);
void progress_begin_iteration(std::string_view turn_id, std::uint32_t iteration);
// "executing", "checkpointing", "reflecting" or "answering".
void progress_set_phase(std::string_view turn_id, std::string_view phase);
void progress_tool_started(std::string_view turn_id, std::uint32_t attempted, std::string_view tool);
void progress_add_step(std::string_view turn_id, std::uint32_t sequence, std::uint32_t iteration, std::string_view tool,
                       const Json& args, std::optional<std::string_view> why);
void progress_finish_step(std::string_view turn_id, std::uint32_t sequence, std::string_view status,
                          std::optional<std::string> output_preview, std::optional<std::string_view> error,
                          std::optional<std::string> proposal_id);
void progress_awaiting_approval(std::string_view turn_id);
void progress_tool_completed(std::string_view turn_id, std::uint32_t executed);
void progress_set_last_status(std::string_view turn_id, std::string_view status);
void progress_set_checkpoints(std::string_view turn_id, std::uint32_t checkpoints);
void progress_add_note(std::string_view turn_id, std::uint32_t iteration, std::string_view kind, std::string_view text);
void progress_model_activity(std::string_view turn_id, std::string_view activity, std::uint64_t written_chars);
void progress_model_idle(std::string_view turn_id);
void remove_turn_progress(std::string_view turn_id);
// A deep copy of the record, or none; the caller formats it outside the lock.
std::optional<TurnProgress> session_progress_snapshot(std::string_view turn_id);

// The progress command's answer: the record in declared key order, absent optionals as null.
OrderedJson turn_progress_json(const TurnProgress& progress);
// The turn result's steps and notes: members in name order.
Json progress_step_result_json(const TurnProgressStep& step);
Json progress_note_result_json(const TurnProgressNote& note);

// The plan note: "Planned 2 steps: files.read, git.status".
std::string plan_note_text(const std::vector<std::string>& tool_names);
// The reflection note: "Continuing: <reason>" or "Continuing with another step." for replan,
// "Stopping: <reason>" or "Stopping." for stop, "Ready to answer: <reason>" or "Ready to answer."
// for respond. A reason that is blank counts as none.
std::string reflection_note_text(const ReflectorOutput& reflection);

}  // namespace zorvik::engine
