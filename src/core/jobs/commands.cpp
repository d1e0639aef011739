/*
 * Turns requests about jobs into reads and changes of the default job store. A page command's
 * arguments, where it takes them, are parsed before the store is opened, and each call opens the
 * store anew, so the bodies share nothing but what is stored. Pause, resume and approval change
 * the loaded job's status and add an event to its transcript, while cancelling is left to
 * settle_job. The transcript is also read back: pending_approval works out from it which request
 * is still open, and an answer must match that request. Before a job resumes, the owner's
 * authority behind it is checked again.
 */
#include "core/jobs/commands.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/clock.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/plan.h"
#include "core/jobs/settle.h"
#include "core/jobs/transcript.h"

namespace zorvik::jobs {

namespace {

// An absent text becomes JSON null, so the key itself stays in the reply.
Json null_or_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A job as the owner's pages see it: the record, and for a job the owner's own words authorised,
// those words as "ownerRequest", opened here on the device that sealed them, so that the owner can
// tell two such jobs apart (the record keeps its placeholder goal, which is what a model reads).
// A seal that does not open adds nothing and says nothing (the pages ask again every few
// seconds; the job's own run reports a seal that fails): the page then shows the placeholder.
OrderedJson job_for_owner(const Job& job) {
  // Only the list and get commands answer through here. Pause, resume, cancel and approve reply
  // with plain job_to_json, so "ownerRequest" is not added to their answers.
  OrderedJson out = job_to_json(job);
  if (auto opened = open_owner_job_source(job); opened && *opened) out["ownerRequest"] = std::move(**opened);
  return out;
}

}  // namespace

Result<Json> cli_tasks_list_body() {
  auto store = ZORVIK_TRY(open_default());
  auto jobs = ZORVIK_TRY(job_store_list(store));
  Json tasks = Json::array();
  for (const Job& job : jobs) {
    tasks.push_back(Json{{"createdAt", job.createdAt},
                         {"label", job_short_label(job)},
                         {"progress", null_or_text(job.progress)},
                         {"status", job_status_display_name(job.status)},
                         {"taskId", job.id},
                         {"updatedAt", job.updatedAt},
                         {"waitingReason", null_or_text(job.waitingReason)}});
  }
  return Json{{"tasks", std::move(tasks)}};
}

Result<Json> cli_tasks_status_body(std::string_view task_id) {
  auto store = ZORVIK_TRY(open_default());
  auto job = ZORVIK_TRY(job_store_load(store, task_id));
  std::size_t done = 0;
  std::size_t total = 0;
  if (auto plan = job_store_load_plan(store, job.id)) {
    total = plan->steps.size();
    // Skipped steps count towards the total but not as done: with four steps, two done and one
    // skipped, the task shows 2 of 4.
    done = static_cast<std::size_t>(
        std::ranges::count_if(plan->steps, [](const PlanStep& step) { return step.status == StepStatus::done; }));
  }
  return Json{{"goal", job.goal},
              {"label", job_short_label(job)},
              {"progress", null_or_text(job.progress)},
              {"status", job_status_display_name(job.status)},
              {"stepsDone", done},
              {"stepsTotal", total},
              {"taskId", job.id},
              {"waitingReason", null_or_text(job.waitingReason)}};
}

namespace {

using foundation::CommandOutcome;
using foundation::CommandRequest;

// How many of the newest transcript events are searched for an open approval; a request older than
// that is treated as not pending.
constexpr std::size_t kApprovalWindow = 5000;
// The transcript tail's length when the call gives no limit, and below it the most a call can get.
constexpr std::uint32_t kDefaultTail = 50;
constexpr std::uint32_t kMaxTail = 5000;

// Returns a bare std::unexpected, so the same helper serves the command bodies and named_job,
// whose success types differ.
std::unexpected<OrderedJson> job_command_failure(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

Error job_command_invalid(std::string message) { return tool_error_with_message("invalid", std::move(message)); }

// These statuses bar both pause and resume. Paused and waiting_user are not among them, so such a
// job can still be moved on.
bool is_terminal_status(JobStatus status) {
  return status == JobStatus::done || status == JobStatus::failed || status == JobStatus::cancelled;
}

// The store and the job a call's "args" names; the reply to send instead when either fails.
struct NamedJob {
  JobStore store;
  Job job;
};
// Arguments are read first, so a malformed call is refused before the store is opened. The result
// owns both store and job, which lets the caller change the job and append to its transcript
// through the same store.
std::expected<NamedJob, OrderedJson> named_job(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_job_id_args));
  auto store = open_default();
  if (!store) return job_command_failure(store.error());
  auto job = job_store_load(*store, args.job_id);
  if (!job) return job_command_failure(job.error());
  return NamedJob{std::move(*store), std::move(*job)};
}

std::string job_status_text(const Job& job) { return std::string(job_status_display_name(job.status)); }

}  // namespace

