#include "core/scheduled_tasks/tick.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/foundation/audit.h"
#include "core/jobs/job_store.h"
#include "core/scheduled_tasks/schedule_expr.h"
#include "core/scheduled_tasks/system_task.h"
#include "platform/folder_watch.h"

namespace zorvik::scheduled_tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLabelBytes = 80;

// What decides whether a task is due, and where it stands in the tick's order.
struct DueFacts {
  bool enabled = false;
  std::optional<std::uint32_t> maxRuns;
  std::uint32_t runCount = 0;
  std::optional<std::uint64_t> nextRunAt;
  std::uint64_t createdAt = 0;
};

DueFacts due_facts_of(const ScheduledTask& task) {
  return DueFacts{task.enabled, task.maxRuns, task.runCount, task.nextRunAt, task.createdAt};
}

bool is_due(const DueFacts& f, std::uint64_t now) {
  if (!f.enabled) return false;
  if (f.maxRuns && f.runCount >= *f.maxRuns) return false;
  return !f.nextRunAt || *f.nextRunAt <= now;
}

// The due facts of every task file of one folder, keyed by the file's id, and the tasks held back
// because a run of theirs could not be recorded, keyed by their file's path.
struct TaskIndex {
  std::mutex mutex;
  fs::path folder;
  bool built = false;
  std::optional<platform::FolderWatch> watch;
  std::map<std::string, DueFacts, std::less<>> by_file;
  std::map<fs::path, std::string> held;
  std::uint64_t builds = 0;
};

fs::path task_file_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

TaskIndex& task_index() {
  static TaskIndex index;
  return index;
}

// One tick at a time in the process.
std::mutex& tick_lock() {
  static std::mutex lock;
  return lock;
}

#ifdef ZORVIK_TEST_SEAMS
std::function<void(const ScheduledTask&)>& before_job_create() {
  static std::function<void(const ScheduledTask&)> hook;
  return hook;
}
#endif

// Reads the whole folder into the index. The watch starts first, so that a file changed while the
// folder is read is read again at the next refresh.
Result<void> rebuild_index(TaskIndex& index, const fs::path& folder) {
  index.built = false;
  index.by_file.clear();
  index.folder = folder;
  index.watch.reset();
  if (auto watch = platform::FolderWatch::open(folder)) index.watch.emplace(std::move(*watch));
  auto stored = ZORVIK_TRY(read_task_folder(folder));
  for (const ScheduledTask& task : stored.tasks) index.by_file.emplace(task.id, due_facts_of(task));
  ++index.builds;
  // Without a watch nothing tells of others' changes: the next tick reads the folder again.
  index.built = index.watch.has_value();
  return {};
}

void reread_index_entry(TaskIndex& index, const std::string& name) {
  const fs::path entry(name);
  if (entry.extension() != ".json") return;
  const std::string id = entry.stem().string();
  if (!is_task_id(id)) return;
  // Changed by someone else: whoever did it has looked at the task.
  index.held.erase(task_file_path(index.folder, id));
  auto task = scheduled_task_load(index.folder, id);
  if (task) {
    index.by_file.insert_or_assign(id, due_facts_of(*task));
  } else {
    index.by_file.erase(id);
  }
}

// Brings the index up to date with the folder: built once, then told by the watch.
Result<void> refresh_index(TaskIndex& index, const fs::path& folder) {
  if (!index.built || index.folder != folder) return rebuild_index(index, folder);
  platform::FolderChanges changes = index.watch->read_changes();
  if (changes.rescan) return rebuild_index(index, folder);
  for (const std::string& name : changes.names) reread_index_entry(index, name);
  return {};
}

// The store's own saves and deletes, told under the store lock.
void on_store_change(const fs::path& folder, std::string_view id, const ScheduledTask* saved) {
  TaskIndex& index = task_index();
  std::lock_guard lock(index.mutex);
  // A save or removal of this process is the owner's change (the tick saves no held task).
  index.held.erase(task_file_path(folder, id));
  if (!index.built || index.folder != folder) return;
  if (saved != nullptr && is_task_id(saved->id)) {
    index.by_file.insert_or_assign(std::string(id), due_facts_of(*saved));
  } else if (const auto it = index.by_file.find(id); it != index.by_file.end()) {
    index.by_file.erase(it);
  }
}

void listen_to_store() {
  static std::once_flag once;
  std::call_once(once, [] { set_store_listener(on_store_change); });
}

// The file ids of the due tasks, oldest `createdAt` first and by id among equals: the listing's
// order.
Result<std::vector<std::string>> due_task_files(const fs::path& folder, std::uint64_t now) {
  listen_to_store();
  TaskIndex& index = task_index();
  std::lock_guard lock(index.mutex);
  ZORVIK_TRY(refresh_index(index, folder));
  std::vector<std::pair<std::uint64_t, std::string>> due;
  for (const auto& [file, facts] : index.by_file)
    if (is_due(facts, now) && !index.held.contains(task_file_path(folder, file)))
      due.emplace_back(facts.createdAt, file);
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> files;
  files.reserve(due.size());
  for (auto& entry : due) files.push_back(std::move(entry.second));
  return files;
}

bool is_held(const fs::path& folder, std::string_view id) {
  TaskIndex& index = task_index();
  std::lock_guard lock(index.mutex);
  return index.held.contains(task_file_path(folder, id));
}

