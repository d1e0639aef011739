#include "core/chats/history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::chats {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTag = "chats-history";
constexpr std::size_t kDateBytes = 10;

Error io_step_failed(std::string_view prefix, std::string_view text) {
  return tool_error_io_failed(std::string(prefix) + std::string(text));
}

fs::file_type entry_type(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return ec ? fs::file_type::not_found : status.type();
}

// Snapshot files are the task's own regular files; a link in the folder is read as nothing, so
// that no name there can make a restore read from elsewhere.
bool is_snapshot_file(const fs::path& path) { return entry_type(path) == fs::file_type::regular; }

// A stem a snapshot may have: valid text of exactly 10 bytes.
bool is_dated_stem(std::string_view stem) { return stem.size() == kDateBytes && unicode::is_valid_utf8(stem); }

bool has_two_hyphens(std::string_view text) { return std::ranges::count(text, '-') == 2; }

std::uint64_t message_total(const std::vector<Chat>& chats) {
  std::uint64_t total = 0;
  for (const Chat& chat : chats) total += chat.messages.size();
  return total;
}

// The snapshot file's value, not yet read into records.
Result<Json> read_snapshot_value(const fs::path& path) {
  if (!is_snapshot_file(path)) return fail(tool_error_new("not_found", "no snapshot file"));
  auto text = platform::read_private_file(path, kHistorySnapshotByteBound);
  if (!text) return fail(io_step_failed("read snapshot: ", text.error().message));
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(io_step_failed("parse snapshot: ", parsed.error().message));
  return parsed;
}

// The chats and messages a snapshot's value holds, as its records would count them; none when
// its chats are not an array of objects each with an array of messages.
std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshot_counts(const Json& value) {
  const auto chats = value.is_object() ? value.find("chats") : value.end();
  if (chats == value.end() || !chats->is_array()) return std::nullopt;
  std::uint64_t messages = 0;
  for (const Json& chat : *chats) {
    const auto list = chat.is_object() ? chat.find("messages") : chat.end();
    if (list == chat.end() || !list->is_array()) return std::nullopt;
    messages += list->size();
  }
  return std::pair{static_cast<std::uint64_t>(chats->size()), messages};
}

Result<HistorySnapshot> history_snapshot_from_json(const Json& parsed);

Result<HistorySnapshot> read_snapshot_file(const fs::path& path) {
  auto value = ZORVIK_TRY(read_snapshot_value(path));
  auto snapshot = history_snapshot_from_json(value);
  if (!snapshot) return fail(io_step_failed("parse snapshot: ", snapshot.error().message));
  return snapshot;
}

template <typename T, typename Read>
Result<std::vector<T>> read_array(const Json& object, std::string_view key, Read read) {
  auto items = ZORVIK_TRY(json_field::array(object, key, json_field::kWithoutFound));
  std::vector<T> out;
  out.reserve(items->size());
  for (const Json& item : *items) {
    auto record = ZORVIK_TRY(read(item));
    out.push_back(std::move(record));
  }
  return out;
}

// The files a listing may show, by stem, newest name first; not read yet.
std::vector<std::pair<std::string, fs::path>> snapshot_files(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    std::string stem = path.stem().string();
    if (is_dated_stem(stem) && is_snapshot_file(path)) out.emplace_back(std::move(stem), path);
  }
  std::ranges::stable_sort(out, std::greater<>{}, &std::pair<std::string, fs::path>::first);
  return out;
}

// The summary of one snapshot file; none when it cannot be read or parsed.
std::optional<HistorySnapshotSummary> summary_of(const std::string& stem, const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto snapshot = read_snapshot_file(path);
  if (!snapshot) return std::nullopt;
  return HistorySnapshotSummary{
      stem, snapshot->savedAt, snapshot->chats.size(), message_total(snapshot->chats), snapshot->projects.size(), size};
}

void report_failure(const Error& error) {
  diagnostic_line(kTag, "snapshot failed (non-fatal): " + error.code + " (" + error.message + ")");
}

// Names each chat file the snapshot leaves out, so that the owner can find it.
void report_left_out(const GatheredChats& gathered) {
  for (const UnreadableChat& file : gathered.unreadable) {
    const std::string where = file.projectId ? "projects/" + *file.projectId + "/chats/" : "chats/";
    diagnostic_line(kTag, "chat file " + quoted_id(where + file.id + ".json") + " left out: " + file.reason);
  }
}