Result<JobIdArgs> read_job_id_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "JobIdArgs"));
  auto id = ZORVIK_TRY(json_field::string(value, "job_id"));
  return JobIdArgs{std::move(id)};
}

Result<RunArgs> read_run_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "RunArgs"));
  auto id = ZORVIK_TRY(json_field::string(value, "job_id"));
  RunArgs args{std::move(id), std::nullopt};
  // Null is treated like an absent key and leaves max_turns empty; any other value must pass as a
  // 32-bit number or the whole record is refused.
  if (const auto it = value.find("max_turns"); it != value.end() && !it->is_null()) {
    args.max_turns = ZORVIK_TRY(json_field::u32(value, "max_turns"));
  }
  return args;
}

Result<ApproveArgs> read_approve_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "ApproveArgs"));
  ApproveArgs args;
  // Each key is paired with the member it fills. The keys are read in this order and the first one
  // that fails decides the error.
  for (auto [key, into] : {std::pair{"job_id", &args.job_id}, std::pair{"step_id", &args.step_id},
                           std::pair{"action_name", &args.action_name}}) {
    auto text = ZORVIK_TRY(json_field::string(value, key));
    *into = std::move(text);
  }
  args.approve = ZORVIK_TRY(json_field::boolean(value, "approve"));
  return args;
}

Result<TailArgs> read_tail_args(const Json& value) {
  static constexpr std::string_view kFields[] = {"job_id", "limit"};
  // Both accepted forms come back as one keyed record, so the fields below are read by name
  // whichever form was sent.
  auto record = ZORVIK_TRY(
      json_field::record(value, "TailArgs", kFields, json_field::UnknownKeys::skip, json_field::ArrayForm::accepted));
  TailArgs args;
  args.job_id = ZORVIK_TRY(json_field::string(record, "job_id"));
  if (const auto it = record.find("limit"); it != record.end() && !it->is_null()) {
    args.limit = ZORVIK_TRY(json_field::u32(record, "limit"));
  }
  return args;
}

std::uint32_t job_grant_use_count(const Job& job) {
  // If more iterations remain than the job began with, the plain subtraction would be below zero,
  // so the use is taken as 0 instead.
  const std::uint64_t used = job.budget.initialIterations > job.budget.iterationsRemaining
                                 ? job.budget.initialIterations - job.budget.iterationsRemaining
                                 : 0;
  // With 10 initial iterations, 7 remaining and an offset of 2, this gives 3 * 6 + 2 = 20. The sum
  // is kept in 64 bits so that a value too large for the result is seen and capped, not wrapped to
  // a small count.
  const std::uint64_t count = used * 6 + job.authorizationUseOffset;
  return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(count);
}

// Finds the open request in one backward pass. Answers met on the way are remembered by step and
// action, so a request reached later in the pass is known to be answered if its pair is in the
// set.
Result<std::optional<PendingApproval>> pending_approval(const JobStore& store, const Job& job) {
  auto events = ZORVIK_TRY(read_transcript(store, job.id, kApprovalWindow));
  std::set<std::pair<std::string, std::string>> answered;
  // The direction matters. For request, grant, request of the same pair, the newest request is met
  // while the set is still empty and is returned as open; for request, denial, the denial is met
  // first and the request is passed over.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* granted = std::get_if<ApprovalGranted>(&it->body)) {
      answered.emplace(granted->step_id, granted->action_name);
    } else if (const auto* denied = std::get_if<ApprovalDenied>(&it->body)) {
      answered.emplace(denied->step_id, denied->action_name);
    } else if (const auto* requested = std::get_if<ApprovalRequested>(&it->body)) {
      if (!answered.contains({requested->step_id, requested->action_name}))
        return std::optional<PendingApproval>(PendingApproval{requested->step_id, requested->action_name, it->ts});
    }
  }
  return std::optional<PendingApproval>();
}

