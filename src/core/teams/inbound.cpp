/*
 * Turns one accepted Teams note into a reply and, where the router gives no quick answer, into a
 * stored job with a runner task of its own. handle_teams_owner_message works in a fixed order:
 * injection scan, owner binding, built-in words, router, and last handle_teams_job, which stores,
 * acknowledges and starts the job. The runner task is given only the chat id, the job id and the
 * turn runner; teams_job_steps loads the rest from the job store, so the store links the two
 * halves. The acknowledgement has to be delivered before the runner starts.
 */
#include "core/teams/inbound.h"

#include <optional>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/agent/job_turn.h"
#include "core/authority/request_grant.h"
#include "core/channel_routing/routing.h"
#include "core/channels/channel_reply.h"
#include "core/channels/history.h"
#include "core/foundation/audit.h"
#include "core/foundation/safety.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/progress_text.h"
#include "platform/runtime.h"

namespace zorvik::teams {

namespace {

constexpr std::uint32_t kTeamsJobIterations = 25;

// The router call and both history appends share this key, so the router's conversation and the
// kept history stay one; a chat id "19:x" becomes "teams:19:x".
std::string teams_conversation_key(std::string_view chat_id) { return "teams:" + std::string(chat_id); }

// Passes the note being answered along with the reply. The settlement is posted without this
// helper, because the runner has no TeamsInbound and rebuilds the request from the stored job.
Result<void> teams_reply(const TeamsInbound& message, std::string_view inbound_text, std::string_view stage,
                         std::string_view text) {
  return channels::deliver_teams_owner_reply(channels::TeamsReplyRequest{
      message.chat_id, message.message_id, std::string(inbound_text), std::string(stage), std::string(text)});
}

// Keeps the inner code inside the message, since the new error carries a code of its own: an inner
// "io" with "disk full" under "upstream" ends in the log as "upstream io disk full".
Error teams_job_error(std::string_view code, const Error& inner) {
  return tool_error_with_message(code, inner.code + " " + inner.message);
}

Result<void> teams_job_steps(const std::string& chat_id, const std::string& job_id,
                             const agent::SessionTurnRunner& run) {
  auto store = jobs::open_default();
  if (!store) return fail(teams_job_error("io", store.error()));
  auto job = jobs::job_store_load(*store, job_id);
  if (!job) return fail(teams_job_error("io", job.error()));
  auto source = jobs::job_source_text(*job);
  if (!source) return fail(teams_job_error("io", source.error()));
  // Checked before the job is driven: without the note's id the settlement would have no message
  // to answer, so no agent turns are spent on it.
  if (!job->authorizationOriginMessageId) return fail(tool_error_io_text("job is missing its inbound message binding"));
  const std::string origin = *job->authorizationOriginMessageId;
  // The account's model client plans, steps and judges: at most 25 iterations, each step a turn.
  auto driven = agent::start_and_drive_job(job_id, kTeamsJobIterations, run);
  if (!driven) return fail(teams_job_error("upstream", driven.error()));
  // The copy loaded above predates the run, so the settlement text is made from a fresh load.
  auto settled = jobs::job_store_load(*store, job_id);
  if (!settled) return fail(teams_job_error("io", settled.error()));
  const std::string text = jobs::job_progress_text(*settled);
  ZORVIK_TRY(
      channels::deliver_teams_owner_reply(channels::TeamsReplyRequest{chat_id, origin, *source, "settlement", text}));
  // Reached only once the settlement is delivered. The inbound side stays empty because the
  // owner's note went into the history together with the acknowledgement.
  channels::channel_history_append(teams_conversation_key(chat_id), std::nullopt, text);
  return {};
}

// The task outlives this call, so the lambda copies the ids and the turn runner instead of
// referring to them. It is detached: nobody joins it, and its stop token is not used.
void start_teams_job(const std::string& chat_id, const std::string& job_id, const agent::SessionTurnRunner& run) {
  platform::TaskHandle task = platform::spawn_blocking(
      "teams-job", [chat_id, job_id, run](std::stop_token) { run_teams_job(chat_id, job_id, run); });
  if (!task.valid()) {
    diagnostic_line("teams", "job " + job_id + " failed: runtime_failed the job runner could not be started");
    return;
  }
  task.detach();
}

// `binding` must hold both a principal and a generation, which are dereferenced here unchecked;
// the caller has tested them. Authorization comes before the store, so a job that is refused is
// never written.
void handle_teams_job(const TeamsInbound& message, const std::string& trimmed, const authority::OwnerBinding& binding,
                      jobs::JobClassification classification, const agent::SessionTurnRunner& run) {
  auto store = jobs::open_default();
  if (!store) return;
  jobs::Job job = jobs::job_new(trimmed, classification, jobs::JobOrigin::teams);
  job.chatId = message.chat_id;
  if (!jobs::authorize_job_from_ingress(job, authority::RequestIngress::paired_teams, *binding.principal,
                                        *binding.bindingGeneration, message.message_id, trimmed))
    return;
  auto created = jobs::job_store_create(*store, std::move(job));
  if (!created) return;
  // `job` was moved into the store, so from here on the id and any later save go through
  // `created`.
  const std::string ack = "\xE2\x96\xB6 working on it (job " + created->id + "). I'll reply here when it's done.";
  if (!teams_reply(message, trimmed, "ack", ack)) {
    // Nobody was told of the job: it does not run.
    created->status = jobs::JobStatus::cancelled;
    static_cast<void>(jobs::job_store_save(*store, *created));
    return;
  }
  channels::channel_history_append(teams_conversation_key(message.chat_id), trimmed, ack);
  start_teams_job(message.chat_id, created->id, run);
}

}  // namespace

// The scan sees the raw text before anything else acts on it, so a blocked note reaches neither
// the commands nor the router nor a job.
void handle_teams_owner_message(const TeamsInbound& message, const agent::SessionTurnRunner& run) {
  const foundation::ScanReport report = foundation::scan_prompt_injection(message.text, "teams_inbound");
  if (report.recommendation == foundation::ScanRecommendation::block) {
    static_cast<void>(teams_reply(message, message.text, "safety", kTeamsSafetyText));
    foundation::AuditEvent event;
    event.kind = "teams.dropped_injection";
    event.severity = "warning";
    event.summary = "Dropped Teams message flagged as prompt-injection";
    event.surface = "teams";
    // The audit event holds a hash of the chat id and the number of flags, not the chat id or the
    // note's text.
    event.details = Json{{"chat_id_sha256", sha256_hex_text(message.chat_id)}, {"flags", report.flags.size()}};
    static_cast<void>(foundation::append_audit_event(std::move(event)));
    return;
  }
  const std::string trimmed(unicode::trim_white_space(message.text));
  auto binding = authority::teams_owner_binding();
  // Both optionals are dereferenced below, by the router call and by handle_teams_job; this is
  // their one check.
  if (!binding || !binding->principal || !binding->bindingGeneration) return;
  // Only a whole note counts as a command: " Status " matches after trimming and lowering, while
  // "status of my job" goes on to the router.
  const std::string lowered = unicode::ascii_lower(trimmed);
  if (lowered == "help" || lowered == "/help") {
    static_cast<void>(teams_reply(message, trimmed, "help", kTeamsHelpText));
    return;
  }
  if (lowered == "status" || lowered == "/status") {
    const std::string text =
        "\xE2\x96\xB6 Active jobs: " + std::to_string(jobs::count_jobs_under_way()) + "\nBot: connected\nLoop: running";
    static_cast<void>(teams_reply(message, trimmed, "status", text));
    return;
  }
  const channel_routing::RouteOutcome routed =
      channel_routing::route_inbound_message({trimmed, teams_conversation_key(message.chat_id), *binding->principal,
                                              *binding->bindingGeneration, authority::RequestIngress::paired_teams},
                                             run);
  if (routed.kind == channel_routing::RouteOutcome::Kind::replied) {
    static_cast<void>(teams_reply(message, trimmed, "quick", routed.reply));
    return;
  }
  // Any outcome other than a quick reply becomes a job, with the classification the router gave
  // it.
  handle_teams_job(message, trimmed, *binding, routed.classification, run);
}

// The task has no caller to take an error, so a failure of the steps is turned into a log line
// here.
void run_teams_job(const std::string& chat_id, const std::string& job_id, const agent::SessionTurnRunner& run) {
  auto done = teams_job_steps(chat_id, job_id, run);
  if (!done) diagnostic_line("teams", "job " + job_id + " failed: " + done.error().code + " " + done.error().message);
}

}  // namespace zorvik::teams
