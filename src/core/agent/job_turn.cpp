#include "core/agent/job_turn.h"

#include <utility>

#include "core/agent/sub_agents.h"
#include "core/jobs/commands.h"
#include "core/jobs/completion.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/model/account_client.h"
#include "core/model/chat_model_client.h"

namespace zorvik::agent {

std::string job_inherited_context_block(const jobs::Job& job) {
  if (!job.contextEnvelope) return {};
  const jobs::JobContextEnvelope& envelope = *job.contextEnvelope;
  std::string instructions;
  for (const std::string& id : envelope.instructionIds) {
    if (!instructions.empty()) instructions += ",";
    instructions += id;
  }
  return "\n\n[inherited_context]\nhash=" + envelope.contextHash + "\nkernel=" + envelope.kernelVersion +
         "\nregistry=" + envelope.registryVersion + "\ninstructions=" + instructions + "\nrole=" + envelope.modelRole +
         "\nmodel=" + envelope.modelId + "\ngoverned=" + (envelope.governedAction ? "true" : "false");
}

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
  auto request_text = jobs::job_source_text(job);
  if (!request_text) return fail(request_text.error());
  std::string prompt = job_step_prompt(*request_text, step, job_inherited_context_block(job));
  std::string session_id = "task:" + job.id;
  auto opened = jobs::open_owner_job_source(job);
  if (!opened) return fail(opened.error());

  std::expected<std::string, std::string> reply;
  if (job.requestGrant && job.authorizationOwnerPrincipal && job.authorizationBindingGeneration &&
      job.authorizationSourceSha256 && *opened) {
    TurnRequest request;
    request.options = AgentSendOpts{.runtime_backend = job.runtimeBackend};
    request.prompt = std::move(prompt);
    request.session_id = std::move(session_id);
    engine::OwnerRequestProvenance& provenance = request.provenance;
    provenance.source_message_sha256 = *job.authorizationSourceSha256;
    provenance.carried_grant = job.requestGrant;
    provenance.owner_principal_claim = job.authorizationOwnerPrincipal;
    provenance.binding_generation = job.authorizationBindingGeneration;
    provenance.current_owner_message = std::move(**opened);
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
    reply = send_turn_internal(std::move(turn), run);
  }

  jobs::StepOutcome outcome;
  outcome.step_id = step.id;
  outcome.action_name = jobs::step_action_name(step);
  outcome.argument_summary = step.title;
  outcome.success = reply.has_value();
  if (reply) {
    outcome.output = std::move(*reply);
    outcome.tokens_in = step.estimatedTokens;
  } else {
    outcome.error = std::move(reply.error());
  }
  return outcome;
}

Result<jobs::IterationResult> start_and_drive_job(std::string_view job_id, std::optional<std::uint32_t> max_turns,
                                                  const SessionTurnRunner& run) {
  auto store = jobs::open_default();
  if (!store) return fail(store.error());
  auto bearer = model::load_wizard_credentials();
  if (!bearer) return fail(model::model_error_upstream(bearer.error().code + ": " + bearer.error().message));
  const model::ChatCompletionsClient client(std::string(bearer->view()));
  const jobs::ModelCompletionEvaluator evaluator(client);
  const DelegatedJobTurn executor(run);
  return jobs::drive_job(*store, job_id, max_turns, executor, evaluator);
}

}  // namespace zorvik::agent
