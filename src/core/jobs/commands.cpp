#include "core/jobs/commands.h"

#include <algorithm>

#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"

namespace zorvik::jobs {

namespace {

Json null_or_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<Json> cli_tasks_list_body() {
  auto store = open_default();
  if (!store) return fail(store.error());
  auto jobs = job_store_list(*store);
  if (!jobs) return fail(jobs.error());
  Json tasks = Json::array();
  for (const Job& job : *jobs) {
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
  auto store = open_default();
  if (!store) return fail(store.error());
  auto job = job_store_load(*store, task_id);
  if (!job) return fail(job.error());
  std::size_t done = 0;
  std::size_t total = 0;
  if (auto plan = job_store_load_plan(*store, job->id)) {
    total = plan->steps.size();
    done = static_cast<std::size_t>(
        std::ranges::count_if(plan->steps, [](const PlanStep& step) { return step.status == StepStatus::done; }));
  }
  return Json{{"goal", job->goal},
              {"label", job_short_label(*job)},
              {"progress", null_or_text(job->progress)},
              {"status", job_status_display_name(job->status)},
              {"stepsDone", done},
              {"stepsTotal", total},
              {"taskId", job->id},
              {"waitingReason", null_or_text(job->waitingReason)}};
}

}  // namespace zorvik::jobs
