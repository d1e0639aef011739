/*
 * Turns the arguments of a job request into a stored job, either plain or carrying authority
 * derived from an owner's grant. Both paths share prepare_job_from_args, which checks the input
 * and pins the context. The authorized path then checks the parent grant, derives a grant for the
 * new job and seals the owner's text before it changes the job's authorization fields. The store
 * is opened only after this work has succeeded, and the caller gets a summary of the stored job.
 */
#include "core/jobs/job_create.h"

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/runtime_backend.h"
#include "core/jobs/job_context.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"

namespace zorvik::jobs {

namespace {

Error job_create_invalid(std::string message) { return tool_error_with_message("invalid", std::move(message)); }

// Matches the folded word exactly: "Single_Step" gives single_step_job, while " quick_reply" with
// its leading space falls through to multi_step_job.
JobClassification classification_of(const std::optional<std::string>& word) {
  if (!word) return JobClassification::multi_step_job;
  const std::string folded = unicode::ascii_lower(*word);
  if (folded == "quick_reply") return JobClassification::quick_reply;
  if (folded == "single_step" || folded == "single_step_job") return JobClassification::single_step_job;
  return JobClassification::multi_step_job;
}

// An unknown word is not refused but counts as user_chat, so a misspelt origin still creates a
// job.
JobOrigin origin_of(const std::optional<std::string>& word) {
  if (!word) return JobOrigin::user_chat;
  const std::string folded = unicode::ascii_lower(*word);
  if (folded == "scheduled_task") return JobOrigin::scheduled_task;
  if (folded == "telegram") return JobOrigin::telegram;
  if (folded == "voice_session") return JobOrigin::voice_session;
  if (folded == "resume") return JobOrigin::resume;
  return JobOrigin::user_chat;
}

// Blank text becomes absent, so a label of spaces is stored like one that was never given.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// In "shadow" mode a failed build costs only the envelope; in "external-retrieval" it refuses
// the job, since the job would otherwise run outside the policy it must be decided under.
Result<void> pin_job_context(Job& job) {
  // The mode is chosen by the installation's key and not by the job, so jobs of one installation
  // share it while the settings stay the same.
  const std::string_view mode = context_mode_for(job_subject_key());
  if (mode == kContextModeLegacy) return {};
  auto envelope = build_job_context_envelope(job.goal);
  if (envelope) {
    job.contextEnvelope = std::move(*envelope);
    return {};
  }
  if (mode == kContextModeExternalRetrieval)
    return fail(job_create_invalid("policy_context_unavailable: " + envelope.error().message));
  // Reached in shadow mode alone: the job goes on without an envelope and this line is the trace
  // of why.
  diagnostic_line("kelvar-context", "job shadow context failed: " + envelope.error().message);
  return {};
}

Json created_job_result(const Job& job) { return Json{{"job", job_summary_json(job)}}; }

Result<Job> store_created_job(Job job) {
  auto store = ZORVIK_TRY(open_default());
  return job_store_create(store, std::move(job));
}

}  // namespace

// Order and duplicates are kept: " a ", "  ", "a" gives "a", "a".
std::vector<std::string> normalize_context_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& term : terms) {
    const std::string_view trimmed = unicode::trim_white_space(term);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Result<Job> prepare_job_from_args(const JobsCreateArgs& args) {
  const std::string_view goal = unicode::trim_white_space(args.goal);
  if (goal.empty()) return fail(job_create_invalid("goal is empty"));
  Job job = job_new(std::string(goal), classification_of(args.classification), origin_of(args.origin));
  // Called for its refusal alone; the name recorded below comes from default_runtime_backend.
  if (auto backend = foundation::select_agent_runtime_backend(std::nullopt); !backend)
    return fail(job_create_invalid(backend.error().message));
  job.runtimeBackend = std::string(default_runtime_backend());
  job.chatId = args.chatId;
  job.label = trimmed_or_absent(args.label);
  job.dependsOn = normalize_context_terms(args.dependsOn.value_or(std::vector<std::string>{}));
  job.parentTaskId = trimmed_or_absent(args.parentTaskId);
  // Comes last, so input refused by the checks above never starts a context build. It reads the
  // trimmed goal, which the authorized path replaces only afterwards.
  ZORVIK_TRY(pin_job_context(job));
  return job;
}

Result<Job> create_job_from_args(const JobsCreateArgs& args) {
  auto job = ZORVIK_TRY(prepare_job_from_args(args));
  return store_created_job(std::move(job));
}

Result<Json> execute_jobs_create(const JobsCreateArgs& args) {
  auto job = ZORVIK_TRY(create_job_from_args(args));
  return created_job_result(job);
}

namespace {

// Everything up to the store: the prepared job with the owner's authority attached.
Result<Job> prepare_authorized_job(const JobsCreateArgs& args, const JobsCreateAuthority& authority) {
  auto job = ZORVIK_TRY(prepare_job_from_args(args));
  const authority::RequestGrant& parent = authority.parent;
  // Ties the text to the grant: without this check, words other than those the parent was minted
  // from could be sealed into the job under its authority.
  if (sha256_hex_text(authority.owner_text) != parent.sourceMessageSha256)
    return fail(job_create_invalid("job authorization source text does not match the verified owner digest"));
  // Offsets count from zero, so with a limit of 3 the offsets 0, 1 and 2 pass and 3 is refused. A
  // grant whose expiry equals now_ms has already expired.
  if (authority.use_offset >= parent.useLimit || authority.now_ms >= parent.expiresAtMs)
    return fail(job_create_invalid("parent owner authorization has no remaining lifetime or uses"));
  // Pairs the parent with the caller's principal so that the binding check can compare it with the
  // live desktop binding before a grant is derived.
  const authority::VerifiedRequestGrant verified{parent, std::string(authority.owner_principal), {}, 0};
  if (auto bound = authority::verify_request_binding(verified, authority.desktop_binding); !bound)
    return fail(job_create_invalid("owner binding is stale: " + bound.error().code));
  // Takes the new job's id, so the job must be prepared first and its id must not change
  // afterwards.
  auto derived = derive_job_request_grant(authority.session, parent, job.id, parent.useLimit, authority.now_ms);
  if (!derived) return fail(job_create_invalid("derive job authorization: " + derived.error().code));
  // Attaching authority happens once per job; a job that already carries a grant, a source digest
  // or a sealed text is refused, not overwritten.
  if (job.requestGrant || job.authorizationSourceSha256 || job.authorizationSourceSealed)
    return fail(job_create_invalid("job authorization is already attached and cannot be replaced"));

  const std::string& digest = parent.sourceMessageSha256;
  // Declared outside the block so the sealed text outlives the identity, which is held no longer
  // than the sealing needs.
  std::optional<SealedText> sealed;
  {
    // The identity's key pair wipes its seed when this scope ends.
    auto identity = authority::load_strict_device_identity();
    if (!identity) return fail(job_create_invalid("load device key: " + identity.error().code));
    // The job's id and the owner digest go into the seal's associated data, so the values used
    // here must be the ones stored with the job.
    auto sealing = seal_host_state(authority.owner_text, job_authorization_source_aad(job.id, digest), *identity);
    if (!sealing) return fail(job_create_invalid("seal owner job source: " + sealing.error().code));
    sealed = std::move(*sealing);
  }
  // Every step that can refuse is behind us, so the fields below are set together and no error
  // return leaves a job with only part of its authority.
  job.requestGrant = std::move(*derived);
  job.authorizationOwnerPrincipal = std::string(authority.owner_principal);
  job.authorizationBindingGeneration = parent.bindingGeneration;
  job.authorizationOriginMessageId = parent.rootGrantId;
  // Keeps which use of the parent this job took, as checked against the limit above.
  job.authorizationUseOffset = authority.use_offset;
  job.authorizationSourceSha256 = digest;
  job.authorizationSourceSealed = std::move(sealed);
  // Fixed texts replace the goal and label from the arguments, so the stored job shows neither;
  // the owner's request is carried in the sealed text. This must follow the context pin, which
  // needs the real goal.
  job.goal = std::string(kOwnerJobGoal);
  job.label = std::string(kOwnerJobLabel);
  job.summary = std::string(kOwnerRequestJobSummary);
  return job;
}

}  // namespace

Result<Json> jobs_create_authorized_tool(const JobsCreateArgs& args, const JobsCreateAuthority& authority) {
  // A refusal returns here, before store_created_job opens the store.
  auto job = ZORVIK_TRY(prepare_authorized_job(args, authority));
  auto stored = ZORVIK_TRY(store_created_job(std::move(job)));
  return created_job_result(stored);
}

}  // namespace zorvik::jobs