Result<void> recheck_job_owner_authority(const Job& job) {
  if (!job.requestGrant) return {};
  // The three bindings are dereferenced without a further check when the grant use is built below,
  // so each must be proved present here.
  if (!job.authorizationOwnerPrincipal) return fail(job_command_invalid("job owner principal binding is missing"));
  if (!job.authorizationBindingGeneration)
    return fail(job_command_invalid("job pairing generation binding is missing"));
  if (!job.authorizationSourceSha256) return fail(job_command_invalid("job authorization source digest is missing"));

  // Two outcomes are told apart: a credential that cannot be read is an "io" error, and one that
  // is not there at all is "invalid".
  auto credential = foundation::read_bearer_credential_entry();
  if (!credential) return fail(tool_error_with_message("io", "load owner credential: " + credential.error().message));
  if (!*credential) return fail(job_command_invalid("owner credential is not configured"));
  // Only the tenant is needed: the token is wiped here, before anything else is checked.
  const std::string tenant = std::move((*credential)->user_name);
  // The reset destroys the whole entry, so the tenant has to be moved out before it.
  credential->reset();

  // The time is taken once, so the standing grant and the request grant are judged at the same
  // moment.
  const std::uint64_t now = now_unix_ms();
  auto standing = authority::resolve_standing_grant(tenant, now);
  if (!standing) return fail(job_command_invalid("owner mandate is stale: " + standing.error().code));
  const authority::RequestGrant& grant = *job.requestGrant;
  // The use names this job and its present use count, so the grant is tested against what the job
  // has already spent, not as if it were new.
  const authority::RequestGrantUse use{
      *job.authorizationOwnerPrincipal, *job.authorizationBindingGeneration, grant.turnId,
      std::string_view(job.id),         *job.authorizationSourceSha256,      job_grant_use_count(job)};
  auto verified = authority::verify_request_grant(grant, *standing, use, now);
  if (!verified) return fail(job_command_invalid("job request grant is stale: " + verified.error().code));
  // Needs the result of the verification above as well as the standing grant's id, so it can only
  // come last.
  if (auto bound = authority::verify_request_binding(*verified, standing->grantId); !bound)
    return fail(job_command_invalid("job owner binding is stale: " + bound.error().code));
  return {};
}

CommandOutcome jobs_list_body(const CommandRequest&) {
  auto store = open_default();
  if (!store) return job_command_failure(store.error());
  auto jobs = job_store_list(*store);
  if (!jobs) return job_command_failure(jobs.error());
  OrderedJson out = OrderedJson::array();
  // A seal that does not open costs a job only its "ownerRequest"; the job is still listed.
  for (const Job& job : *jobs) out.push_back(job_for_owner(job));
  return out;
}

CommandOutcome jobs_get_body(const CommandRequest& call) {
  auto named = ZORVIK_TRY(named_job(call));
  return job_for_owner(named.job);
}

// Goes straight to the plan without loading the job. Unlike the task status, which then shows 0
// steps, a plan that fails to load is reported as a failure here.
CommandOutcome jobs_get_plan_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_job_id_args));
  auto store = open_default();
  if (!store) return job_command_failure(store.error());
  auto plan = job_store_load_plan(*store, args.job_id);
  if (!plan) return job_command_failure(plan.error());
  return plan_to_json(*plan);
}

CommandOutcome jobs_pause_body(const CommandRequest& call) {
  auto named = ZORVIK_TRY(named_job(call));
  Job& job = named.job;
  if (is_terminal_status(job.status))
    return job_command_failure(job_command_invalid("job " + job.id + " is " + job_status_text(job) + "; cannot pause"));
  // Set before the append, which is handed the job in its new state. Pausing a job that is already
  // paused is accepted and records another Pause event.
  job.status = JobStatus::paused;
  if (auto appended = append_transcript_event(named.store, job, Pause{"user_request"}); !appended)
    return job_command_failure(appended.error());
  return job_to_json(job);
}

CommandOutcome jobs_resume_body(const CommandRequest& call) {
  auto named = ZORVIK_TRY(named_job(call));
  Job& job = named.job;
  if (is_terminal_status(job.status))
    return job_command_failure(
        job_command_invalid("job " + job.id + " is " + job_status_text(job) + "; cannot resume"));
  // Checked before anything is changed, so a refused resume leaves the job's status and transcript
  // as they were.
  if (auto held = recheck_job_owner_authority(job); !held) return job_command_failure(held.error());
  job.status = JobStatus::running;
  job.waitingReason.reset();
  if (auto appended = append_transcript_event(named.store, job, Resume{}); !appended)
    return job_command_failure(appended.error());
  return job_to_json(job);
}

