// Copies of the legacy runtime's `openclaw.json` that survive in the agent-runtime folder (the
// heal backups and the outside runtime's own "clobbered" copies) offered back to the owner: the
// copies that hold top-level settings the current file lacks, the restore of chosen settings, and
// the dismissal that moves a copy into `.dismissed`. A snapshot path is only ever used when its
// canonical form lies inside the canonical agent-runtime folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::setup {

// A preview carries at most this many bytes of a snapshot, cut at a character boundary.
inline constexpr std::size_t kSnapshotPreviewBytes = 65536;

struct RecoverableSnapshot {
  std::string path;
  std::string savedAt;
  std::string kind;  // "clobbered" or "pre-heal"
  std::vector<std::string> missingFromCurrent;
  std::string previewBody;
  bool dismissed = false;
  OrderedJson to_json() const;
};

struct RestoreSnapshotArgs {
  std::string snapshot_path;
  std::vector<std::string> fields;
};
// Members other than `snapshot_path` and `fields` are ignored; a missing one is refused.
Result<RestoreSnapshotArgs> read_restore_snapshot_args(const Json& value);

struct RestoreResult {
  std::uint64_t restored = 0;
  std::string safetyBackupPath;
  OrderedJson to_json() const;
};

// The snapshot's top-level keys that the current configuration lacks, in byte order; empty
// unless both are objects.
std::vector<std::string> missing_top_level_keys(const Json& current, const Json& snapshot);
// A backup name's stamp turned back into a timestamp: 2025-01-31T12-34-56Z gives
// 2025-01-31T12:34:56Z; a stamp of another shape is returned as it is.
std::string snapshot_saved_at(std::string_view stamp);
// The preview of a snapshot's text.
std::string snapshot_preview(std::string_view text);

// Newest first; empty when the folder is missing or cannot be listed.
Result<std::vector<RecoverableSnapshot>> list_recoverable_snapshots();
Result<RestoreResult> restore_from_snapshot(const RestoreSnapshotArgs& args);
Result<void> dismiss_snapshot(std::string_view snapshot_path);

}  // namespace zorvik::setup