// A run that could not be recorded leaves the file due: the task is held back until its owner
// changes it, with an audit line saying why, rather than started again at every tick.
void hold_task(const fs::path& folder, const ScheduledTask& task, std::uint64_t now, bool job_started,
               const Error& error) {
  const std::string reason =
      fmt::format("its run at {} could not be recorded ({} {}); it will not run until it is changed", now, error.code,
                  error.message);
  {
    TaskIndex& index = task_index();
    std::lock_guard lock(index.mutex);
    index.held.insert_or_assign(task_file_path(folder, task.id), reason);
  }
  diagnostic_line("scheduled-tasks", fmt::format("task {} held: {}", task.id, reason));
  foundation::AuditEvent event;
  event.kind = "scheduled_task.held";
  event.severity = "warn";
  event.summary = fmt::format("Scheduled task {} held: {}", task.id, reason);
  event.surface = "scheduled_tasks";
  event.details = Json{{"taskId", task.id},
                       {"runAt", now},
                       {"jobStarted", job_started},
                       {"errorKind", error.code},
                       {"error", error.message}};
  if (auto appended = foundation::append_audit_event(std::move(event)); !appended)
    diagnostic_line("scheduled-tasks", "audit of the held task failed: " + appended.error().message);
}

// Runs one due task: its job, then its run recorded on a fresh load.
void run_due_task(const fs::path& folder, const ScheduledTask& task, std::uint64_t now, std::uint64_t save_time) {
  const auto spawned = spawn_scheduled_task_job(task, now);
  if (!spawned) {
    diagnostic_line("scheduled-tasks", fmt::format("spawn job failed for {}: {} {}", task.id, spawned.error().code,
                                                   spawned.error().message));
  }
  bool unparsable = false;
  auto recorded = scheduled_task_change(
      folder, task.id,
      [&](ScheduledTask& fresh) {
        record_run(fresh, now);
        if (fresh.maxRuns && fresh.runCount >= *fresh.maxRuns) fresh.enabled = false;
        const auto next = next_run_of(fresh, now + 1);
        // A schedule that no longer parses would leave the task due at every tick, a job a minute.
        unparsable = !next;
        fresh.nextRunAt = next.value_or(kNeverRuns);
        return true;
      },
      save_time);
  if (!recorded) hold_task(folder, task, now, spawned.has_value(), recorded.error());
  if (unparsable) {
    diagnostic_line("scheduled-tasks",
                    fmt::format("task {} has an unparsable schedule; it will not run until it is changed", task.id));
  }
}

}  // namespace

UnixClock system_unix_clock() {
  return [] { return unix_now_secs(); };
}

std::string scheduled_job_goal(const ScheduledTask& task) {
  return "[scheduled task: " + task.id + "]\n\n" + task.goal;
}

std::string scheduled_job_label(std::string_view goal) {
  std::string_view line = goal.substr(0, goal.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = unicode::trim_white_space(line);
  std::string label = "Scheduled: ";
  if (line.size() <= kLabelBytes) return label.append(line);
  return label.append(unicode::cut_at_byte_limit(line, kLabelBytes)).append("\u2026");
}

Result<void> spawn_scheduled_task_job(const ScheduledTask& task, std::uint64_t now) {
  auto store = jobs::open_default();
  if (!store)
    return fail(tool_error_with_message(error_code::io,
                                        fmt::format("jobs store: {} {}", store.error().code, store.error().message)));
  store->now = [now] { return now; };
  // A plain pending job: no owner authorisation, the empty plan, the multi-step budget.
  jobs::Job job = jobs::job_new(scheduled_job_goal(task), jobs::JobClassification::multi_step_job,
                                jobs::JobOrigin::scheduled_task, now);
  job.label = scheduled_job_label(task.goal);
#ifdef ZORVIK_TEST_SEAMS
  if (const auto& hook = before_job_create()) hook(task);
#endif
  auto created = jobs::job_store_create(*store, std::move(job));
  if (!created)
    return fail(tool_error_with_message(
        error_code::io, fmt::format("jobs create: {} {}", created.error().code, created.error().message)));
  return {};
}

Result<std::uint32_t> run_due_scheduled_tasks_in(const fs::path& folder, const UnixClock& clock) {
  std::lock_guard one_tick(tick_lock());
  const std::uint64_t now = clock();
  auto due = ZORVIK_TRY(due_task_files(folder, now));
  std::uint32_t count = 0;
  for (const std::string& file : due) {
    // What the file holds now decides: a task changed or removed since the index saw it is
    // judged again.
    auto task = scheduled_task_load(folder, file);
    if (!task || !is_due(due_facts_of(*task), now) || is_held(folder, file)) continue;
    run_due_task(folder, *task, now, clock());
    ++count;
  }
  return count;
}

std::optional<std::string> scheduled_task_hold(const fs::path& folder, std::string_view id) {
  TaskIndex& index = task_index();
  std::lock_guard lock(index.mutex);
  const auto it = index.held.find(task_file_path(folder, id));
  if (it == index.held.end()) return std::nullopt;
  return it->second;
}

Result<std::uint32_t> run_due_scheduled_tasks(const UnixClock& clock) {
  auto folder = ZORVIK_TRY(scheduled_tasks_dir());
  return run_due_scheduled_tasks_in(folder, clock);
}

}  // namespace zorvik::scheduled_tasks

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::scheduled_tasks::test_seams {
void set_before_job_create(std::function<void(const ScheduledTask&)> hook) { before_job_create() = std::move(hook); }
std::uint64_t index_builds() {
  TaskIndex& index = task_index();
  std::lock_guard lock(index.mutex);
  return index.builds;
}
}  // namespace zorvik::scheduled_tasks::test_seams
#endif
