// Background jobs the assistant creates from inside a turn (the tool jobs.create): the tool's
// arguments made into a new job, checked and pinned to the instruction context it was decided in,
// and, when the turn holds the owner's request grant, bound to a grant derived from it with the
// owner's own words sealed in place of the assistant's goal. The broker runs both executors after
// the host pin; they only create the job, the job driver runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/jobs/job_grant.h"
#include "core/jobs/job_record.h"

namespace zorvik::jobs {

inline constexpr std::string_view kOwnerRequestJobSummary = "Owner-authorized background request";

// The tool's arguments as the broker read them: the optional texts only when the key held a text.
struct JobsCreateArgs {
  std::string goal;
  std::optional<std::string> classification;
  std::optional<std::string> origin;
  std::optional<std::string> chatId;
  std::optional<std::string> label;
  std::optional<std::string> parentTaskId;
  std::optional<std::vector<std::string>> dependsOn;
};

// The texts trimmed, the empty ones dropped, in order.
std::vector<std::string> normalize_context_terms(const std::vector<std::string>& terms);

// A new, unstored job from the arguments: goal trimmed ("invalid" "goal is empty"), the
// classification and origin words mapped (case folded, not trimmed; unknown words give
// multi_step_job and user_chat), the runtime backend checked ("invalid" with the check's text),
// label and parent trimmed or absent, and the context envelope pinned as the installation's
// context mode says ("invalid" "policy_context_unavailable: ..." when it must be and cannot).
// Writes nothing but an image goal's context grant.
Result<Job> prepare_job_from_args(const JobsCreateArgs& args);
// The prepared job created in the default jobs store; the store is opened only once the job is
// prepared, so a refused job leaves nothing behind.
Result<Job> create_job_from_args(const JobsCreateArgs& args);

// {"job": summary} of the job created from the arguments alone.
Result<Json> execute_jobs_create(const JobsCreateArgs& args);

// What a turn holding the owner's request grant brings to jobs.create.
struct JobsCreateAuthority {
  JobGrantAuthority session;
  const authority::RequestGrant& parent;
  // The owner principal verified with the parent grant, and the session's live native binding.
  std::string_view owner_principal;
  std::string_view desktop_binding;
  // The owner's message the parent grant was minted from.
  std::string_view owner_text;
  // This call's use of the parent grant as the broker counts it, and the dispatch time.
  std::uint32_t use_offset = 0;
  std::uint64_t now_ms = 0;
};

// {"job": summary} of a job that works from the owner's sealed words under a grant derived from
// the parent: owner text matching the parent's digest, uses and lifetime left, the owner binding
// still active, the derivation and the seal all succeed before anything is stored. Each refusal
// is "invalid" with its own text.
Result<Json> jobs_create_authorized_tool(const JobsCreateArgs& args, const JobsCreateAuthority& authority);

}  // namespace zorvik::jobs
