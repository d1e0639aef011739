#include "core/scheduled_tasks/commands.h"

#include "base/clock.h"
#include "base/unicode.h"
#include "core/scheduled_tasks/schedule_expr.h"
#include "core/scheduled_tasks/system_task.h"
#include "core/scheduled_tasks/task_store.h"
#include "core/scheduled_tasks/tick.h"

namespace zorvik::scheduled_tasks {

namespace {

using foundation::CommandOutcome;
using foundation::CommandRequest;

std::unexpected<OrderedJson> command_failure(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

Error invalid(std::string message) { return tool_error_with_message(kInvalidCode, std::move(message)); }

template <typename T>
std::expected<T, OrderedJson> args_record(const CommandRequest& call, Result<T> (*read)(const Json&)) {
  return foundation::arg_record(call, "args", read);
}

Result<std::filesystem::path> tasks_folder() { return scheduled_tasks_dir(); }

// The task a call's "args" names, read from the folder.
struct NamedTask {
  std::filesystem::path folder;
  ScheduledTask task;
};
std::expected<NamedTask, OrderedJson> named_task(const CommandRequest& call) {
  auto args = ZORVIK_TRY(args_record(call, read_scheduled_task_id_args));
  auto folder = tasks_folder();
  if (!folder) return command_failure(folder.error());
  auto task = scheduled_task_load(*folder, args.task_id);
  if (!task) return command_failure(task.error());
  return NamedTask{std::move(*folder), std::move(*task)};
}

// The record as the owner sees it: a task the tick holds back reads as disabled, with the reason.
OrderedJson task_state_json(const std::filesystem::path& folder, const ScheduledTask& task) {
  OrderedJson json = scheduled_task_to_json(task);
  if (auto held = scheduled_task_hold(folder, task.id)) {
    json["enabled"] = false;
    json["held"] = *held;
  }
  return json;
}

}  // namespace

Result<CreateScheduledTaskArgs> read_create_scheduled_task_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "CreateScheduledTaskArgs"));
  CreateScheduledTaskArgs args;
  args.goal = ZORVIK_TRY(json_field::string(value, "goal"));
  args.schedule_expr = ZORVIK_TRY(json_field::string(value, "schedule_expr"));
  args.max_runs = ZORVIK_TRY(json_field::optional_u32(value, "max_runs"));
  args.notes = ZORVIK_TRY(json_field::optional_string(value, "notes"));
  return args;
}

Result<UpdateScheduledTaskArgs> read_update_scheduled_task_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "UpdateScheduledTaskArgs"));
  UpdateScheduledTaskArgs args;
  args.task_id = ZORVIK_TRY(json_field::string(value, "task_id"));
  for (auto [key, into] : {std::pair{"goal", &args.goal}, std::pair{"schedule_expr", &args.schedule_expr},
                           std::pair{"notes", &args.notes}}) {
    auto text = ZORVIK_TRY(json_field::optional_string(value, key));
    *into = std::move(text);
  }
  args.enabled = ZORVIK_TRY(json_field::optional_boolean(value, "enabled"));
  args.max_runs = ZORVIK_TRY(json_field::optional_u32(value, "max_runs"));
  return args;
}

Result<ScheduledTaskIdArgs> read_scheduled_task_id_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "ScheduledTaskIdArgs"));
  auto id = ZORVIK_TRY(json_field::string(value, "task_id"));
  return ScheduledTaskIdArgs{std::move(id)};
}

CommandOutcome scheduled_tasks_create_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(args_record(call, read_create_scheduled_task_args));
  const std::string goal(unicode::trim_white_space(args.goal));
  if (goal.empty()) return command_failure(invalid("goal is empty"));
  const auto expr = parse_schedule_expr(args.schedule_expr);
  if (!expr) return command_failure(expr.error());
  const std::uint64_t now = unix_now_secs();
  ScheduledTask task = scheduled_task_new(goal, args.schedule_expr, now);
  task.notes = args.notes;
  task.maxRuns = args.max_runs;
  task.nextRunAt = schedule_next_run_after(*expr, now);
  auto folder = tasks_folder();
  if (!folder) return command_failure(folder.error());
  if (auto saved = scheduled_task_save(*folder, task, now); !saved) return command_failure(saved.error());
  return scheduled_task_to_json(task);
}

