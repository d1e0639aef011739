/*
 * Runs one plan step of a job as an agent turn, and starts the drive that calls such steps one
 * after another. The step's prompt is built from the job's request text, the step and the
 * inherited context, then sent either with the owner's authority carried by the job or as an
 * internal turn without it. Both paths end in the same text-or-error reply, which becomes the
 * step's outcome. A watch thread lives beside the turn so that the emergency stop can reach it,
 * and its flag decides whether an error counts as a failed step or as a cancelled one.
 */
#include "core/agent/job_turn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/agent/sub_agents.h"
#include "core/engine/active_turns.h"
#include "core/foundation/input_halt.h"
#include "core/jobs/commands.h"
#include "core/jobs/completion.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/planner.h"
#include "core/model/account_client.h"
#include "core/model/chat_model_client.h"

namespace zorvik::agent {

namespace {

// A job's step runs unattended, so the emergency stop has to end its turn: while the turn runs,
// this watch looks at the stop every tenth of a second and, once it is engaged, fires the turn's
// stop signal (again until the turn is registered to take it).
class StepHaltWatch {
 public:
  // The id is moved into the lambda, so the thread owns its copy. Destroying the watch asks the
  // thread to stop and joins it, so no watch outlives the turn it was made for.
  explicit StepHaltWatch(std::string turn_id)
      : thread_([this, id = std::move(turn_id)](std::stop_token stop) { watch(stop, id); }) {}
  StepHaltWatch(const StepHaltWatch&) = delete;
  StepHaltWatch& operator=(const StepHaltWatch&) = delete;
  // Whether the stop was engaged while the turn ran.
  bool fired() const { return fired_.load(); }

 private:
  // Runs on the watch's own thread until the owner stops it or a cancel has taken hold.
  void watch(const std::stop_token& stop, const std::string& turn_id) {
    // The mutex guards no data; it is here because the condition variable needs a lock to wait on.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (foundation::is_input_halted()) {
        // The flag is set before the cancel, so a turn that ends because of the cancel finds it
        // already true.
        fired_ = true;
        if (engine::active_turns().cancel(turn_id).cancelled) return;
      }
      // The predicate is false throughout, so the wait ends after 100 ms or as soon as a stop is
      // requested. A finished turn is therefore not held up by the rest of the interval.
      wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  }

  // Written by the watch thread and read by the thread running the turn, hence atomic.
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last, so that it starts once the flag exists
};

}  // namespace

std::string job_inherited_context_block(const jobs::Job& job) {
  if (!job.contextEnvelope) return {};
  const jobs::JobContextEnvelope& envelope = *job.contextEnvelope;
  std::string instructions;
  // The ids are joined by commas without spaces: "a" and "b" give "a,b", and no ids leave the line
  // as "instructions=".
  for (const std::string& id : envelope.instructionIds) {
    if (!instructions.empty()) instructions += ",";
    instructions += id;
  }
  return "\n\n[inherited_context]\nhash=" + envelope.contextHash + "\nkernel=" + envelope.kernelVersion +
         "\nregistry=" + envelope.registryVersion + "\ninstructions=" + instructions + "\nrole=" + envelope.modelRole +
         "\nmodel=" + envelope.modelId + "\ngoverned=" + (envelope.governedAction ? "true" : "false");
}

// The block is appended as it comes: it brings its own leading blank line, so an empty one leaves
// no gap before the closing ask.
std::string job_step_prompt(std::string_view request_text, const jobs::PlanStep& step, std::string_view block) {
  std::string prompt = "[goal]\n";
  prompt += request_text;
  prompt += "\n\n[step " + step.id + "]\n" + step.title + "\n\n" + step.detail;
  prompt += block;
  prompt += "\n\nExecute this step. Use tools as needed. When done, summarize what you produced in one sentence.";
  return prompt;
}