// Where a restored chat goes: its project's `chats/` when it names a valid project, else the
// loose folder. None when a link or a file holds the project's place: the chat is not written
// through it.
Result<std::optional<fs::path>> restore_folder(const Chat& chat) {
  if (!chat.projectId || !validate_chat_id(*chat.projectId)) {
    auto loose = ZORVIK_TRY(chats_dir());
    return std::optional<fs::path>(loose);
  }
  auto projects = ZORVIK_TRY(projects_dir());
  const fs::path project = projects / *chat.projectId;
  const fs::path folder = project / "chats";
  for (const fs::path& place : {project, folder}) {
    const fs::file_type type = entry_type(place);
    if (type != fs::file_type::not_found && type != fs::file_type::directory) return std::optional<fs::path>{};
  }
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(io_step_failed("mkdir proj chats: ", made.error().message()));
  if (entry_type(project) != fs::file_type::directory || entry_type(folder) != fs::file_type::directory)
    return std::optional<fs::path>{};
  return std::optional<fs::path>(folder);
}

// True when the project's record was written, false when its place was taken.
Result<bool> restore_project(const fs::path& projects, const Project& project) {
  const fs::path folder = projects / project.id;
  const fs::file_type type = entry_type(folder);
  if (type != fs::file_type::not_found && type != fs::file_type::directory) return false;
  const fs::path record = folder / "project.json";
  if (entry_type(record) != fs::file_type::not_found) return false;
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(io_step_failed("mkdir project: ", made.error().message()));
  if (entry_type(folder) != fs::file_type::directory) return false;
  auto bytes = json_text_strict(project_to_json(project), JsonStyle::pretty);
  if (!bytes) return fail(io_step_failed("encode project: ", bytes.error().message));
  auto written = foundation::create_once(record, *bytes);
  if (written) return true;
  if (written.error().code == foundation::kExists) return false;
  return fail(io_step_failed("write project: ", written.error().message));
}

// True when the chat's file was written, false when its name was taken (before or meanwhile) or
// its file would be larger than the store reads.
Result<bool> restore_chat(const fs::path& target, const Chat& chat) {
  if (entry_type(target) != fs::file_type::not_found) return false;
  auto bytes = json_text_strict(chat_to_json(chat), JsonStyle::pretty);
  if (!bytes) return fail(io_step_failed("encode chat: ", bytes.error().message));
  if (bytes->size() > kChatFileByteBound) return false;  // the store would not read it back
  auto written = foundation::create_once(target, *bytes);
  if (written) return true;
  if (written.error().code == foundation::kExists) return false;
  return fail(io_step_failed("write chat: ", written.error().message));
}

}  // namespace

OrderedJson history_snapshot_to_json(const HistorySnapshot& snapshot) {
  return history_snapshot_to_json(HistorySnapshot(snapshot));
}

OrderedJson history_snapshot_to_json(HistorySnapshot&& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["savedAt"] = std::move(snapshot.savedAt);
  out["zorvikVersion"] = std::move(snapshot.zorvikVersion);
  OrderedJson chats = OrderedJson::array();
  for (Chat& chat : snapshot.chats) chats.push_back(chat_to_json(std::move(chat)));
  out["chats"] = std::move(chats);
  OrderedJson projects = OrderedJson::array();
  for (const Project& project : snapshot.projects) projects.push_back(project_to_json(project));
  out["projects"] = std::move(projects);
  return out;
}

namespace {

Result<HistorySnapshot> history_snapshot_from_json(const Json& parsed) {
  ZORVIK_TRY(json_field::is_object(parsed, "HistorySnapshot"));
  HistorySnapshot snapshot;
  for (auto [key, into] :
       {std::pair{"savedAt", &snapshot.savedAt}, std::pair{"zorvikVersion", &snapshot.zorvikVersion}}) {
    auto value = ZORVIK_TRY(json_field::string(parsed, key));
    *into = std::move(value);
  }
  snapshot.chats = ZORVIK_TRY(read_array<Chat>(parsed, "chats", chat_from_json));
  snapshot.projects = ZORVIK_TRY(read_array<Project>(parsed, "projects", project_from_json));
  return snapshot;
}

}  // namespace

Result<HistorySnapshot> parse_history_snapshot(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  return history_snapshot_from_json(parsed);
}

OrderedJson history_summary_to_json(const HistorySnapshotSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["date"] = summary.date;
  out["savedAt"] = summary.savedAt;
  out["chatCount"] = summary.chatCount;
  out["messageCount"] = summary.messageCount;
  out["projectCount"] = summary.projectCount;
  out["fileSizeBytes"] = summary.fileSizeBytes;
  return out;
}

