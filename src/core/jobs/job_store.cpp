/*
 * Keeps each job in a folder of its own under the store's root and creates, saves, loads and lists
 * the records there. Creating and saving hold one process-wide lock while they write; loading and
 * listing do not take it. Saving first compares the stored transcript count with the caller's
 * copy, so a stale copy does not overwrite newer work. A usual path is open_default, job_new,
 * job_store_create, then job_store_save with the job that create returned.
 */
#include "core/jobs/job_store.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"
#include "platform/path_entries.h"

namespace zorvik::jobs {

namespace fs = std::filesystem;

namespace {

// An id is 16 characters: the four of the prefix and 12 lower-case hex digits, which come from 6
// random bytes.
constexpr std::string_view kJobIdPrefix = "job_";
constexpr std::size_t kJobIdHexDigits = 12;
constexpr std::size_t kShortLabelChars = 48;

// Indexed by the value of JobStatus, so the order must follow the enum. These are names for
// display, not the stored words: waiting_user shows as "WaitingUser".
constexpr auto kStatusDisplayNames = std::to_array<std::string_view>(
    {"Pending", "Planning", "Running", "WaitingUser", "Paused", "Done", "Failed", "Cancelled"});

Error store_io(std::string message) { return tool_error_with_message(error_code::io, std::move(message)); }

bool is_folder(const fs::path& path) {
  const auto facts = platform::describe_path(path, false);
  return facts && facts->kind == platform::DescriptorFacts::Kind::directory;
}

// The display groups: the owner's turn first, then live jobs, then paused, then ended.
int display_group(JobStatus status) {
  switch (status) {
    case JobStatus::waiting_user:
      return 0;
    case JobStatus::pending:
    case JobStatus::planning:
    case JobStatus::running:
      return 1;
    case JobStatus::paused:
      return 2;
    case JobStatus::done:
    case JobStatus::failed:
    case JobStatus::cancelled:
      return 3;
  }
  return 3;
}

Result<void> write_state(const fs::path& folder, const Job& job) {
  return foundation::replace_with_fixed_temporary(folder / "state.json", encode_job_pretty(job));
}

}  // namespace

// One lock for all stores in the process, made on first use. A std::mutex is not recursive, so
// code that holds it must not call job_store_create or job_store_save, which take it themselves.
std::mutex& job_files_lock() {
  static std::mutex lock;
  return lock;
}

// Creates the jobs folder if it is missing, so even a caller that means only to read may leave a
// new folder behind.
Result<JobStore> open_default() {
  const auto data = foundation::data_dir();
  if (!data) return fail(store_io("HOME/USERPROFILE not set"));
  const fs::path root = *data / "jobs";
  if (auto made = platform::create_private_directories(root); !made)
    return fail(store_io("create_dir_all(" + root.string() + "): " + platform::io_error_text(made.error())));
  return JobStore{root};
}

std::string job_id_new() { return std::string(kJobIdPrefix) + random_hex(kJobIdHexDigits / 2); }

// More than a check of form: an accepted id holds no separator and no dot, so as a folder name it
// stays directly under the root. Upper-case hex digits are refused.
bool is_job_id(std::string_view id) {
  if (id.size() != kJobIdPrefix.size() + kJobIdHexDigits || !id.starts_with(kJobIdPrefix)) return false;
  return std::ranges::all_of(id.substr(kJobIdPrefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Joins the id to the root without checking it, so the functions here test is_job_id before they
// touch the folder.
fs::path job_folder(const JobStore& store, std::string_view id) { return store.root / std::string(id); }

Error no_job_dir(std::string_view id) { return tool_error_with_message("not_found", "no job dir: " + std::string(id)); }

SafetyEnvelope default_safety_envelope() {
  return SafetyEnvelope{
      {"read_files", "write_to_workspace", "search_web", "send_email_drafts_only", "open_browser", "run_local_ide"},
      {"delete_files", "run_arbitrary_code", "spend_money", "send_email_immediately", "rotate_credentials",
       "modify_system_settings", "post_publicly", "schedule_destructive_task", "grant_remote_access", "alter_billing",
       "share_personal_data_externally"}};
}

// The classification picks the row, so the rows must stay in enum order. multi_step_job has value
// 2 and gets 250,000 tokens, 500 cents, 100 iterations and 14,400 seconds, which is four hours.
// The amounts are stored twice, as what remains and as what the job began with.
JobBudget default_budget(JobClassification classification) {
  struct Row {
    std::uint64_t tokens;
    std::uint64_t cents;
    std::uint32_t iterations;
    std::uint64_t seconds;
  };
  static constexpr std::array<Row, 3> kRows{
      {{50'000, 100, 5, 120}, {75'000, 200, 20, 600}, {250'000, 500, 100, 14'400}}};
  const Row& row = kRows.at(static_cast<std::size_t>(classification));
  return JobBudget{row.tokens, row.cents, row.iterations, row.seconds,
                   row.tokens, row.cents, row.iterations, row.seconds};
}

Job job_new(std::string goal, JobClassification classification, JobOrigin origin, std::uint64_t now) {
  Job job;
  job.id = job_id_new();
  job.goal = std::move(goal);
  job.status = JobStatus::pending;
  job.classification = classification;
  job.origin = origin;
  job.createdAt = now;
  job.updatedAt = now;
  job.lastHeartbeat = now;
  job.budget = default_budget(classification);
  job.safetyEnvelope = default_safety_envelope();
  return job;
}

Result<Job> job_store_create(const JobStore& store, Job job) {
  if (!is_job_id(job.id))
    return fail(tool_error_with_message("invalid", "not a job id: " + unicode::to_valid_utf8(job.id)));
  std::lock_guard lock(job_files_lock());
  if (auto made = platform::create_private_directories(store.root); !made)
    return fail(store_io("create_dir_all(" + store.root.string() + "): " + platform::io_error_text(made.error())));
  const fs::path folder = job_folder(store, job.id);
  // A new id is 48 random bits; a folder that is there already belongs to another job, whose
  // files are never mixed with this one's.
  if (auto made = platform::make_directory(folder); !made) {
    if (made.error() == std::errc::file_exists) return fail(store_io("job folder " + job.id + " already exists"));
    return fail(store_io("create_dir_all(" + folder.string() + "): " + platform::io_error_text(made.error())));
  }
  if (auto made = platform::make_directory(folder / "artifacts"); !made)
    return fail(store_io("create_dir_all artifacts: " + platform::io_error_text(made.error())));
  ZORVIK_TRY(foundation::replace_with_fixed_temporary(folder / "goal.md", job.goal));
  auto plan = ZORVIK_TRY(encode_plan_pretty(Plan{}));
  ZORVIK_TRY(foundation::replace_with_fixed_temporary(folder / "plan.json", plan));
  const TranscriptEvent first{UserPrompt{job.goal}, store.now(), 0};
  ZORVIK_TRY(write_transcript_line(folder / "transcript.jsonl", first));
  // Matches the one line just written, the goal as the user's prompt; later saves compare this
  // count.
  job.transcriptCount = 1;
  const std::uint64_t stamped = store.now();
  job.updatedAt = stamped;
  job.lastHeartbeat = stamped;
  ZORVIK_TRY(write_state(folder, job));
  return job;
}

// The check and the write happen under one lock, so no other save in this process can come between
// them. The job is taken by reference because the new time stamps go into the caller's copy too.
Result<void> job_store_save(const JobStore& store, Job& job) {
  std::lock_guard lock(job_files_lock());
  const std::uint64_t stamped = store.now();
  job.updatedAt = stamped;
  job.lastHeartbeat = stamped;
  if (!is_job_id(job.id) || !is_folder(job_folder(store, job.id))) return fail(no_job_dir(job.id));
  ZORVIK_TRY(job_unchanged_since_load(store, job));
  return write_state(job_folder(store, job.id), job);
}

// Uses the transcript count as a version number: with 7 stored, a copy holding 5 is refused, while
// a copy holding 8 passes. A record that cannot be read or decoded gives nothing to compare, so it
// passes as well. It does not take the lock, since job_store_save calls it while holding it.
Result<void> job_unchanged_since_load(const JobStore& store, const Job& job) {
  if (!is_job_id(job.id)) return {};
  auto text = platform::read_whole_file(job_folder(store, job.id) / "state.json");
  if (!text) return {};
  auto stored = decode_job(*text);
  // Only another writer raises the stored count past this copy's; a copy ahead of the stored
  // record is this writer's own, whose last rewrite of state.json failed.
  if (!stored || stored->transcriptCount <= job.transcriptCount) return {};
  return fail(tool_error_with_message(kJobChangedCode, "job " + job.id + " was changed by another writer (status " +
                                                           std::string(job_status_word(stored->status)) + ")"));
}

Result<Job> job_store_load(const JobStore& store, std::string_view id) {
  if (!is_job_id(id) || !is_folder(job_folder(store, id))) return fail(no_job_dir(id));
  auto text = platform::read_whole_file(job_folder(store, id) / "state.json");
  if (!text) return fail(store_io("read state.json: " + platform::io_error_text(text.error())));
  auto job = decode_job(*text);
  if (!job) return fail(tool_error_with_message(error_code::parse, "parse state.json: " + job.error().message));
  return job;
}

// A missing root is an empty store, not an error, but a root that cannot be listed fails. Folders
// that are not named like a job, or whose record does not load, are skipped, so one damaged job
// does not hide the others.
Result<std::vector<Job>> job_store_list(const JobStore& store) {
  std::vector<Job> jobs;
  const auto root = platform::describe_path(store.root, true);
  if (!root || root->kind != platform::DescriptorFacts::Kind::directory) return jobs;
  auto entries = platform::list_folder(store.root);
  if (!entries) return fail(store_io("readdir: " + entries.error().message));
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory || !unicode::is_valid_utf8(entry.name)) continue;
    if (auto job = job_store_load(store, entry.name)) jobs.push_back(std::move(*job));
  }
  // Within a group the latest update comes first. A waiting job updated at 100 still precedes a
  // running one updated at 900, because the group decides before the time.
  std::ranges::stable_sort(jobs, [](const Job& a, const Job& b) {
    const int ga = display_group(a.status);
    const int gb = display_group(b.status);
    if (ga != gb) return ga < gb;
    return a.updatedAt > b.updatedAt;
  });
  return jobs;
}

// A label of white space alone falls back to the goal. Unlike job_cut_chars, the ellipsis is added
// on top of the bound: a goal of 60 scalars gives 48 and the ellipsis, 49 in all.
std::string job_short_label(const Job& job) {
  if (job.label) {
    const std::string_view label = unicode::trim_white_space(*job.label);
    if (!label.empty()) return std::string(label);
  }
  const std::string_view goal = unicode::trim_white_space(job.goal);
  if (unicode::count_scalars(goal) <= kShortLabelChars) return std::string(goal);
  return std::string(unicode::take_scalars(goal, kShortLabelChars)) + "\u2026";
}

std::string_view job_status_display_name(JobStatus status) {
  return kStatusDisplayNames.at(static_cast<std::size_t>(status));
}

// A store that cannot be opened or listed counts as 0, so 0 does not prove that nothing is
// running. Jobs waiting for the owner or paused are not counted.
std::size_t count_jobs_under_way() {
  auto store = open_default();
  if (!store) return 0;
  auto listed = job_store_list(*store);
  if (!listed) return 0;
  return static_cast<std::size_t>(
      std::ranges::count_if(*listed, [](const Job& job) { return is_under_way(job.status); }));
}

}  // namespace zorvik::jobs
