// Daily history snapshots of the whole chat store and what is built on them: one dated copy of
// every chat and project in `chats-history/<YYYY-MM-DD>.json`, written at the first start of a
// UTC day (and again that day only when the store has grown), the newest 30 kept; the restore of
// lost chats and projects from one of them, and the check that compares the live store with the
// newest. The start-up task, the chat commands and the overlay's banner use this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/chats/chat_store.h"
#include "core/chats/projects.h"

namespace zorvik::chats {

// Snapshot files kept after a run.
inline constexpr std::size_t kKeptHistorySnapshots = 30;
// The most bytes a snapshot file is read or written with. It holds what one gathering took
// (`kChatStoreByteBound`), written again with a deeper indent, and the projects' records.
inline constexpr std::size_t kHistorySnapshotByteBound = 2 * kChatStoreByteBound;

struct HistorySnapshot {
  std::string savedAt;
  std::string zorvikVersion;
  std::vector<Chat> chats;
  std::vector<Project> projects;
  bool operator==(const HistorySnapshot&) const = default;
};

OrderedJson history_snapshot_to_json(const HistorySnapshot& snapshot);
// The same, its texts moved into the value rather than copied: for a snapshot written once.
OrderedJson history_snapshot_to_json(HistorySnapshot&& snapshot);
// The whole text of a snapshot file: all four keys present, every chat and project readable.
Result<HistorySnapshot> parse_history_snapshot(std::string_view text);

struct HistorySnapshotSummary {
  std::string date;  // the file's name without ".json"
  std::string savedAt;
  std::uint64_t chatCount = 0;
  std::uint64_t messageCount = 0;
  std::uint64_t projectCount = 0;
  std::uint64_t fileSizeBytes = 0;
};
OrderedJson history_summary_to_json(const HistorySnapshotSummary& summary);

// `chats-history/` in the store root, created when missing ("create history dir: ").
Result<std::filesystem::path> history_dir();
// What gathering the store does when `projects/` cannot be listed: keep the loose chats it has
// (the snapshot and the check), or fail "read_dir projects: " (the chat list).
enum class UnlistableProjects { keep_gathered, fail };
// Every chat of the store: the loose ones, then each project folder's in listing order (a folder
// without a readable `project.json` counts), within the store's bound; the files left out are
// named beside them. Fails when the store's folders cannot be had.
Result<GatheredChats> collect_all_chats(UnlistableProjects unlistable = UnlistableProjects::keep_gathered);
// Every readable snapshot (a private file `<10 bytes>.json` within the bound), newest name first.
Result<std::vector<HistorySnapshotSummary>> list_history_snapshots();
// The first of that list, reading files from the newest name on only until one reads.
Result<std::optional<HistorySnapshotSummary>> newest_history_snapshot();
// Deletes all but the 30 greatest snapshot names (10 bytes with two hyphens) of the folder.
void prune_history_snapshots(const std::filesystem::path& folder);

// The snapshot file's name for a Unix second: "YYYY-MM-DD" of its UTC day (1970-01-01 before).
std::string snapshot_date(std::int64_t unix_seconds);
// The start-up task's work once, as if the clock read `unix_seconds`: today's file written or
// kept, the folder pruned, the outcome in one "[chats-history]" line, and one more for each chat
// file the gathering left out. A snapshot that would pass its bound is not written.
void write_history_snapshot_at(std::int64_t unix_seconds);
// The start-up task: two seconds' wait (ended early, doing nothing, when `stop` is requested),
// then the work once for the current second.
void write_history_snapshot(std::stop_token stop);

struct HistoryRestoreArgs {
  std::string date;
  bool includeProjects = true;
};
Result<HistoryRestoreArgs> read_history_restore_args(const Json& value);

struct HistoryRestoreResult {
  std::uint64_t chatsRestored = 0;
  std::uint64_t projectsRestored = 0;
  std::uint64_t chatsSkipped = 0;
};
OrderedJson history_restore_result_to_json(const HistoryRestoreResult& result);
// Writes back, from the snapshot of `date`, every chat whose file is missing and (when asked)
// every project whose record is missing. Nothing existing is replaced: a name taken, even while
// the restore runs, is skipped.
Result<HistoryRestoreResult> chats_history_restore(const HistoryRestoreArgs& args);

struct IntegrityReport {
  std::uint64_t liveChatCount = 0;
  std::uint64_t liveMessageCount = 0;
  std::optional<HistorySnapshotSummary> latestSnapshot;
  bool potentialDataLoss = false;
  std::int64_t missingChatCount = 0;  // the newest snapshot's chats minus the live ones
};
OrderedJson integrity_report_to_json(const IntegrityReport& report);
// Compares the live store with the newest snapshot; writes nothing.
Result<IntegrityReport> chats_integrity_check();

}  // namespace zorvik::chats
