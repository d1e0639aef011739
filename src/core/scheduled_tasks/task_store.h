// The scheduled tasks: one JSON file per task, named by its id, in the folder `scheduled-tasks`
// of the data folder. The folder's contents are the store; saves and deletes of this process
// take one lock, loads and listings none (a save replaces the file whole). Times are whole Unix
// seconds; the operations that stamp a time take it as a parameter so that tests fix it.
//
// Ids reach the file system, so only ids of the two forms this system makes name a task: "st_"
// and 12 lowercase hexadecimal digits, or the system task's "sleep-cycle-system". Any other id
// names nothing, whatever it holds ("../x" included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::scheduled_tasks {

inline constexpr std::string_view kTasksFolderName = "scheduled-tasks";
inline constexpr std::string_view kSystemTaskId = "sleep-cycle-system";

struct ScheduledTask {
  std::string id;
  std::string goal;
  std::string scheduleExpr;  // as the user typed it
  bool enabled = true;
  std::optional<std::uint64_t> lastRunAt;
  std::optional<std::uint64_t> nextRunAt;  // none: due at the next tick
  std::optional<std::uint32_t> maxRuns;
  std::uint32_t runCount = 0;
  std::optional<std::string> notes;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  bool operator==(const ScheduledTask&) const = default;
};

// A run at `at`: `lastRunAt` and one run more, the count stopping at its largest value.
void record_run(ScheduledTask& task, std::uint64_t at);

// Whether `id` is a task id of one of the two forms above.
bool is_task_id(std::string_view id);

// The record in key order, nulls written.
OrderedJson scheduled_task_to_json(const ScheduledTask& task);
// The file's form: indented two spaces, no final line feed. Fails ("parse" "serialize: ...") on a
// text that is not UTF-8.
Result<std::string> encode_scheduled_task(const ScheduledTask& task);
// Strict: a repeated key, a missing required key, a wrong type, a negative or too large number
// or anything after the object fails ("parse", the reader's message); unknown keys are skipped.
Result<ScheduledTask> decode_scheduled_task(std::string_view text);

// The folder, created with its missing parents (0700) on every call. "io" "HOME/USERPROFILE not
// set" without a home folder; "io" "create_dir_all: ..." when it cannot be made.
Result<std::filesystem::path> scheduled_tasks_dir();

// A new record, not saved: a fresh "st_" id, enabled, no runs, both times `now`.
ScheduledTask scheduled_task_new(std::string goal, std::string schedule_expr, std::uint64_t now);

// Writes the task to `<id>.json` through `<id>.tmp`, under the store lock; stamps `updatedAt`
// with `now` on the caller's record too. "invalid" for an id that names no task; "parse"
// "serialize: ", "io" "write tmp: ", "io" "rename: " otherwise.
Result<void> scheduled_task_save(const std::filesystem::path& folder, ScheduledTask& task, std::uint64_t now);

// The task stored under `id`: "not_found" "task <id>" when no regular file is there (or the id
// names no task), "io" "read: ...", "parse" "parse: ..." (a record whose own id is not `id`
// included: "parse: the file <id>.json holds the record of task <other>").
Result<ScheduledTask> scheduled_task_load(const std::filesystem::path& folder, std::string_view id);

// A task file that is there but does not load: its id and the load's error message. It is never
// run; the owner sees it listed.
struct DamagedTaskFile {
  std::string file_id;
  std::string reason;
  bool operator==(const DamagedTaskFile&) const = default;
};

// Every lower-case ".json" task file of the folder: the tasks that load, oldest `createdAt` first
// (name order among equals), and the damaged ones in name order. Other files are left out. A
// missing folder holds none; "io" "readdir: ..." when it cannot be read.
struct TaskFolder {
  std::vector<ScheduledTask> tasks;
  std::vector<DamagedTaskFile> damaged;
};
Result<TaskFolder> read_task_folder(const std::filesystem::path& folder);

// The tasks alone.
Result<std::vector<ScheduledTask>> list_scheduled_tasks(const std::filesystem::path& folder);

// Removes the task's file under the store lock: true when one was removed, false when there was
// none (or the id names no task); "io" "remove: ..." when the removal fails.
Result<bool> scheduled_task_delete(const std::filesystem::path& folder, std::string_view id);

// Load, change and save of one task as one step under the store lock, so that no save of this
// process comes between the load and the save. `change` answers whether to save. A task that is
// gone answers none; the other errors are those of load and save.
Result<std::optional<ScheduledTask>> scheduled_task_change(const std::filesystem::path& folder, std::string_view id,
                                                           const std::function<bool(ScheduledTask&)>& change,
                                                           std::uint64_t now);

// Told, under the store lock, of every file this process's store writes or removes: the folder,
// the id, and the record as saved (none for a removal). One listener at a time; empty to stop.
using StoreListener =
    std::function<void(const std::filesystem::path& folder, std::string_view id, const ScheduledTask* saved)>;
void set_store_listener(StoreListener listener);

}  // namespace zorvik::scheduled_tasks