Result<jobs::StepOutcome> run_delegated_job_turn(const jobs::Job& job, const jobs::PlanStep& step,
                                                 const SessionTurnRunner& run) {
  auto request_text = ZORVIK_TRY(jobs::job_source_text(job));
  std::string prompt = job_step_prompt(request_text, step, job_inherited_context_block(job));
  std::string session_id = "task:" + job.id;
  // Opened before the watch starts, so an error here returns with no thread running. A source that
  // is merely absent is no error: it sends the step down the internal path below.
  auto opened = ZORVIK_TRY(jobs::open_owner_job_source(job));

  // One id serves the turn and the watch; the cancel could not find the turn under another.
  const std::string turn_id = make_turn_id();
  std::optional<StepHaltWatch> halt_watch(std::in_place, turn_id);
  std::expected<std::string, std::string> reply;
  // The authority is taken whole or not at all: if one of the four fields or the opened source is
  // missing, the step runs as an internal turn.
  if (job.requestGrant && job.authorizationOwnerPrincipal && job.authorizationBindingGeneration &&
      job.authorizationSourceSha256 && opened) {
    TurnRequest request;
    request.options = AgentSendOpts{.runtime_backend = job.runtimeBackend};
    request.prompt = std::move(prompt);
    request.session_id = std::move(session_id);
    request.turn_id = turn_id;
    engine::OwnerRequestProvenance& provenance = request.provenance;
    provenance.source_message_sha256 = *job.authorizationSourceSha256;
    provenance.carried_grant = job.requestGrant;
    provenance.owner_principal_claim = job.authorizationOwnerPrincipal;
    provenance.binding_generation = job.authorizationBindingGeneration;
    provenance.current_owner_message = std::move(*opened);
    provenance.job_id = job.id;
    provenance.use_offset = jobs::job_grant_use_count(job);
    provenance.ingress = engine::RequestIngress::scheduled;
    auto result = send_turn_core(std::move(request), run);
    if (result)
      reply = std::move(result->text);
    else
      reply = std::unexpected(result.error().code + ": " + result.error().message);
  } else {
    InternalTurn turn;
    turn.runtime_backend = job.runtimeBackend;
    turn.prompt = std::move(prompt);
    turn.session_id = std::move(session_id);
    turn.ingress = engine::RequestIngress::scheduled;
    turn.turn_id = turn_id;
    if (auto answered = send_turn_internal(std::move(turn), run))
      reply = std::move(*answered);
    else
      reply = std::unexpected(answered.error().code + ": " + answered.error().message);
  }
  // The flag has to be read before the reset, which destroys the watch along with it.
  const bool halted = halt_watch->fired();
  halt_watch.reset();
  // A turn the stop ended did not fail on its own: the step is to be tried again once the owner
  // resumes the job, which the driver does for a "cancelled" error.
  if (!reply && halted)
    return fail(
        tool_error_with_message("cancelled", "the emergency stop ended the step's turn (" + reply.error() + ")"));

  // From here on a failed turn is still a returned outcome, with success false, so the caller can
  // tell it from the errors returned above.
  jobs::StepOutcome outcome;
  outcome.step_id = step.id;
  outcome.action_name = jobs::step_action_name(step);
  outcome.argument_summary = step.title;
  outcome.success = reply.has_value();
  if (reply) {
    outcome.output = std::move(*reply);
    // This is the plan's estimate for the step, not a count measured from the turn.
    outcome.tokens_in = step.estimatedTokens;
  } else {
    outcome.error = std::move(reply.error());
  }
  return outcome;
}

Result<jobs::IterationResult> start_and_drive_job(std::string_view job_id, std::optional<std::uint32_t> max_turns,
                                                  const SessionTurnRunner& run) {
  auto store = ZORVIK_TRY(jobs::open_default());
  auto bearer = model::load_wizard_credentials();
  if (!bearer) return fail(model::model_error_upstream(bearer.error().code + ": " + bearer.error().message));
  // The planner and the evaluator are both built over this client, so it is declared before them
  // and destroyed after them.
  const model::ChatCompletionsClient client(std::string(bearer->view()));
  const jobs::ModelJobPlanner planner(client);
  const jobs::ModelCompletionEvaluator evaluator(client);
  const DelegatedJobTurn executor(run);
  return jobs::drive_job(store, job_id, max_turns, planner, executor, evaluator);
}

}  // namespace zorvik::agent