CommandOutcome jobs_cancel_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_job_id_args));
  auto store = open_default();
  if (!store) return job_command_failure(store.error());
  // Takes the id, not a loaded job, and no status is checked here; whatever settle_job returns is
  // the answer.
  auto job = settle_job(*store, args.job_id);
  if (!job) return job_command_failure(job.error());
  return job_to_json(*job);
}

CommandOutcome jobs_pending_approval_body(const CommandRequest& call) {
  auto named = ZORVIK_TRY(named_job(call));
  auto pending = pending_approval(named.store, named.job);
  if (!pending) return job_command_failure(pending.error());
  // No open request is a normal answer, null, not a failure.
  if (!*pending) return OrderedJson(nullptr);
  OrderedJson out = OrderedJson::object();
  out["step_id"] = (*pending)->step_id;
  out["action_name"] = (*pending)->action_name;
  out["requested_at"] = (*pending)->requested_at;
  // A request can be open while the job has another status, for example after a pause. This flag
  // tells the caller whether jobs_approve_action_body would get past its status check.
  out["job_waiting_user"] = named.job.status == JobStatus::waiting_user;
  return out;
}

CommandOutcome jobs_approve_action_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_approve_args));
  auto store = open_default();
  if (!store) return job_command_failure(store.error());
  auto loaded = job_store_load(*store, args.job_id);
  if (!loaded) return job_command_failure(loaded.error());
  Job& job = *loaded;
  if (job.status != JobStatus::waiting_user)
    return job_command_failure(
        job_command_invalid("job " + job.id + " not waiting for approval (status=" + job_status_text(job) + ")"));
  // Only the approval the job holds open may be answered: a stale or mistaken pair would
  // otherwise preapprove an action for the rest of the job's life, and a retry record twice.
  auto pending = pending_approval(*store, job);
  if (!pending) return job_command_failure(pending.error());
  // Both parts must match: an answer for the right action but another step is refused.
  if (!*pending || (*pending)->step_id != args.step_id || (*pending)->action_name != args.action_name)
    return job_command_failure(
        job_command_invalid("no pending approval for step " + args.step_id + " action " + args.action_name));
  TranscriptBody answer = args.approve ? TranscriptBody(ApprovalGranted{args.step_id, args.action_name})
                                       : TranscriptBody(ApprovalDenied{args.step_id, args.action_name});
  // Once this event is recorded, pending_approval counts the pair as answered. The job's status
  // and preapproved list change only if the append succeeds.
  if (auto appended = append_transcript_event(*store, job, std::move(answer)); !appended)
    return job_command_failure(appended.error());
  if (args.approve) {
    // The list holds action names without their step, so a grant given in one step is not tied to
    // that step. The search keeps a name from being listed twice.
    auto& preapproved = job.safetyEnvelope.preapproved;
    if (std::find(preapproved.begin(), preapproved.end(), args.action_name) == preapproved.end())
      preapproved.push_back(args.action_name);
    job.status = JobStatus::running;
    job.waitingReason.reset();
  } else {
    // A denial does not end the job: paused is not a terminal status, so the job can be resumed
    // later, which also clears this reason.
    job.status = JobStatus::paused;
    job.waitingReason = "Approval denied for " + args.action_name;
  }
  // The preapproved list, status and reason were changed after the append, so they need this save
  // of their own.
  if (auto saved = job_store_save(*store, job); !saved) return job_command_failure(saved.error());
  return job_to_json(job);
}

CommandOutcome jobs_tail_transcript_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_tail_args));
  // No limit gives 50, a limit of 0 gives 1 and a limit of 9000 gives 5000.
  const std::uint32_t count = std::clamp<std::uint32_t>(args.limit.value_or(kDefaultTail), 1, kMaxTail);
  auto store = open_default();
  if (!store) return job_command_failure(store.error());
  auto events = read_transcript(*store, args.job_id, count);
  if (!events) return job_command_failure(events.error());
  OrderedJson out = OrderedJson::array();
  for (const TranscriptEvent& event : *events) out.push_back(transcript_event_to_json(event));
  return out;
}

}  // namespace zorvik::jobs
