/*
 * Stores each task as a JSON file and reports its own writes and removals to one listener. A save
 * checks the id, stamps the time, encodes the record, replaces the file and only then tells the
 * listener; a load checks the id, the file, its encoding, its JSON and finally the id inside.
 * Saves, deletes, changes and the setting of the listener share one lock. Loads take none, and the
 * compound change relies on that, because it loads while holding it.
 */
#include "core/scheduled_tasks/task_store.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"

namespace zorvik::scheduled_tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTaskIdPrefix = "st_";
constexpr std::size_t kTaskIdHexDigits = 12;

// The mutex is not recursive: a listener or a `change` callback that calls scheduled_task_save,
// scheduled_task_delete or scheduled_task_change would lock it twice on the same thread. Code
// already holding it saves through save_task_locked.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

// Set and called under the store lock.
StoreListener& store_listener() {
  static StoreListener listener;
  return listener;
}

Error task_not_found(std::string_view id) { return tool_error_with_message("not_found", "task " + std::string(id)); }

fs::path task_file(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

// With an error code, status does not throw, and a missing or unreachable path is simply not a
// regular file. Links are followed, so a link to a regular file counts.
bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

}  // namespace

void record_run(ScheduledTask& task, std::uint64_t at) {
  task.lastRunAt = at;
  // Wrapping to 0 would put a finished task back below its `maxRuns`.
  if (task.runCount < std::numeric_limits<std::uint32_t>::max()) ++task.runCount;
}

bool is_task_id(std::string_view id) {
  if (id == kSystemTaskId) return true;
  // The length is checked first, so an accepted id has exactly 3 + 12 = 15 characters and the
  // digit check below covers all that follows the prefix.
  if (id.size() != kTaskIdPrefix.size() + kTaskIdHexDigits || id.substr(0, kTaskIdPrefix.size()) != kTaskIdPrefix)
    return false;
  return std::all_of(id.begin() + kTaskIdPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order of these assignments is the order of keys in the file.
OrderedJson scheduled_task_to_json(const ScheduledTask& task) {
  OrderedJson json;
  json["id"] = task.id;
  json["goal"] = task.goal;
  json["scheduleExpr"] = task.scheduleExpr;
  json["enabled"] = task.enabled;
  json["lastRunAt"] = json_or_null(task.lastRunAt);
  json["nextRunAt"] = json_or_null(task.nextRunAt);
  json["maxRuns"] = json_or_null(task.maxRuns);
  json["runCount"] = task.runCount;
  json["notes"] = json_or_null(task.notes);
  json["createdAt"] = task.createdAt;
  json["updatedAt"] = task.updatedAt;
  return json;
}

Result<std::string> encode_scheduled_task(const ScheduledTask& task) {
  auto text = json_text_strict(scheduled_task_to_json(task), JsonStyle::pretty);
  if (!text) return fail(tool_error_with_message(error_code::parse, "serialize: " + text.error().message));
  return std::move(*text);
}

Result<ScheduledTask> decode_scheduled_task(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(parsed, "scheduled task"));
  const Json& o = parsed;
  ScheduledTask task;
  for (auto [key, into] :
       {std::pair{"id", &task.id}, std::pair{"goal", &task.goal}, std::pair{"scheduleExpr", &task.scheduleExpr}}) {
    auto value = ZORVIK_TRY(json_field::string(o, key));
    *into = std::move(value);
  }
  task.enabled = ZORVIK_TRY(json_field::boolean(o, "enabled"));
  for (auto [key, into] : {std::pair{"lastRunAt", &task.lastRunAt}, std::pair{"nextRunAt", &task.nextRunAt}}) {
    auto value = ZORVIK_TRY(json_field::optional_u64(o, key));
    *into = value;
  }
  task.maxRuns = ZORVIK_TRY(json_field::optional_u32(o, "maxRuns"));
  // A record without this key loads with a count of 0.
  if (o.contains("runCount")) {
    task.runCount = ZORVIK_TRY(json_field::u32(o, "runCount"));
  }
  task.notes = ZORVIK_TRY(json_field::optional_string(o, "notes"));
  for (auto [key, into] : {std::pair{"createdAt", &task.createdAt}, std::pair{"updatedAt", &task.updatedAt}}) {
    auto value = ZORVIK_TRY(json_field::u64(o, key));
    *into = value;
  }
  return task;
}

Result<fs::path> scheduled_tasks_dir() {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new(error_code::io, "HOME/USERPROFILE not set"));
  fs::path folder = *data / kTasksFolderName;
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io("create_dir_all", made.error()));
  return folder;
}

ScheduledTask scheduled_task_new(std::string goal, std::string schedule_expr, std::uint64_t now) {
  ScheduledTask task;
  // Half the digit count is passed because each random byte gives two digits: 6 bytes make the 12
  // that is_task_id demands.
  task.id = std::string(kTaskIdPrefix) + random_hex(kTaskIdHexDigits / 2);
  task.goal = std::move(goal);
  task.scheduleExpr = std::move(schedule_expr);
  task.createdAt = now;
  task.updatedAt = now;
  return task;
}

