/*
 * Carries a job from planning through its steps to an end, a pause or a turn limit. drive_job can
 * first plan a job whose plan was never made, then repeats single iterations; each loads the
 * record afresh, runs at most one pending step, charges the budget and may hand over to
 * reflection. Drivers of the same job in this process exclude each other through a mutex per job
 * id, but the owner can still change the record during a step. A write refused for that reason
 * makes the iteration end on the newer record instead of overwriting it.
 */
#include "core/jobs/driver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/jobs/diagnostics.h"
#include "core/jobs/transcript.h"

namespace zorvik::jobs {

namespace {

// Step errors with these codes pause the job and put the step back to pending; an executor error
// with another code marks the step failed and goes to reflection.
constexpr auto kTransientStepCodes = std::to_array<std::string_view>(
    {"io", "timeout", "network", "cancelled", "cli_missing", "spawn_failed", "runtime_missing", "bootstrap_required"});

constexpr std::size_t kAnswerChars = 4000;
constexpr std::size_t kProgressChars = 160;
constexpr std::size_t kObservationChars = 1200;
constexpr std::uint32_t kEmptyOutputLimit = 3;
// Compared with the job's transcript count, not with its turns: a count of 10 after a step brings
// a reflection, a count of 11 does not by itself.
constexpr std::uint64_t kReflectEveryEvents = 5;
constexpr std::uint32_t kDefaultTurnBound = 25;
constexpr std::uint32_t kMaxTurnBound = 200;

constexpr std::string_view kHaltWaitingReason = "Paused by the global Quillmere emergency stop.";

// Stops at zero, since an unsigned budget field would otherwise wrap to a huge allowance: 3 minus
// 5 gives 0.
template <typename T>
T minus_saturating(T value, std::uint64_t amount) {
  return amount >= value ? T{0} : static_cast<T>(value - amount);
}

std::uint64_t plus_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One lock per job id, alive while a driver holds or waits for it.
std::shared_ptr<std::mutex> job_driver_mutex(std::string_view job_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> registry;
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[std::string(job_id)];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

bool is_job_changed(const Error& error) { return error.code == kJobChangedCode; }

// One limit at zero is enough to stop the job, however much is left of the other three.
bool budget_spent(const JobBudget& budget) {
  return budget.tokensRemaining == 0 || budget.dollarsRemainingCents == 0 || budget.iterationsRemaining == 0 ||
         budget.wallClockRemainingSecs == 0;
}

bool live(JobStatus status) { return is_under_way(status); }

// True for an empty plan as well. The iteration asks only after running a step of the plan, so
// that case does not arise there.
bool every_step_settled(const Plan& plan) {
  return std::ranges::all_of(
      plan.steps, [](const PlanStep& s) { return s.status == StepStatus::done || s.status == StepStatus::skipped; });
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The pointer leads into plan.steps and is good only until steps are added or removed.
PlanStep* first_step_with_id(Plan& plan, std::string_view id) {
  const auto it = std::ranges::find_if(plan.steps, [&](const PlanStep& s) { return s.id == id; });
  return it == plan.steps.end() ? nullptr : &*it;
}

// An id that names no step changes nothing, but the plan is still saved. Only the plan is written
// here; the job record needs its own write.
Result<void> set_step_status(const JobStore& store, std::string_view job_id, Plan& plan, std::string_view step_id,
                             StepStatus status) {
  if (PlanStep* found = first_step_with_id(plan, step_id)) found->status = status;
  return save_plan(store, job_id, plan);
}

// The first line of the text that is not blank, trimmed.
std::string_view first_filled_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim_white_space(line);
    if (!line.empty()) return line;
  }
  return {};
}

// The iteration's own clock: started when this driver got the job and read once, when the job
// is first about to be written; the seconds so measured go onto whichever copy of the record is
// written (the fresh one too, when another writer got there first).
class WallClockCharge {
 public:
  explicit WallClockCharge(const DriverHooks& hooks) : hooks_(hooks), start_(hooks.now()) {}
  // Call it once per copy of the record, as each call subtracts the same measured seconds again.
  // The time is rounded up to whole seconds, so 1 nanosecond costs 1 and 1.2 seconds cost 2; a
  // turn of any measurable length costs something.
  void charge(Job& job) {
    if (!secs_) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(hooks_.now() - start_).count();
      secs_ = elapsed <= 0 ? 0 : static_cast<std::uint64_t>((elapsed + 999'999'999) / 1'000'000'000);
    }
    job.budget.wallClockRemainingSecs = minus_saturating(job.budget.wallClockRemainingSecs, *secs_);
  }