CommandOutcome scheduled_tasks_list_body(const CommandRequest&) {
  auto folder = tasks_folder();
  if (!folder) return command_failure(folder.error());
  auto read = read_task_folder(*folder);
  if (!read) return command_failure(read.error());
  OrderedJson out = OrderedJson::array();
  for (const ScheduledTask& task : read->tasks) out.push_back(task_state_json(*folder, task));
  for (const DamagedTaskFile& file : read->damaged) {
    OrderedJson damaged = OrderedJson::object();
    damaged["id"] = file.file_id;
    damaged["damaged"] = file.reason;
    out.push_back(std::move(damaged));
  }
  return out;
}

CommandOutcome scheduled_tasks_get_body(const CommandRequest& call) {
  auto named = ZORVIK_TRY(named_task(call));
  return task_state_json(named.folder, named.task);
}

CommandOutcome scheduled_tasks_update_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(args_record(call, read_update_scheduled_task_args));
  auto folder = tasks_folder();
  if (!folder) return command_failure(folder.error());
  const std::uint64_t now = unix_now_secs();
  // Checked on a fresh load under the store lock, so that a tick's run recorded meanwhile stays.
  std::optional<Error> refused;
  auto updated = scheduled_task_change(
      *folder, args.task_id,
      [&](ScheduledTask& task) {
        if (args.goal) {
          const std::string goal(unicode::trim_white_space(*args.goal));
          if (goal.empty()) {
            refused = invalid("goal cannot be empty");
            return false;
          }
          task.goal = goal;
        }
        if (args.schedule_expr) {
          const auto expr = parse_schedule_expr(*args.schedule_expr);
          if (!expr) {
            refused = expr.error();
            return false;
          }
          task.scheduleExpr = *args.schedule_expr;
          task.nextRunAt = next_run_of(task, now);
        }
        if (args.enabled) {
          task.enabled = *args.enabled;
          // A task enabled again keeps a time it already has, even a past one.
          if (*args.enabled && !args.schedule_expr && !task.nextRunAt) task.nextRunAt = next_run_of(task, now);
        }
        if (args.max_runs) task.maxRuns = *args.max_runs;
        if (args.notes) task.notes = *args.notes;
        return true;
      },
      now);
  if (!updated) return command_failure(updated.error());
  if (refused) return command_failure(*refused);
  if (!*updated) return command_failure(tool_error_with_message("not_found", "task " + args.task_id));
  return scheduled_task_to_json(**updated);
}

CommandOutcome scheduled_tasks_delete_body(const CommandRequest& call) {
  auto args = ZORVIK_TRY(args_record(call, read_scheduled_task_id_args));
  auto folder = tasks_folder();
  if (!folder) return command_failure(folder.error());
  auto removed = scheduled_task_delete(*folder, args.task_id);
  if (!removed) return command_failure(removed.error());
  return OrderedJson(*removed);
}

CommandOutcome scheduled_tasks_run_now_body(const CommandRequest& call) {
  auto named = ZORVIK_TRY(named_task(call));
  const std::uint64_t now = unix_now_secs();
  // Whatever the task's state: the user asked for this run. Its limit and next run stay.
  if (auto spawned = spawn_scheduled_task_job(named.task, now); !spawned) return command_failure(spawned.error());
  auto recorded = scheduled_task_change(
      named.folder, named.task.id,
      [&](ScheduledTask& fresh) {
        record_run(fresh, now);
        return true;
      },
      now);
  if (!recorded) return command_failure(recorded.error());
  return OrderedJson(true);
}

CommandOutcome scheduled_tasks_validate_expr_body(const CommandRequest& call) {
  auto text = ZORVIK_TRY(foundation::arg_string(call, "expr"));
  OrderedJson out = OrderedJson::object();
  const auto expr = parse_schedule_expr(text);
  out["ok"] = expr.has_value();
  out["error"] = expr ? OrderedJson(nullptr) : OrderedJson(expr.error().message);
  out["next_run_at"] = expr ? OrderedJson(schedule_next_run_after(*expr, unix_now_secs())) : OrderedJson(nullptr);
  return out;
}

CommandOutcome scheduled_tasks_tick_body(const CommandRequest&) {
  auto fired = run_due_scheduled_tasks(system_unix_clock());
  if (!fired) return command_failure(fired.error());
  return OrderedJson(*fired);
}

}  // namespace zorvik::scheduled_tasks