namespace {

// A save with the store lock held.
Result<void> save_task_locked(const fs::path& folder, ScheduledTask& task, std::uint64_t now) {
  // The file's name is the record's own id: an id of another form would name a file elsewhere.
  if (!is_task_id(task.id)) return fail(tool_error_with_message("invalid", "task id " + task.id + " is not a task id"));
  // Stamped before encoding, so that the file and the caller's record carry the same time. The
  // caller's record keeps the new stamp even if a later step fails.
  task.updatedAt = now;
  auto bytes = ZORVIK_TRY(encode_scheduled_task(task));
  // The temporary name is fixed per id, so two saves of one task must not overlap; the store lock
  // sees to that within the process. A leftover ".tmp" is skipped by read_task_folder.
  auto written = foundation::replace_through(task_file(folder, task.id), folder / (task.id + ".tmp"), bytes);
  if (!written) {
    const std::string& step = written.error().code;
    // The step that failed picks the prefix: creating or writing the temporary file gives "write
    // tmp: ", anything later "rename: ".
    const bool before_rename = step == foundation::kCreateFailed || step == foundation::kWriteFailed;
    return fail(tool_error_with_message(error_code::io,
                                        (before_rename ? "write tmp: " : "rename: ") + written.error().message));
  }
  // Reached only once the file is in place, so the listener never hears of a save that failed.
  if (const StoreListener& listener = store_listener()) listener(folder, task.id, &task);
  return {};
}

}  // namespace

Result<void> scheduled_task_save(const fs::path& folder, ScheduledTask& task, std::uint64_t now) {
  std::lock_guard lock(store_lock());
  return save_task_locked(folder, task, now);
}

// Must stay free of the store lock. scheduled_task_change calls it with the lock held, and the
// tick calls it while holding its index mutex, which the store listener takes under the store
// lock; locking here would allow a deadlock in both cases.
Result<ScheduledTask> scheduled_task_load(const fs::path& folder, std::string_view id) {
  if (!is_task_id(id)) return fail(task_not_found(id));
  const fs::path path = task_file(folder, id);
  // Checked apart from the read so that an absent task answers "not_found" and not "io"; the
  // listing and scheduled_task_change treat the two differently.
  if (!is_regular_file_at(path)) return fail(task_not_found(id));
  auto text = platform::read_whole_file(path);
  if (!text) return fail(tool_error_io("read", text.error()));
  if (!unicode::is_valid_utf8(*text))
    return fail(tool_error_new(error_code::io, "read: stream did not contain valid UTF-8"));
  auto task = decode_scheduled_task(*text);
  if (!task) return fail(tool_error_with_message(error_code::parse, "parse: " + task.error().message));
  // A copied or hand-edited file whose record names another task: its runs would be recorded in
  // that task's file, so this one would stay due for ever.
  if (task->id != id)
    return fail(tool_error_with_message(
        error_code::parse, "parse: the file " + std::string(id) + ".json holds the record of task " + task->id));
  return std::move(*task);
}

Result<TaskFolder> read_task_folder(const fs::path& folder) {
  TaskFolder read;
  std::error_code ec;
  // A folder not yet made is an empty store, whereas opening an iterator on it would report an
  // error.
  if (!fs::exists(folder, ec)) return read;
  std::vector<std::string> ids;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(tool_error_io("readdir", ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name.extension() != ".json") continue;
    std::string stem = name.stem().string();
    // A file such as "notes.json" is left out here and not reported as damaged, since its name is
    // no task id.
    if (!unicode::is_valid_utf8(stem) || !is_task_id(stem)) continue;
    ids.push_back(std::move(stem));
  }
  // Name order, so that tasks created in the same second list alike every time.
  std::sort(ids.begin(), ids.end());
  for (std::string& id : ids) {
    auto task = scheduled_task_load(folder, id);
    if (task) {
      read.tasks.push_back(std::move(*task));
    } else if (task.error().code != error_code::not_found) {
      // A "not_found" is passed over silently: the file went away after the directory was read, or
      // the entry is not a regular file.
      read.damaged.push_back(DamagedTaskFile{std::move(id), task.error().message});
    }
  }
  // Stability keeps the name order from the sort above: with creation times 20, 10, 10 for ids a,
  // b, c the result is b, c, a.
  std::stable_sort(read.tasks.begin(), read.tasks.end(),
                   [](const ScheduledTask& a, const ScheduledTask& b) { return a.createdAt < b.createdAt; });
  return read;
}

Result<std::vector<ScheduledTask>> list_scheduled_tasks(const fs::path& folder) {
  auto read = ZORVIK_TRY(read_task_folder(folder));
  return std::move(read.tasks);
}

Result<bool> scheduled_task_delete(const fs::path& folder, std::string_view id) {
  if (!is_task_id(id)) return false;
  std::lock_guard lock(store_lock());
  const fs::path path = task_file(folder, id);
  if (!is_regular_file_at(path)) return false;
  std::error_code ec;
  // A false result with no error means that the file vanished after the check above, which still
  // counts as removed; only a set error code is a failure.
  if (!fs::remove(path, ec) && ec) return fail(tool_error_io("remove", ec));
  if (const StoreListener& listener = store_listener()) listener(folder, id, nullptr);
  return true;
}

Result<std::optional<ScheduledTask>> scheduled_task_change(const fs::path& folder, std::string_view id,
                                                           const std::function<bool(ScheduledTask&)>& change,
                                                           std::uint64_t now) {
  std::lock_guard lock(store_lock());
  auto task = scheduled_task_load(folder, id);
  if (!task) {
    // A missing task is an empty optional inside a success, so callers can tell it from a record
    // that would not load, which comes back as an error.
    if (task.error().code == error_code::not_found) return std::optional<ScheduledTask>{};
    return fail(task.error());
  }
  // When `change` answers false nothing is written, yet the record returned below still holds
  // whatever edits the callback made to it.
  if (change(*task)) {
    ZORVIK_TRY(save_task_locked(folder, *task, now));
  }
  return std::optional<ScheduledTask>(std::move(*task));
}

void set_store_listener(StoreListener listener) {
  // Listeners run under this lock, so the swap waits for a call in progress, and once it returns
  // the former listener is not called again.
  std::lock_guard lock(store_lock());
  store_listener() = std::move(listener);
}

}  // namespace zorvik::scheduled_tasks