Result<fs::path> history_dir() {
  auto root = ZORVIK_TRY(studio_root_for_chats());
  fs::path folder = root / "chats-history";
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(io_step_failed("create history dir: ", made.error().message()));
  return folder;
}

Result<GatheredChats> collect_all_chats(UnlistableProjects unlistable) {
  auto loose = ZORVIK_TRY(chats_dir());
  GatheredChats gathered;
  load_chats_in_dir(loose, std::nullopt, gathered);
  auto projects = ZORVIK_TRY(projects_dir());
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec && unlistable == UnlistableProjects::fail) return fail(io_step_failed("read_dir projects: ", ec.message()));
  if (ec) return gathered;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path() / "chats";
    if (fs::is_directory(folder, ec)) load_chats_in_dir(folder, it->path().filename().string(), gathered);
  }
  return gathered;
}

void prune_history_snapshots(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::path>> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    if (is_dated_stem(stem) && has_two_hyphens(stem)) candidates.emplace_back(stem, path);
  }
  std::ranges::stable_sort(candidates, std::greater<>{}, &std::pair<std::string, fs::path>::first);
  for (std::size_t i = kKeptHistorySnapshots; i < candidates.size(); ++i) fs::remove(candidates[i].second, ec);
}

Result<std::vector<HistorySnapshotSummary>> list_history_snapshots() {
  auto folder = ZORVIK_TRY(history_dir());
  std::vector<HistorySnapshotSummary> out;
  for (const auto& [stem, path] : snapshot_files(folder))
    if (auto summary = summary_of(stem, path)) out.push_back(std::move(*summary));
  return out;
}

Result<std::optional<HistorySnapshotSummary>> newest_history_snapshot() {
  auto folder = ZORVIK_TRY(history_dir());
  for (const auto& [stem, path] : snapshot_files(folder))
    if (auto summary = summary_of(stem, path)) return summary;
  return std::optional<HistorySnapshotSummary>{};
}

std::string snapshot_date(std::int64_t unix_seconds) {
  const CivilDateTime day = civil_from_unix_seconds(std::max<std::int64_t>(unix_seconds, 0));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(day.year), static_cast<int>(day.month),
                static_cast<int>(day.day));
  return text;
}

void write_history_snapshot_at(std::int64_t unix_seconds) {
  auto folder = history_dir();
  if (!folder) return report_failure(folder.error());
  const std::string date = snapshot_date(unix_seconds);
  const fs::path path = *folder / (date + ".json");

  // The day's file stays while the store holds no more chats and no more messages than it: a
  // start after chats were only deleted keeps the richer copy.
  std::optional<GatheredChats> live;
  if (auto existing = read_snapshot_value(path)) {
    auto gathered = collect_all_chats();
    if (gathered) report_left_out(*gathered);
    const std::uint64_t live_chats = gathered ? gathered->chats.size() : 0;
    const std::uint64_t live_messages = gathered ? message_total(gathered->chats) : 0;
    // The earlier file is read into records only when it may stay: one the store has outgrown is
    // replaced whether or not it reads.
    const auto kept = snapshot_counts(*existing);
    if (kept && live_chats <= kept->first && live_messages <= kept->second && history_snapshot_from_json(*existing)) {
      prune_history_snapshots(*folder);
      diagnostic_line(kTag, "snapshot OK at " + path.string());
      return;
    }
    if (gathered) live = std::move(*gathered);
  }
  if (!live) {
    auto gathered = collect_all_chats();
    if (!gathered) return report_failure(gathered.error());
    report_left_out(*gathered);
    live = std::move(*gathered);
  }
  HistorySnapshot snapshot{now_iso8601(), std::string(kAppVersion), {}, {}};
  for (Chat& chat : live->chats) snapshot.chats.push_back(with_owner_secrets_masked(std::move(chat)));
  if (auto projects = projects_dir()) snapshot.projects = load_projects_in(*projects);
  auto bytes = json_text_strict(history_snapshot_to_json(std::move(snapshot)), JsonStyle::pretty);
  if (!bytes) return report_failure(io_step_failed("encode snapshot: ", bytes.error().message));
  // A file the reader would refuse is no copy at all; the day's older file, if any, stays.
  if (bytes->size() > kHistorySnapshotByteBound)
    return report_failure(
        io_step_failed("encode snapshot: ", "larger than " + std::to_string(kHistorySnapshotByteBound) + " bytes"));
  // Through `<date>.json.tmp` and a rename: after a crash the day's file is the old or the new.
  if (auto written = foundation::replace_through(path, *folder / (date + ".json.tmp"), *bytes); !written) {
    const std::string& step = written.error().code;
    const bool before_rename = step == foundation::kCreateFailed || step == foundation::kWriteFailed;
    return report_failure(
        io_step_failed(before_rename ? "write snapshot: " : "rename snapshot: ", written.error().message));
  }
  prune_history_snapshots(*folder);
  diagnostic_line(kTag, "snapshot OK at " + path.string());
}

