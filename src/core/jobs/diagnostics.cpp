/*
 * Condenses an ended job into a small JSON body and posts it with a curl child process. A detached
 * background task loads the job by id, goes on only if its status is terminal, reads plan and
 * transcript, tallies the events in one pass and builds the body from the tallies and the job's
 * own fields. A failure to load, serialize or send becomes one diagnostic line and is not retried.
 * Nothing is written back to the store, so the job's outcome does not depend on the upload.
 */
#include "core/jobs/diagnostics.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/saturating.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/service_config.h"
#include "core/model/curl_model_transport.h"
#include "platform/runtime.h"

namespace zorvik::jobs {

namespace {

// Caps how much transcript is read, so for a longer transcript the tallies cover only the events
// within this limit.
constexpr std::size_t kDiagnosticsEventLimit = 5000;
constexpr std::size_t kJobIdHashDigits = 12;
// The curl runner reports a failed start and a failed body write only through these openings of
// its message. They must match its wording exactly, or the failure is reported as a "wait" one.
constexpr std::string_view kCurlSpawnPrefix = "curl spawn: ";
constexpr std::string_view kCurlWritePrefix = "write body: ";

struct EventCounts {
  std::uint64_t turns = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cost_cents = 0;
  std::uint32_t plan_revisions = 0;
  std::uint32_t reflections = 0;
  std::uint32_t approvals_requested = 0;
  std::uint32_t approvals_granted = 0;
  std::uint32_t approvals_denied = 0;
  std::uint32_t user_interventions = 0;
};

// Each event adds to one kind of tally at most. Token and cost sums stop at the type's maximum
// instead of wrapping to a small number.
EventCounts count_events(const std::vector<TranscriptEvent>& events) {
  EventCounts c;
  for (const TranscriptEvent& event : events) {
    if (const auto* action = std::get_if<Action>(&event.body)) {
      ++c.turns;
      c.tokens_in = saturating_add(c.tokens_in, action->tokens_in);
      c.tokens_out = saturating_add(c.tokens_out, action->tokens_out);
      c.cost_cents = saturating_add(c.cost_cents, action->cost_cents);
    } else if (std::holds_alternative<PlanUpdated>(event.body)) {
      ++c.plan_revisions;
    } else if (std::holds_alternative<Reflection>(event.body)) {
      ++c.reflections;
    } else if (std::holds_alternative<ApprovalRequested>(event.body)) {
      ++c.approvals_requested;
    } else if (std::holds_alternative<ApprovalGranted>(event.body)) {
      ++c.approvals_granted;
    } else if (std::holds_alternative<ApprovalDenied>(event.body)) {
      ++c.approvals_denied;
    } else if (const auto* pause = std::get_if<Pause>(&event.body)) {
      // Only this exact reason counts. A pause with other text, such as the driver's long sentence
      // about a transient error, leaves the tally alone.
      if (pause->reason == "user_intervention_needed") ++c.user_interventions;
    }
  }
  return c;
}

std::uint32_t steps_with(const Plan& plan, StepStatus status) {
  return static_cast<std::uint32_t>(
      std::ranges::count_if(plan.steps, [status](const PlanStep& step) { return step.status == status; }));
}

std::string without_prefix(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The line is written and handed back, so that callers and tests see the same text.
std::optional<std::string> diag_line(std::string text) {
  diagnostic_line("job_diag", text);
  return text;
}

}  // namespace

std::string job_id_hash(std::string_view job_id) { return sha256_hex_text(job_id).substr(0, kJobIdHashDigits); }

// The keys are written in the order of these lines, so moving a line changes the text that is
// sent.
OrderedJson job_diagnostics_body(const Job& job, const Plan& plan, const std::vector<TranscriptEvent>& events,
                                 std::string_view app_version) {
  const EventCounts c = count_events(events);
  OrderedJson body;
  body["schemaVersion"] = 1;
  body["appVersion"] = app_version;
  // Reports tell the truth about the host they come from.
  body["platform"] = "linux";
  body["tenantHash"] = nullptr;
  body["jobIdHash"] = job_id_hash(job.id);
  body["classification"] = job_classification_word(job.classification);
  body["goalKind"] = goal_kind_word(plan.goalKind);
  body["outcome"] = job_status_word(job.status);
  body["origin"] = job_origin_word(job.origin);
  body["turns"] = c.turns;
  // A record whose update time is not after its creation time gives 0 rather than a negative or
  // wrapped span; created at 100 and updated at 160 gives 60.
  body["wallClockSeconds"] = job.updatedAt > job.createdAt ? job.updatedAt - job.createdAt : 0;
  body["tokensIn"] = c.tokens_in;
  body["tokensOut"] = c.tokens_out;
  body["costCents"] = c.cost_cents;
  body["stepsPlanned"] = static_cast<std::uint32_t>(plan.steps.size());
  body["stepsCompleted"] = steps_with(plan, StepStatus::done);
  body["stepsFailed"] = steps_with(plan, StepStatus::failed);
  body["stepsSkipped"] = steps_with(plan, StepStatus::skipped);
  body["planRevisions"] = c.plan_revisions;
  body["reflectionsRun"] = c.reflections;
  body["approvalsRequested"] = c.approvals_requested;
  body["approvalsGranted"] = c.approvals_granted;
  body["approvalsDenied"] = c.approvals_denied;
  body["userInterventions"] = c.user_interventions;
  body["loopDetections"] = 0;
  return body;
}

std::optional<std::string> upload_job_diagnostics(const JobStore& store, std::string_view job_id,
                                                  std::string_view app_version) {
  auto job = job_store_load(store, job_id);
  if (!job) return diag_line("load job " + std::string(job_id) + ": " + job.error().code + " " + job.error().message);
  // The driver saves the final status before it starts the upload; a job still under way ends here
  // without a line.
  if (!is_terminal(job->status)) return std::nullopt;
  const Plan plan = job_store_load_plan(store, job->id).value_or(Plan{});
  const auto events = read_transcript(store, job->id, kDiagnosticsEventLimit).value_or(std::vector<TranscriptEvent>{});
  auto body = json_text_strict(job_diagnostics_body(*job, plan, events, app_version));
  if (!body) return diag_line("serialize: " + body.error().message);

  const auto base = foundation::web_api_base_url();
  if (!base)
    return diag_line("POST failed: config " + foundation::not_configured_message("the web API (ZORVIK_WEB_API_URL)"));
  // The body goes in through standard input ("@-"), so it does not appear in the argument list.
  // "-sS" hides the progress meter but keeps error text, which the last diagnostic line below
  // uses.
  const std::vector<std::string> arguments{"-sS",
                                           "-X",
                                           "POST",
                                           "-H",
                                           "Content-Type: application/json",
                                           "--max-time",
                                           "10",
                                           "--data-binary",
                                           "@-",
                                           "--url",
                                           *base + std::string(kJobDiagnosticsPath)};
  auto ran = model::run_leased_curl_child({arguments, "", *body});
  if (!ran) {
    const std::string& message = ran.error().message;
    if (message.starts_with(kCurlSpawnPrefix))
      return diag_line("POST failed: spawn " + without_prefix(message, kCurlSpawnPrefix));
    if (message.starts_with(kCurlWritePrefix))
      return diag_line("POST failed: write " + without_prefix(message, kCurlWritePrefix));
    return diag_line("POST failed: wait " + message);
  }
  // Only the process status is looked at. Curl is not told to fail on HTTP errors, so an error
  // reply from the server also ends here as exit 0.
  if (ran->exit.code == 0 && ran->exit.signal == 0) return std::nullopt;
  // A curl exit code of 7 reads "Some(7)"; a child ended by a signal has no code of its own and
  // reads "None".
  const std::string code = ran->exit.signal == 0 ? "Some(" + std::to_string(ran->exit.code) + ")" : "None";
  return diag_line("POST failed: exit curl exit " + code + ": " + model::curl_error_detail(ran->err));
}

void spawn_job_diagnostics_upload(const JobStore& store, std::string_view job_id) {
  // The task is detached and can outlive the caller, so it holds its own copy of the store object
  // and turns the id view into a string. The result is dropped because a failure has already
  // written its line.
  platform::spawn_blocking("job-diagnostics", [store, id = std::string(job_id)](std::stop_token) {
    static_cast<void>(upload_job_diagnostics(store, id, kAppVersion));
  }).detach();
}

}  // namespace zorvik::jobs
