// The jobs area's command bodies: the command line's task list and task status, read-only views
// of the job store. Their objects are free-form JSON, keys in byte order.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::jobs {

// {"tasks": [...]}: every job in display order with createdAt, label, progress, status (its
// display name), taskId, updatedAt and waitingReason.
Result<Json> cli_tasks_list_body();
// One job with goal, label, progress, status, stepsDone, stepsTotal, taskId and waitingReason;
// a missing or unreadable plan counts 0 steps.
Result<Json> cli_tasks_status_body(std::string_view task_id);

}  // namespace zorvik::jobs
