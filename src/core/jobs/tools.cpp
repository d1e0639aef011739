/*
 * Carries the three job tools from raw JSON arguments to a JSON result. Each row of the table
 * pairs a reader, which turns the arguments into a typed record inside a std::any, with a run
 * function that checks the host pin and then takes that record back out. Status and cancel go on
 * to bodies that can also be called directly with a store; create chooses between the owner's
 * authority and the arguments alone. Only the status results pass through the output cap.
 */
#include "core/jobs/tools.h"

#include <algorithm>
#include <any>
#include <array>
#include <utility>

#include "base/unicode.h"
#include "core/authority/call_grants.h"
#include "core/jobs/job_create.h"
#include "core/jobs/job_record.h"
#include "core/jobs/settle.h"
#include "core/toolkit/arguments.h"

namespace zorvik::jobs {

namespace {

constexpr std::size_t kJobToolOutputBytes = 30'720;
// Once a single job's goal and label are down to their floor a round changes nothing, so this
// count is what ends the loop.
constexpr int kJobToolCapRounds = 512;
constexpr std::size_t kShortenStepChars = 32;
constexpr std::size_t kShortenFloorChars = 16;

// One round of shortening of a summary's goal and label.
void shorten_summary(Json& summary) {
  if (!summary.is_object()) return;
  for (const char* key : {"goal", "label"}) {
    const auto it = summary.find(key);
    if (it == summary.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    // Counted in Unicode scalars, not bytes, so the cut cannot split a UTF-8 sequence.
    const std::size_t n = unicode::count_scalars(text);
    // The limit includes the ellipsis: 100 characters give 68, that is 67 kept and the mark; 40
    // give the floor of 16, that is 15 and the mark. The test before the subtraction keeps the
    // unsigned value from wrapping when n is below 32.
    const std::size_t limit = std::max(n < kShortenStepChars ? 0 : n - kShortenStepChars, kShortenFloorChars);
    if (n <= limit) continue;
    *it = std::string(unicode::take_scalars(text, limit - 1)) + "\u2026";
  }
}

}  // namespace

Json cap_job_tool_output(Json result) {
  for (int round = 0; round < kJobToolCapRounds; ++round) {
    // The whole result is written out again each round, as the size in bytes depends on escaping
    // and on UTF-8 lengths.
    if (!result.is_object() || result.empty() || json_text(result).size() <= kJobToolOutputBytes) break;
    const auto jobs = result.find("jobs");
    if (jobs != result.end() && jobs->is_array() && jobs->size() > 1) {
      // The list is in display order, so the jobs shown first are the ones that stay.
      jobs->erase(jobs->size() - 1);
    } else if (jobs != result.end() && jobs->is_array() && jobs->size() == 1) {
      shorten_summary((*jobs)[0]);
    } else if (const auto job = result.find("job"); job != result.end()) {
      shorten_summary(*job);
    } else {
      break;
    }
  }
  return result;
}

Result<Json> jobs_status_tool(const JobStore& store, const std::optional<std::string>& job_id, std::uint64_t limit) {
  // With an id the limit plays no part, and a job that cannot be loaded is an error, not an empty
  // list.
  if (job_id) {
    auto job = ZORVIK_TRY(job_store_load(store, *job_id));
    return cap_job_tool_output(Json{{"job", job_summary_json(job)}});
  }
  auto jobs = ZORVIK_TRY(job_store_list(store));
  Json summaries = Json::array();
  // Limit 0 counts as 1, and 50 with three jobs gives 3; an empty store gives 0 and so an empty
  // array.
  const std::size_t count = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), jobs.size());
  for (std::size_t i = 0; i < count; ++i) summaries.push_back(job_summary_json(jobs[i]));
  return cap_job_tool_output(Json{{"jobs", std::move(summaries)}});
}

Result<Json> jobs_status_tool(const std::optional<std::string>& job_id, std::uint64_t limit) {
  auto store = ZORVIK_TRY(open_default());
  return jobs_status_tool(store, job_id, limit);
}

Result<Json> jobs_cancel_tool(const JobStore& store, const std::string& job_id) {
  auto job = ZORVIK_TRY(settle_job(store, job_id));
  return Json{{"job", job_summary_json(job)}};
}

Result<Json> jobs_cancel_tool(const std::string& job_id) {
  auto store = ZORVIK_TRY(open_default());
  return jobs_cancel_tool(store, job_id);
}

