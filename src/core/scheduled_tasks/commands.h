// The pages' scheduled-task commands: create, list, get, update, delete, run now, validate an
// expression and run one tick, with their rows for the command table. Their argument records
// use snake_case keys under "args" ("expr" alone for the validation); tasks are answered as the
// record's compact JSON, failures as {"kind", "message"}. A task the tick holds back (its run
// could not be recorded) is answered by list and get with "enabled" false and "held" saying why;
// the list ends with {"id", "damaged": why} for each task file that does not load, which no tick
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/foundation/command_call.h"

namespace zorvik::scheduled_tasks {

struct CreateScheduledTaskArgs {
  std::string goal;
  std::string schedule_expr;
  std::optional<std::uint32_t> max_runs;
  std::optional<std::string> notes;
};

struct UpdateScheduledTaskArgs {
  std::string task_id;
  std::optional<std::string> goal;
  std::optional<std::string> schedule_expr;
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_runs;
  std::optional<std::string> notes;
};

struct ScheduledTaskIdArgs {
  std::string task_id;
};

// The records from a call's value: unknown keys ignored, a null optional key absent; a missing
// required key or a wrong type fails with the reader's message.
Result<CreateScheduledTaskArgs> read_create_scheduled_task_args(const Json& value);
Result<UpdateScheduledTaskArgs> read_update_scheduled_task_args(const Json& value);
Result<ScheduledTaskIdArgs> read_scheduled_task_id_args(const Json& value);

foundation::CommandOutcome scheduled_tasks_create_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_get_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_update_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_delete_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_run_now_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_validate_expr_body(const foundation::CommandRequest& call);
foundation::CommandOutcome scheduled_tasks_tick_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"scheduled_tasks_create", scheduled_tasks_create_body},
    {"scheduled_tasks_delete", scheduled_tasks_delete_body},
    {"scheduled_tasks_get", scheduled_tasks_get_body},
    {"scheduled_tasks_list", scheduled_tasks_list_body},
    {"scheduled_tasks_run_now", scheduled_tasks_run_now_body},
    {"scheduled_tasks_tick", scheduled_tasks_tick_body},
    {"scheduled_tasks_update", scheduled_tasks_update_body},
    {"scheduled_tasks_validate_expr", scheduled_tasks_validate_expr_body},
};

}  // namespace zorvik::scheduled_tasks
