#include "core/jobs/settle.h"

#include <string>

#include "base/diagnostic.h"
#include "core/jobs/diagnostics.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"
#include "platform/runtime.h"

namespace zorvik::jobs {

namespace {

// A job whose record is older than this when the application starts was interrupted.
constexpr std::uint64_t kCrashedAfterSecs = 60;

bool interrupted(JobStatus status) { return is_under_way(status); }

std::string failure_text(const Error& error) { return error.code + " " + error.message; }

// The step the previous process was in the middle of runs again: the driver takes only pending
// steps, so a step left running would hold the job back for good. At start no step of this
// process runs yet, so every step marked running was interrupted.
void requeue_running_steps(const JobStore& store, const Job& job) {
  auto plan = job_store_load_plan(store, job.id);
  if (!plan) return;
  bool changed = false;
  for (PlanStep& step : plan->steps) {
    if (step.status == StepStatus::running) {
      step.status = StepStatus::pending;
      changed = true;
    }
  }
  if (changed) static_cast<void>(save_plan(store, job.id, *plan));
}

}  // namespace

Result<Job> settle_job(const JobStore& store, std::string_view job_id) {
  return settle_job(store, job_id, [](const JobStore& s, std::string_view id) { spawn_job_diagnostics_upload(s, id); });
}

Result<Job> settle_job(const JobStore& store, std::string_view job_id, const UploadStarter& start_upload) {
  auto job = ZORVIK_TRY(job_store_load(store, job_id));
  if (is_terminal(job.status)) return job;
  job.status = JobStatus::cancelled;
  ZORVIK_TRY(append_transcript_event(store, job, Cancel{}));
  start_upload(store, job.id);
  return job;
}

std::vector<std::string> mark_crashed_jobs_paused(const JobStore& store) {
  const std::uint64_t now = store.now();
  auto jobs = job_store_list(store);
  if (!jobs) return {"mark_crashed_jobs_paused failed: " + failure_text(jobs.error())};
  std::uint64_t paused = 0;
  for (Job& job : *jobs) {
    // Also a job the owner paused or handed a question while its step ran: once resumed or
    // answered it runs that step again.
    if (!is_terminal(job.status)) requeue_running_steps(store, job);
    if (!interrupted(job.status)) continue;
    // A job that wrote its record within the last minute goes on by itself: its driver, or the
    // orchestrator once it has gone quiet, picks up the step again.
    const std::uint64_t age = job.lastHeartbeat > now ? 0 : now - job.lastHeartbeat;
    if (age <= kCrashedAfterSecs) continue;
    job.status = JobStatus::paused;
    job.waitingReason = "Quillmere restarted while this job was running (" + std::to_string(age) + "s ago).";
    static_cast<void>(append_transcript_event(store, job, Pause{"app_restart"}));
    if (auto saved = job_store_save(store, job); !saved)
      return {"mark_crashed_jobs_paused failed: " + failure_text(saved.error())};
    ++paused;
  }
  if (paused == 0) return {};
  return {"recovered " + std::to_string(paused) + " crashed job(s) from previous run; surfacing in Active Jobs panel"};
}

void recover_crashed_jobs_task() {
  platform::spawn_blocking("jobs-recover", [](std::stop_token) {
    auto store = open_default();
    if (!store) {
      diagnostic_line("jobs", "open_default failed at boot: " + failure_text(store.error()));
      return;
    }
    for (const std::string& line : mark_crashed_jobs_paused(*store)) diagnostic_line("jobs", line);
  }).detach();
}

}  // namespace zorvik::jobs