namespace {

using toolkit::ToolCall;

// The pin is followed directly, so a call must carry one. Each run function asks this first: a
// refused pin ends the call before its arguments or the store are touched.
Result<void> pinned(const toolkit::HostPin* pin) { return toolkit::verify_read_only_host_pin(*pin); }

Result<std::any> read_jobs_status(const Json& args) {
  const std::uint64_t limit = toolkit::read_u64_argument(args, "limit").value_or(20);
  return std::any(
      JobsStatusArgs{toolkit::read_optional_text_argument(args, "jobId"), std::clamp<std::uint64_t>(limit, 1, 20)});
}

Result<std::any> read_jobs_cancel(const Json& args) {
  auto job_id = ZORVIK_TRY(toolkit::read_text_argument(args, "jobId"));
  // The type put in here has to be the one the row's run function names, since a std::any gives
  // its value back only as the exact type stored.
  return std::any(JobsCancelArgs{std::move(job_id)});
}

// The list of jobs depended on is read first: its defect is the one reported.
Result<std::any> read_jobs_create(const Json& args) {
  auto depends_on = toolkit::read_text_list(args, "dependsOn");
  if (!depends_on) return fail(depends_on.error());
  auto goal = ZORVIK_TRY(toolkit::read_text_argument(args, "goal"));
  JobsCreateArgs read;
  read.goal = std::move(goal);
  read.classification = toolkit::read_optional_text_argument(args, "classification");
  read.origin = toolkit::read_optional_text_argument(args, "origin");
  read.chatId = toolkit::read_optional_text_argument(args, "chatId");
  read.label = toolkit::read_optional_text_argument(args, "label");
  read.parentTaskId = toolkit::read_optional_text_argument(args, "parentTaskId");
  read.dependsOn = std::move(*depends_on);
  return std::any(std::move(read));
}

// With the owner's request grant, the standing grant and the owner's words the job is created
// with the owner's authority, as the call's next use of the request grant; without them, from
// the arguments alone.
Result<Json> run_jobs_create(const ToolCall& call) {
  ZORVIK_TRY(pinned(call.pin));
  const JobsCreateArgs* read = ZORVIK_TRY(toolkit::arguments_of<JobsCreateArgs>(call));
  const toolkit::CallAuthority* caller = call.authority;
  // The pointer form of any_cast yields null for another type instead of throwing, so grants of an
  // unknown type count as no grants.
  const auto* grants = caller ? std::any_cast<authority::CallGrants>(&caller->grants) : nullptr;
  // A job made during a turn asked in a saved chat reports to that chat: the model cannot know the
  // chat's id, and a chat it named would be one the owner did not ask in.
  JobsCreateArgs with_chat = *read;
  if (grants && grants->chat_id) with_chat.chatId = *grants->chat_id;
  const JobsCreateArgs* args = &with_chat;
  // One of these four missing is enough for the path without authority.
  if (!grants || !grants->request_grant || !grants->standing_grant || !grants->owner_source_text)
    return execute_jobs_create(*args);
  // From here on the call does claim the owner's authority, so a missing part is an error and not
  // a quiet step down to the path above.
  if (!grants->owner_principal || !grants->binding_generation)
    return fail(toolkit::missing_before_run(call.tool_name, "the owner's authority"));
  const JobsCreateAuthority owner{
      .session = {caller->tenant_id, *grants->standing_grant},
      .parent = *grants->request_grant,
      .owner_principal = *grants->owner_principal,
      .desktop_binding = *grants->binding_generation,
      .owner_text = *grants->owner_source_text,
      .use_offset =
          toolkit::request_use_index(caller->request_use_offset, caller->request_use_base_sequence, caller->sequence),
      .now_ms = caller->now_ms,
  };
  return jobs_create_authorized_tool(*args, owner);
}

// clang-format off
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "jobs.status", .read = read_jobs_status, .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<JobsStatusArgs>(call));
       return jobs_status_tool(args->job_id, args->limit);
     }},
    {.name = "jobs.create", .read = read_jobs_create, .run = run_jobs_create},
    // Settles the job inline.
    {.name = "jobs.cancel", .read = read_jobs_cancel, .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<JobsCancelArgs>(call));
       return jobs_cancel_tool(args->job_id);
     }},
});
// clang-format on

}  // namespace

// The span views a table with static lifetime, so it stays valid for the whole run.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::jobs
