/*
 * Keeps one progress record per turn id in a process-wide map behind a mutex, and renders records
 * as JSON and note texts. A record has to be registered first; the progress functions then change
 * it through `update`, which finds it, applies a small change and stamps the time. An update that
 * comes before registration or after removal changes nothing. Readers copy the whole record under
 * the same lock and format the copy later, so formatting does not hold up the loop.
 */
#include "core/engine/turn_progress.h"

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/broker/catalog.h"

namespace zorvik::engine {

namespace {

// The ceiling at which the counters below stop, so that they never wrap back to zero.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The mutex guards both the map and the contents of its records. `std::less<>` lets `find` take a
// `string_view` without building a `std::string` key.
struct Registry {
  std::mutex mutex;
  std::map<std::string, TurnProgress, std::less<>> records;
};

// The local static is built on first use, and the language makes that first construction
// thread-safe, so other static objects need no particular start-up order.
Registry& registry() {
  static Registry r;
  return r;
}

// Applies the change to the turn's record under the lock and stamps it; `now` is read first.
void update(std::string_view turn_id, const std::function<void(TurnProgress&)>& change,
            std::uint64_t now = now_unix_ms()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.records.find(turn_id);
  if (it == r.records.end()) return;
  // The change runs with the mutex held, and `std::mutex` is not recursive: a change must not call
  // back into any function here that locks. Slow work belongs before the call.
  change(it->second);
  it->second.updated_at_ms = now;
}

// The caller names J and the compiler deduces T. An absent value becomes an explicit null, so the
// key is present in the output either way.
template <typename J, typename T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// One step with its members in table order (ordered) or in name order (free-form).
template <typename J>
J step_json(const TurnProgressStep& s) {
  // For the ordered form the order of these assignments is the order of the keys in the output, so
  // moving a line changes the progress answer.
  J step = J::object();
  step["sequence"] = s.sequence;
  step["iteration"] = s.iteration;
  step["tool"] = s.tool;
  step["argsPreview"] = or_null<J>(s.args_preview);
  step["why"] = or_null<J>(s.why);
  step["status"] = s.status;
  step["startedAtMs"] = s.started_at_ms;
  step["finishedAtMs"] = or_null<J>(s.finished_at_ms);
  step["outputPreview"] = or_null<J>(s.output_preview);
  step["error"] = or_null<J>(s.error);
  step["proposalId"] = or_null<J>(s.proposal_id);
  return step;
}

}  // namespace

// Counts Unicode scalars rather than bytes, so a multi-byte character is not split. The ellipsis
// comes on top of n: "abcdef" with n = 4 gives "abcd…", five characters.
std::string bound_chars(std::string_view text, std::size_t n) {
  if (unicode::count_scalars(text) <= n) return std::string(text);
  return std::string(unicode::take_scalars(text, n)) + "…";
}

void register_turn_progress(std::string_view turn_id) {
  const std::uint64_t now = now_unix_ms();
  TurnProgress fresh;
  fresh.turn_id = std::string(turn_id);
  fresh.started_at_ms = now;
  fresh.updated_at_ms = now;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering an id again replaces its record, so steps, notes and counters start afresh.
  r.records.insert_or_assign(std::string(turn_id), std::move(fresh));
}

void progress_begin_iteration(std::string_view turn_id, std::uint32_t iteration) {
  // Iteration and phase change under one lock, so a reader cannot see the new iteration with the
  // old phase.
  update(turn_id, [&](TurnProgress& p) {
    p.iteration = iteration;
    p.phase = "planning";
  });
}

void progress_set_phase(std::string_view turn_id, std::string_view phase) {
  update(turn_id, [&](TurnProgress& p) { p.phase = std::string(phase); });
}

// `attempted` is the caller's running total, not an increment. The step list is left alone;
// `progress_add_step` fills it.
void progress_tool_started(std::string_view turn_id, std::uint32_t attempted, std::string_view tool) {
  update(turn_id, [&](TurnProgress& p) {
    p.phase = "executing";
    p.tool_calls_attempted = attempted;
    p.last_tool = std::string(tool);
    p.last_status = "running";
  });
}

void progress_add_step(std::string_view turn_id, std::uint32_t sequence, std::uint32_t iteration, std::string_view tool,
                       const Json& args, std::optional<std::string_view> why) {
  // The same instant serves as the step's start and, passed on to `update`, as the record's stamp.
  const std::uint64_t started = now_unix_ms();
  // Previews are built before the lock is taken; the lock covers only the list change.
  TurnProgressStep step;
  step.sequence = sequence;
  step.iteration = iteration;
  step.tool = std::string(tool);
  step.started_at_ms = started;
  // Null arguments and an empty object leave the preview absent, which the JSON shows as null.
  if (!args.is_null() && !(args.is_object() && args.empty())) {
    // Masking needs the structured arguments, so it comes before the conversion to text and the
    // cut. The record only ever holds the masked form.
    step.args_preview = bound_chars(json_text(broker::masked_arguments(tool, args)), 400);
  }
  if (why) {
    std::string cut = bound_chars(unicode::trim_white_space(*why), 240);
    // A reason of white space alone trims to nothing and counts as absent.
    if (!cut.empty()) step.why = std::move(cut);
  }
  update(
      turn_id,
      [&](TurnProgress& p) {
        // The list is a sliding window: with 200 steps held, the next one drops the oldest and
        // raises `steps_omitted` from 0 to 1.
        if (p.steps.size() >= kMaxProgressSteps) {
          p.steps.erase(p.steps.begin());
          if (p.steps_omitted < kU32Max) ++p.steps_omitted;
        }
        // Moving the captured step is fine because `update` calls the change at most once.
        p.steps.push_back(std::move(step));
      },
      started);
}

void progress_finish_step(std::string_view turn_id, std::uint32_t sequence, std::string_view status,
                          std::optional<std::string> output_preview, std::optional<std::string_view> error,
                          std::optional<std::string> proposal_id) {
  const std::uint64_t now = now_unix_ms();
  std::optional<std::string> bounded_error;
  if (error) bounded_error = bound_chars(*error, 600);
  update(
      turn_id,
      [&](TurnProgress& p) {
        // The search runs from the newest step back, so if a sequence number occurs twice the
        // later step is changed. A step that already left the window is not found, and then only
        // the record's stamp moves.
        for (auto it = p.steps.rbegin(); it != p.steps.rend(); ++it) {
          if (it->sequence != sequence) continue;
          it->status = std::string(status);
          // Waiting for approval does not end a step: it keeps no finish time, and a later call
          // with the same sequence closes it.
          if (status != "awaiting_approval") it->finished_at_ms = now;
          // Only supplied values overwrite, so a proposal id stored while the call was held
          // survives a final update that passes none. The output preview is stored as handed in,
          // whereas the error was cut to 600 characters above.
          if (output_preview) it->output_preview = std::move(output_preview);
          if (bounded_error) it->error = std::move(bounded_error);
          if (proposal_id) it->proposal_id = std::move(proposal_id);
          break;
        }
      },
      now);
}

void progress_awaiting_approval(std::string_view turn_id) {
  update(turn_id, [](TurnProgress& p) {
    p.phase = "awaiting_approval";
    p.last_status = "awaiting_approval";
  });
}

void progress_tool_completed(std::string_view turn_id, std::uint32_t executed) {
  update(turn_id, [&](TurnProgress& p) {
    p.tool_calls_executed = executed;
    p.last_status = "completed";
  });
}

void progress_set_last_status(std::string_view turn_id, std::string_view status) {
  update(turn_id, [&](TurnProgress& p) { p.last_status = std::string(status); });
}

void progress_set_checkpoints(std::string_view turn_id, std::uint32_t checkpoints) {
  update(turn_id, [&](TurnProgress& p) { p.checkpoints = checkpoints; });
}

void progress_add_note(std::string_view turn_id, std::uint32_t iteration, std::string_view kind,
                       std::string_view text) {
  std::string cut = bound_chars(unicode::trim_white_space(text), 400);
  // A blank note is dropped before the lock is taken, so it does not touch the stamp either.
  if (cut.empty()) return;
  update(turn_id, [&](TurnProgress& p) {
    // The oldest note gives way at the limit; unlike steps, dropped notes are not counted.
    if (p.notes.size() >= kMaxProgressNotes) p.notes.erase(p.notes.begin());
    p.notes.push_back(TurnProgressNote{iteration, std::string(kind), std::move(cut)});
  });
}

void progress_model_activity(std::string_view turn_id, std::string_view activity, std::uint64_t written_chars) {
  update(turn_id, [&](TurnProgress& p) {
    p.model_state = std::string(activity);
    // The clamp comes before the narrowing cast: 4294967296 is stored as 4294967295, where a bare
    // cast would give 0.
    p.model_written_chars = written_chars > kU32Max ? kU32Max : static_cast<std::uint32_t>(written_chars);
  });
}

void progress_model_idle(std::string_view turn_id) {
  update(turn_id, [](TurnProgress& p) {
    p.model_state.reset();
    p.model_written_chars = 0;
  });
}

void remove_turn_progress(std::string_view turn_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // An unknown id is ignored, so removing a turn twice does no harm.
  if (const auto it = r.records.find(turn_id); it != r.records.end()) r.records.erase(it);
}

std::optional<TurnProgress> session_progress_snapshot(std::string_view turn_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.records.find(turn_id);
  if (it == r.records.end()) return std::nullopt;
  // The copy is made before the guard releases the lock, so the caller owns a consistent record
  // that later updates do not reach.
  return it->second;
}

OrderedJson turn_progress_json(const TurnProgress& p) {
  OrderedJson steps = OrderedJson::array();
  for (const auto& s : p.steps) steps.push_back(step_json<OrderedJson>(s));
  OrderedJson notes = OrderedJson::array();
  for (const auto& n : p.notes)
    notes.push_back(OrderedJson{{"iteration", n.iteration}, {"kind", n.kind}, {"text", n.text}});
  OrderedJson out = OrderedJson::object();
  out["turnId"] = p.turn_id;
  out["startedAtMs"] = p.started_at_ms;
  out["updatedAtMs"] = p.updated_at_ms;
  out["iteration"] = p.iteration;
  out["toolCallsAttempted"] = p.tool_calls_attempted;
  out["toolCallsExecuted"] = p.tool_calls_executed;
  out["checkpoints"] = p.checkpoints;
  out["phase"] = p.phase;
  out["lastTool"] = or_null<OrderedJson>(p.last_tool);
  out["lastStatus"] = or_null<OrderedJson>(p.last_status);
  out["modelState"] = or_null<OrderedJson>(p.model_state);
  out["modelWrittenChars"] = p.model_written_chars;
  out["steps"] = std::move(steps);
  out["stepsOmitted"] = p.steps_omitted;
  out["notes"] = std::move(notes);
  return out;
}

Json progress_step_result_json(const TurnProgressStep& step) { return step_json<Json>(step); }

Json progress_note_result_json(const TurnProgressNote& note) {
  return Json{{"iteration", note.iteration}, {"kind", note.kind}, {"text", note.text}};
}

// A single name gives "Planned 1 step: files.read"; an empty list gives "Planned 0 steps: ".
std::string plan_note_text(const std::vector<std::string>& tool_names) {
  std::string out = "Planned " + std::to_string(tool_names.size()) + (tool_names.size() == 1 ? " step: " : " steps: ");
  for (std::size_t i = 0; i < tool_names.size(); ++i) out += (i == 0 ? "" : ", ") + tool_names[i];
  return out;
}

std::string reflection_note_text(const ReflectorOutput& reflection) {
  std::string_view with_reason;
  std::string_view without;
  switch (reflection.decision) {
    case ReflectorDecision::replan:
      with_reason = "Continuing: ";
      without = "Continuing with another step.";
      break;
    case ReflectorDecision::stop:
      with_reason = "Stopping: ";
      without = "Stopping.";
      break;
    case ReflectorDecision::respond:
      with_reason = "Ready to answer: ";
      without = "Ready to answer.";
      break;
  }
  // This is a view into the caller's reflection, copied into the result before the function
  // returns. The length is not limited here; `progress_add_note` does that for stored notes.
  const std::string_view reason =
      reflection.reason ? unicode::trim_white_space(*reflection.reason) : std::string_view();
  if (reason.empty()) return std::string(without);
  return std::string(with_reason) + std::string(reason);
}

}  // namespace zorvik::engine