 private:
  // Borrowed: the hooks must outlive the clock.
  const DriverHooks& hooks_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::uint64_t> secs_;
};

// Another writer changed the job while this iteration worked on an older copy: its record
// stands. The iteration ends on the fresh record: "already_terminal" when that writer ended the
// job, "not_running" when it paused it or handed it to the owner.
Result<IterationResult> yield_to_other_writer(const JobStore& store, std::string_view job_id) {
  // The caller's older copy is left aside entirely; status and result come from what the store
  // holds now.
  auto fresh = ZORVIK_TRY(job_store_load(store, job_id));
  if (is_terminal(fresh.status)) {
    IterationResult result = iteration_result(fresh, kStopAlreadyTerminal);
    result.goal_achieved = fresh.status == JobStatus::done;
    return result;
  }
  return iteration_result(fresh, kStopNotRunning);
}

// What the step's outcome does to the budget and the texts of a job, on whichever copy of the
// record is written. Answers whether the budget counts as used up after the turn.
bool charge_outcome(Job& job, const StepOutcome& outcome, std::string_view trimmed, WallClockCharge& clock) {
  JobBudget& budget = job.budget;
  const std::uint64_t tokens = plus_saturating(outcome.tokens_in, outcome.tokens_out);
  // Decided on the amounts before the turn is subtracted, and spending exactly what is left counts
  // as used up: 30 cents left and a cost of 30 gives true. With 2 iterations left the answer is
  // still false and 1 remains; with 1 left it is true.
  bool used_up = budget.iterationsRemaining < 2 || outcome.cost_cents >= budget.dollarsRemainingCents ||
                 tokens >= budget.tokensRemaining;
  budget.tokensRemaining = minus_saturating(budget.tokensRemaining, tokens);
  budget.dollarsRemainingCents = minus_saturating(budget.dollarsRemainingCents, outcome.cost_cents);
  budget.iterationsRemaining = minus_saturating(budget.iterationsRemaining, 1);
  clock.charge(job);
  // The clock is judged after its charge, unlike the other limits, because the seconds are known
  // only once the charge has measured them.
  used_up = used_up || budget.wallClockRemainingSecs == 0;
  // A turn without output keeps the answer and progress of an earlier turn.
  if (!trimmed.empty()) {
    job.answer = truncate_chars(trimmed, kAnswerChars);
    job.progress = truncate_chars(first_filled_line(trimmed), kProgressChars);
  }
  return used_up;
}

// The step ran but the owner paused or cancelled the job meanwhile: the step's action and charge
// go onto the fresh record, the plan records how the step ended, and the owner's status stays.
Result<IterationResult> record_step_after_other_writer(const JobStore& store, std::string_view job_id, Plan& plan,
                                                       const StepOutcome& outcome, std::string_view trimmed,
                                                       const Action& action, WallClockCharge& clock) {
  auto fresh = ZORVIK_TRY(job_store_load(store, job_id));
  // The older copy was charged too, but its write was refused, so the fresh record is charged here
  // exactly once. The clock reuses the seconds it has already measured.
  charge_outcome(fresh, outcome, trimmed, clock);
  ZORVIK_TRY(append_transcript_event(store, fresh, action));
  const StepStatus ended = outcome.success ? StepStatus::done : StepStatus::failed;
  ZORVIK_TRY(set_step_status(store, job_id, plan, outcome.step_id, ended));
  // Checked only after the action and the step status are written, so the owner's pause or cancel
  // does not lose work that was done. If the fresh record is still under way, the iteration ends
  // as an ordinary turn and the next one continues from it.
  if (is_terminal(fresh.status) || fresh.status == JobStatus::paused || fresh.status == JobStatus::waiting_user)
    return yield_to_other_writer(store, job_id);
  IterationResult result = iteration_result(fresh, std::nullopt);
  result.step_id = outcome.step_id;
  result.step_status = ended;
  return result;
}

// A write of this iteration failed: another writer's change ends the iteration on its record;
// any other failure is the iteration's error.
Result<IterationResult> after_write_failure(const JobStore& store, std::string_view job_id, const Error& error) {
  if (is_job_changed(error)) return yield_to_other_writer(store, job_id);
  return fail(error);
}

// Reflection writes the job itself, so its failure is sorted like one of the iteration's own
// writes: a changed record yields, another error is returned.
Result<IterationResult> reflect(const JobStore& store, Job& job, Plan& plan, const CompletionEvaluator& evaluator,
                                const DriverHooks& hooks) {
  auto reflected = reflect_and_replan(store, job, plan, evaluator, hooks.start_upload);
  if (!reflected) return after_write_failure(store, job.id, reflected.error());
  return reflected;
}

// The caller must hold the job's mutex. The checks run from cheap to costly, and every return
// before run_step leaves the executor uncalled.
Result<IterationResult> iteration_locked(const JobStore& store, std::string_view job_id, const StepExecutor& executor,
                                         const CompletionEvaluator& evaluator, const DriverHooks& hooks) {
  // Starts after the mutex was obtained, so waiting for another driver is not charged to the job.
  WallClockCharge clock(hooks);
  auto loaded = ZORVIK_TRY(job_store_load(store, job_id));
  Job& job = loaded;

  // Comes before the halt check, so that an emergency stop does not turn an ended job back into a
  // paused one.
  if (is_terminal(job.status)) {
    IterationResult result = iteration_result(job, kStopAlreadyTerminal);
    result.goal_achieved = job.status == JobStatus::done;
    return result;
  }
  if (hooks.halted()) {
    job.status = JobStatus::paused;
    job.waitingReason = std::string(kHaltWaitingReason);
    if (auto saved = job_store_save(store, job); !saved) return after_write_failure(store, job.id, saved.error());
    return iteration_result(job, kStopGlobalHalt);
  }
  // Comes before the budget check: a job that waits for its owner is not failed for a spent budget
  // while it waits.
  if (job.status == JobStatus::waiting_user || job.status == JobStatus::paused)
    return iteration_result(job, kStopNotRunning);
  if (budget_spent(job.budget)) {
    auto failed = record_job_outcome(store, job, kStopBudgetExhausted, hooks.start_upload);
    if (!failed) return after_write_failure(store, job.id, failed.error());
    return failed;
  }

  auto plan = ZORVIK_TRY(job_store_load_plan(store, job.id));
  // Steps run in plan order, and only pending ones are picked. A step left as running would not be
  // chosen again, which is why the paths below that give up a step put it back to pending.
  const auto pending =
      std::ranges::find_if(plan.steps, [](const PlanStep& s) { return s.status == StepStatus::pending; });
  if (pending == plan.steps.end()) {
    // Reflecting costs a model call: it spends an iteration, so a job the evaluator never gives
    // a step still comes to the end of its budget.
    job.budget.iterationsRemaining = minus_saturating(job.budget.iterationsRemaining, 1);
    clock.charge(job);
    return reflect(store, job, plan, evaluator, hooks);
  }
  // A copy, so its status still reads pending for the executor after the plan's own entry is set
  // to running.
  const PlanStep step = *pending;

  const std::string tool = step_action_name(step);
  // An entry in preapproved outweighs the same name in alwaysAsk. The step stays pending, so a
  // resumed job meets this check again and passes only if the lists have changed by then. A step
  // without a tool is checked under the name "model_only".
  if (listed(job.safetyEnvelope.alwaysAsk, tool) && !listed(job.safetyEnvelope.preapproved, tool)) {
    job.status = JobStatus::waiting_user;
    job.waitingReason = "Approval needed: this step wants to use `" + tool + "`. Review and grant or deny.";
    clock.charge(job);
    if (auto asked = append_transcript_event(store, job, ApprovalRequested{step.id, tool}); !asked)
      return after_write_failure(store, job.id, asked.error());
    if (auto saved = job_store_save(store, job); !saved) return after_write_failure(store, job.id, saved.error());
    return iteration_result(job, kStopAwaitingApproval);
  }

  // The plan is marked before the job is saved and before the step runs, so a refused job save has
  // to undo the mark below.
  ZORVIK_TRY(set_step_status(store, job.id, plan, step.id, StepStatus::running));
  job.status = JobStatus::running;
  if (auto saved = job_store_save(store, job); !saved) {
    if (!is_job_changed(saved.error())) return fail(saved.error());
    // The owner got there first: the step never ran, so it waits again.
    ZORVIK_TRY(set_step_status(store, job.id, plan, step.id, StepStatus::pending));
    return yield_to_other_writer(store, job.id);
  }

  // A step can take long, and the owner may change the record meanwhile. The writes after this
  // call therefore expect to be refused as out of date.
  auto ran = executor.run_step(job, step);
  if (!ran) {
    const Error& error = ran.error();
    clock.charge(job);
    if (is_transient_step_error(error.code)) {
      const std::string text = "Iteration paused on transient error (" + error.code + ": " + error.message +
                               "). Click Resume to retry this step \u2014 the agent will pick up exactly where it "
                               "left off, no progress lost.";
      // A refused append does not return at once: the step must first go back to pending, and only
      // then does the iteration yield to the other writer. Other errors return immediately.
      auto paused = append_transcript_event(store, job, Pause{text});
      if (!paused && !is_job_changed(paused.error())) return fail(paused.error());
      // The step never ran to its end: it waits again, whoever holds the job now.
      ZORVIK_TRY(set_step_status(store, job.id, plan, step.id, StepStatus::pending));
      if (!paused) return yield_to_other_writer(store, job.id);
      job.status = JobStatus::paused;
      job.waitingReason = text;
      if (auto saved = job_store_save(store, job); !saved) return after_write_failure(store, job.id, saved.error());
      return iteration_result(job, kStopTransientErrorPause);
    }
    const std::string text = "executor: " + error.code + " (" + error.message + ")";
    auto failed = append_transcript_event(store, job, Failed{text});
    if (!failed && !is_job_changed(failed.error())) return fail(failed.error());
    // The step is marked failed even if the job now belongs to another writer. If it does not, the
    // evaluator sees the failed step and can change the plan.
    ZORVIK_TRY(set_step_status(store, job.id, plan, step.id, StepStatus::failed));
    if (!failed) return yield_to_other_writer(store, job.id);
    return reflect(store, job, plan, evaluator, hooks);
  }
  const StepOutcome& outcome = *ran;

  // A view into the outcome's output, so it is usable only while the executor's result is alive.
  const std::string_view trimmed = unicode::trim_white_space(outcome.output);
  // The charge comes before the action is appended, so the record that goes into that write
  // already carries the cost of the turn.
  const bool used_up = charge_outcome(job, outcome, trimmed, clock);
  const Action action{outcome.step_id,
                      outcome.action_name,
                      outcome.argument_summary,
                      outcome.tokens_in,
                      outcome.tokens_out,
                      outcome.cost_cents,
                      truncate_chars(trimmed, kObservationChars),
                      outcome.error};
  if (auto appended = append_transcript_event(store, job, action); !appended) {
    if (!is_job_changed(appended.error())) return fail(appended.error());
    return record_step_after_other_writer(store, job.id, plan, outcome, trimmed, action, clock);
  }

  // Only consecutive empty turns count. With a streak of 2 on the record, one more empty turn
  // makes 3 and fails the job, while any output sets the count back to 0. An output of nothing but
  // white space is empty too.
  if (!trimmed.empty()) {
    job.emptyOutputStreak = 0;
  } else {
    if (job.emptyOutputStreak < std::numeric_limits<std::uint32_t>::max()) ++job.emptyOutputStreak;
    if (job.emptyOutputStreak >= kEmptyOutputLimit) {
      const std::string streak = std::to_string(job.emptyOutputStreak);
      const bool has_error = outcome.error && !unicode::trim_white_space(*outcome.error).empty();
      const std::string reason =
          has_error ? "The agent produced no output " + streak + " times in a row. Last error: " + *outcome.error
                    : "The agent produced no output " + streak + " times in a row and made no progress.";
      auto failed = record_job_outcome(store, job, reason, hooks.start_upload);
      if (!failed) return after_write_failure(store, job.id, failed.error());
      return failed;
    }
  }

  const StepStatus ended = outcome.success ? StepStatus::done : StepStatus::failed;
  ZORVIK_TRY(set_step_status(store, job.id, plan, step.id, ended));
  // Comes before reflection, so a job that has used up its budget ends without a further model
  // call, even when the step itself succeeded.
  if (used_up) {
    auto failed = record_job_outcome(store, job, kStopBudgetExhaustedPostTurn, hooks.start_upload);
    if (!failed) return after_write_failure(store, job.id, failed.error());
    return failed;
  }
  // Reflection runs after a failed step, at every fifth transcript event, when at most one
  // iteration is left, or when no step is open any more. Starting a turn with 2 iterations leaves
  // 1, so the evaluator is asked before the last turn.
  if (!outcome.success || job.transcriptCount % kReflectEveryEvents == 0 || job.budget.iterationsRemaining < 2 ||
      every_step_settled(plan))
    return reflect(store, job, plan, evaluator, hooks);

  if (auto saved = job_store_save(store, job); !saved) return after_write_failure(store, job.id, saved.error());
  IterationResult result = iteration_result(job, std::nullopt);
  result.step_id = step.id;
  result.step_status = ended;
  return result;
}

}  // namespace

bool is_transient_step_error(std::string_view code) {
  return std::ranges::find(kTransientStepCodes, code) != kTransientStepCodes.end();
}

// Counts Unicode scalars, not bytes, and the ellipsis is part of the limit: "abcdefg" cut to 5
// gives "abcd" and the ellipsis. Zero is handled apart because n - 1 would wrap.
std::string truncate_chars(std::string_view text, std::size_t n) {
  if (unicode::count_scalars(text) <= n) return std::string(text);
  if (n == 0) return {};
  return std::string(unicode::take_scalars(text, n - 1)) + "\u2026";
}

// Only the first listed tool names the step, and that name is what the approval lists are checked
// against.
std::string step_action_name(const PlanStep& step) {
  return step.toolAffinity.empty() ? std::string("model_only") : step.toolAffinity.front();
}

Result<IterationResult> record_job_outcome(const JobStore& store, Job& job, std::string_view reason) {
  return record_job_outcome(store, job, reason, default_driver_hooks().start_upload);
}

// The upload starts last because it loads the job from the store and sends nothing unless the
// saved status is terminal. If either write fails, the error is returned and no upload starts; the
// caller's copy of the job is already marked failed by then.
Result<IterationResult> record_job_outcome(const JobStore& store, Job& job, std::string_view reason,
                                           const UploadStarter& start_upload) {
  job.status = JobStatus::failed;
  job.failureReason = std::string(reason);
  ZORVIK_TRY(append_transcript_event(store, job, Failed{std::string(reason)}));
  ZORVIK_TRY(job_store_save(store, job));
  start_upload(store, job.id);
  return iteration_result(job, reason);
}

// The three points where the driver touches the outside: the emergency stop, the steady clock and
// the upload. A caller can pass replacements to the overloads that take hooks.
DriverHooks default_driver_hooks() {
  return DriverHooks{
      .halted = [] { return foundation::is_input_halted(); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .start_upload = [](const JobStore& store,
                         std::string_view job_id) { spawn_job_diagnostics_upload(store, job_id); },
  };
}

Result<IterationResult> run_job_iteration(const JobStore& store, std::string_view job_id, const StepExecutor& executor,
                                          const CompletionEvaluator& evaluator) {
  return run_job_iteration(store, job_id, executor, evaluator, default_driver_hooks());
}

Result<IterationResult> run_job_iteration(const JobStore& store, std::string_view job_id, const StepExecutor& executor,
                                          const CompletionEvaluator& evaluator, const DriverHooks& hooks) {
  // A second driver of the same job waits here, then starts from what the first one wrote.
  const auto job_mutex = job_driver_mutex(job_id);
  // Declared after the shared pointer, so the mutex is unlocked before the last reference to it
  // can go away.
  std::lock_guard one_driver(*job_mutex);
  return iteration_locked(store, job_id, executor, evaluator, hooks);
}

// A plan that was made and later emptied has a revision above 0 and is not planned anew.
bool plan_never_made(const Plan& plan) { return plan.steps.empty() && plan.revision == 0; }

// Empty means go on with the iterations; a result means that planning already ended the run. The
// mutex is released on return, which the iterations need, since each takes the same non-recursive
// mutex itself.
Result<std::optional<IterationResult>> plan_unplanned_job(const JobStore& store, std::string_view job_id,
                                                          const JobPlanner& planner, const DriverHooks& hooks) {
  const auto job_mutex = job_driver_mutex(job_id);
  std::lock_guard one_driver(*job_mutex);
  const auto ended_by = [&](Result<IterationResult> result) -> Result<std::optional<IterationResult>> {
    if (!result) return fail(result.error());
    return std::optional<IterationResult>(std::move(*result));
  };

  auto loaded = job_store_load(store, job_id);
  // A failed load is not reported here: the first iteration loads the job again and returns its
  // error. The same holds for a plan that cannot be loaded and for a job that is halted, not under
  // way or out of budget.
  if (!loaded) return std::nullopt;
  Job& job = *loaded;
  if (!live(job.status) || hooks.halted() || budget_spent(job.budget)) return std::nullopt;
  auto plan = job_store_load_plan(store, job.id);
  if (!plan || !plan_never_made(*plan)) return std::nullopt;

  // Saved before the planner is called, so the store shows the job as planning in the meantime,
  // and a change by another writer up to this point is noticed before the planner's work is spent.
  job.status = JobStatus::planning;
  if (auto saved = job_store_save(store, job); !saved)
    return ended_by(after_write_failure(store, job.id, saved.error()));
  auto made = planner.plan(job);
  // A failed planner fails the whole job, since there is no step to retry. The reason is cut to
  // the same length as an answer.
  if (!made) {
    const std::string reason =
        truncate_chars("Planner failed: " + made.error().code + ": " + made.error().message, kAnswerChars);
    auto failed = record_job_outcome(store, job, reason, hooks.start_upload);
    if (!failed) return ended_by(after_write_failure(store, job.id, failed.error()));
    return ended_by(std::move(failed));
  }
  // The plan is kept even when the owner paused or cancelled the job meanwhile: a resumed job
  // runs it rather than asking the planner again.
  ZORVIK_TRY(save_plan(store, job.id, *made));
  job.status = JobStatus::running;
  if (auto started = append_transcript_event(store, job, PlanStarted{made->revision}); !started)
    return ended_by(after_write_failure(store, job.id, started.error()));
  return std::nullopt;
}

// No value gives 25, 0 becomes 1 and 500 becomes 200, so the loop in drive_job has a bound of at
// least one turn.
std::uint32_t drive_turn_bound(std::optional<std::uint32_t> max_turns) {
  if (!max_turns) return kDefaultTurnBound;
  return std::clamp<std::uint32_t>(*max_turns, 1, kMaxTurnBound);
}

Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const StepExecutor& executor,
                                  const CompletionEvaluator& evaluator) {
  return drive_job(store, job_id, max_turns, executor, evaluator, default_driver_hooks());
}

Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const StepExecutor& executor,
                                  const CompletionEvaluator& evaluator, const DriverHooks& hooks) {
  const std::uint32_t bound = drive_turn_bound(max_turns);
  // The bound is tested after the iteration, so at least one runs, and with a bound of 3 the third
  // result is returned even if the job is still under way. The mutex is free between turns, so
  // another driver may take one in between. An error ends the loop at once.
  for (std::uint32_t count = 1;; ++count) {
    auto result = ZORVIK_TRY(run_job_iteration(store, job_id, executor, evaluator, hooks));
    if (count >= bound || !live(result.status)) return result;
  }
}

Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const JobPlanner& planner,
                                  const StepExecutor& executor, const CompletionEvaluator& evaluator) {
  return drive_job(store, job_id, max_turns, planner, executor, evaluator, default_driver_hooks());
}

Result<IterationResult> drive_job(const JobStore& store, std::string_view job_id,
                                  std::optional<std::uint32_t> max_turns, const JobPlanner& planner,
                                  const StepExecutor& executor, const CompletionEvaluator& evaluator,
                                  const DriverHooks& hooks) {
  // Planning does not count as a turn. If it ended the job or met another writer's change, its
  // result is the answer and no iteration runs.
  auto planned = ZORVIK_TRY(plan_unplanned_job(store, job_id, planner, hooks));
  if (planned) return std::move(*planned);
  return drive_job(store, job_id, max_turns, executor, evaluator, hooks);
}

}  // namespace zorvik::jobs
