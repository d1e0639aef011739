// The job store: one folder per job under `jobs` in the data folder, holding its record
// (state.json), its plan (plan.json), its transcript (transcript.jsonl), its goal (goal.md) and a
// folder for its artifacts. Every write into a job folder holds the one job files lock; reads take
// no lock, since state.json and plan.json are only ever replaced whole by a rename.
//
// Ids arrive from tools and commands; only "job_" followed by 12 lowercase hexadecimal digits
// names a job, so no id can lead a read or a write out of the jobs folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/jobs/job_record.h"

namespace zorvik::jobs {

// The jobs folder, and the clock every time stamp of the store and the transcript reads (whole
// Unix seconds); tests set their own clock.
struct JobStore {
  std::filesystem::path root;
  std::function<std::uint64_t()> now = [] { return unix_now_secs(); };
};

// The jobs folder of the data folder, created with its missing parents (0700). "io" "HOME/USERPROFILE
// not set" without a home folder; "io" "create_dir_all(<path>): <reason>".
Result<JobStore> open_default();

// "job_" and 12 lowercase hexadecimal digits drawn from the secure random source.
std::string job_id_new();
// Whether `id` has exactly that form.
bool is_job_id(std::string_view id);
// The folder of a job; only for an id `is_job_id` accepts.
std::filesystem::path job_folder(const JobStore& store, std::string_view id);
// "not_found" "no job dir: <id>".
Error no_job_dir(std::string_view id);

// The action classes a new job may take without asking, and those it always asks about.
SafetyEnvelope default_safety_envelope();
// The budget a new job of the classification starts with, each remaining value at its initial one.
JobBudget default_budget(JobClassification classification);

// A new record, pending, with a new id, the default budget and safety lists, and all three
// times `now`; writes nothing.
Job job_new(std::string goal, JobClassification classification, JobOrigin origin, std::uint64_t now = unix_now_secs());

// Creates the job's folder with its five entries: the artifacts folder, goal.md with the goal's
// bytes alone, the empty plan, the transcript's user_prompt line (seq 0) and state.json with
// transcriptCount 1 and updatedAt and lastHeartbeat stamped. Answers the record as written. A
// folder of that id that already exists is refused ("io" "job folder <id> already exists");
// what earlier steps created stays when a later one fails.
Result<Job> job_store_create(const JobStore& store, Job job);
// Stamps updatedAt and lastHeartbeat on the caller's record (also when the save then fails) and
// rewrites state.json. "not_found" "no job dir: <id>" when the job has no folder; "job_changed"
// when the stored record is not the one the caller loaded (see `job_unchanged_since_load`).
Result<void> job_store_save(const JobStore& store, Job& job);
// The job's record. "not_found" "no job dir: <id>"; "io" "read state.json: ..."; "parse"
// "parse state.json: ...".
Result<Job> job_store_load(const JobStore& store, std::string_view id);
// Every job whose record loads, in display order: waiting_user; then pending, planning and
// running; then paused; then done, failed and cancelled; newest updatedAt first within a group,
// ties in folder order. Broken folders, plain files and names that are not UTF-8 are left out
// silently. A missing jobs folder lists as empty; "io" "readdir: ..." when it cannot be read.
Result<std::vector<Job>> job_store_list(const JobStore& store);
// How many jobs of the default store are under way (`is_under_way`); 0 when the store cannot be
// opened or listed. What a channel's "status" answer counts.
std::size_t count_jobs_under_way();

// The job's label trimmed when it is not blank, else its goal trimmed and cut to 48 characters
// followed by "…".
std::string job_short_label(const Job& job);
// "Pending", "Planning", "Running", "WaitingUser", "Paused", "Done", "Failed", "Cancelled".
std::string_view job_status_display_name(JobStatus status);

// The one process-wide lock held around every single write into a job folder.
std::mutex& job_files_lock();

// The code of a write refused because another writer changed the job after this one loaded it.
inline constexpr std::string_view kJobChangedCode = "job_changed";
// Called with the job files lock held, before the record is rewritten: every change of a job's
// status by a command appends an event, which raises the stored transcriptCount, so a stored
// count above the caller's copy's means that copy is stale and writing it would undo the other
// writer's change ("job_changed"). A record that is missing or does not read is no
// conflict: the write goes on as before.
Result<void> job_unchanged_since_load(const JobStore& store, const Job& job);

}  // namespace zorvik::jobs