void write_history_snapshot(std::stop_token stop) {
  if (!platform::sleep_for(std::chrono::seconds(2), stop)) return;
  write_history_snapshot_at(static_cast<std::int64_t>(unix_now_secs()));
}

Result<HistoryRestoreArgs> read_history_restore_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "HistoryRestoreArgs"));
  HistoryRestoreArgs args;
  args.date = ZORVIK_TRY(json_field::string(value, "date"));
  if (const auto flag = value.find("includeProjects"); flag != value.end() && !flag->is_null()) {
    args.includeProjects = ZORVIK_TRY(json_field::boolean(value, "includeProjects"));
  }
  return args;
}

OrderedJson history_restore_result_to_json(const HistoryRestoreResult& result) {
  OrderedJson out = OrderedJson::object();
  out["chatsRestored"] = result.chatsRestored;
  out["projectsRestored"] = result.projectsRestored;
  out["chatsSkipped"] = result.chatsSkipped;
  return out;
}

Result<HistoryRestoreResult> chats_history_restore(const HistoryRestoreArgs& args) {
  // A date names a file in the snapshot folder and nothing else: no separator may lead out of it.
  const bool date_ok = args.date.size() == kDateBytes && has_two_hyphens(args.date) &&
                       args.date.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  if (!date_ok) return fail(tool_error_new("invalid_input", "date must be YYYY-MM-DD"));
  auto folder = ZORVIK_TRY(history_dir());
  const fs::path path = folder / (args.date + ".json");
  if (!is_snapshot_file(path))
    return fail(tool_error_with_message("not_found", "snapshot " + quoted_id(args.date) + " does not exist"));
  auto snapshot = ZORVIK_TRY(read_snapshot_file(path));

  HistoryRestoreResult result;
  if (args.includeProjects) {
    for (const Project& project : snapshot.projects) {
      if (!validate_chat_id(project.id)) continue;
      auto projects = ZORVIK_TRY(projects_dir());
      auto restored = ZORVIK_TRY(restore_project(projects, project));
      if (restored) ++result.projectsRestored;
    }
  }
  for (const Chat& chat : snapshot.chats) {
    if (!validate_chat_id(chat.id)) continue;
    auto folder_of_chat = ZORVIK_TRY(restore_folder(chat));
    if (!folder_of_chat) {
      ++result.chatsSkipped;
      continue;
    }
    const fs::path target = *folder_of_chat / (chat.id + ".json");
    // Under the chat's lock, so that the page's own changes to this id wait for the write.
    auto restored = ZORVIK_TRY(with_chat_locked<bool>(chat.id, [&] { return restore_chat(target, chat); }));
    ++(restored ? result.chatsRestored : result.chatsSkipped);
  }
  return result;
}

OrderedJson integrity_report_to_json(const IntegrityReport& report) {
  OrderedJson out = OrderedJson::object();
  out["liveChatCount"] = report.liveChatCount;
  out["liveMessageCount"] = report.liveMessageCount;
  out["latestSnapshot"] =
      report.latestSnapshot ? history_summary_to_json(*report.latestSnapshot) : OrderedJson(nullptr);
  out["potentialDataLoss"] = report.potentialDataLoss;
  out["missingChatCount"] = report.missingChatCount;
  return out;
}

Result<IntegrityReport> chats_integrity_check() {
  auto live = ZORVIK_TRY(collect_all_chats());
  IntegrityReport report;
  report.liveChatCount = live.chats.size();
  report.liveMessageCount = message_total(live.chats);
  // Only the newest readable copy counts: the older ones are not read at all.
  auto newest = newest_history_snapshot();
  if (newest && *newest) {
    report.latestSnapshot = **newest;
    report.missingChatCount =
        static_cast<std::int64_t>(report.latestSnapshot->chatCount) - static_cast<std::int64_t>(report.liveChatCount);
    report.potentialDataLoss = report.missingChatCount > 0;
  }
  return report;
}

}  // namespace zorvik::chats
