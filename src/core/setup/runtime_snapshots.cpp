/*
 * Finds surviving copies of the runtime configuration in the agent-runtime folder, works out which
 * top-level settings they hold that the current file lacks, and copies chosen ones back or sets a
 * copy aside. Listing compares each readable copy with the current file through
 * missing_top_level_keys. Restoring makes the same comparison again on freshly read files, so a
 * list the caller has held for a while does not decide what gets written. Restore and dismiss pass
 * the caller's path through resolve_inside_runtime before they touch it. Nothing is remembered
 * between calls; the folder itself is the record.
 */
#include "core/setup/runtime_snapshots.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/state_file.h"
#include "core/setup/runtime_config.h"
#include "core/setup/runtime_seed.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::setup {

namespace fs = std::filesystem;

namespace {

std::string snapshot_path_text(const fs::path& path) { return unicode::to_valid_utf8(path.string()); }

// The message puts the step first and the reason second, as in "read snapshot: ...", so the caller
// can tell which file or stage failed.
Error snapshot_io(std::string_view context, std::string_view reason) {
  return tool_error_with_message(error_code::io, std::string(context) + ": " + std::string(reason));
}

// The canonical agent-runtime folder and the canonical snapshot path inside it.
struct ResolvedSnapshot {
  fs::path root;       // as resolved from the home folder
  fs::path canonical;  // the snapshot, every link and ".." resolved
};

// Both sides are made canonical, because a resolved snapshot compared with an unresolved root
// would be refused whenever the home folder is reached through a link. fs::canonical needs an
// existing target, so a snapshot that is gone fails here.
Result<ResolvedSnapshot> resolve_inside_runtime(std::string_view snapshot_path) {
  auto root = ZORVIK_TRY(agent_runtime_root());
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return fail(snapshot_io("canonicalize state dir", platform::io_error_text(error)));
  const fs::path canonical = fs::canonical(fs::path(std::string(snapshot_path)), error);
  if (error) return fail(snapshot_io("canonicalize snapshot path", platform::io_error_text(error)));
  // Component by component, so that "agent-runtime-other" is not taken for a folder inside.
  auto [root_end, at] = std::ranges::mismatch(canonical_root, canonical);
  // The whole root must match and at least one component must follow it, so the runtime folder
  // itself is refused along with its neighbours.
  if (root_end != canonical_root.end() || at == canonical.end())
    return fail(tool_error_with_message("invalid_path", "snapshot path must live inside " + snapshot_path_text(root)));
  return ResolvedSnapshot{std::move(root), canonical};
}

}  // namespace

OrderedJson RecoverableSnapshot::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["savedAt"] = savedAt;
  out["kind"] = kind;
  out["missingFromCurrent"] = missingFromCurrent;
  out["previewBody"] = previewBody;
  out["dismissed"] = dismissed;
  return out;
}

OrderedJson RestoreResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["restored"] = restored;
  out["safetyBackupPath"] = safetyBackupPath;
  return out;
}

Result<RestoreSnapshotArgs> read_restore_snapshot_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "struct RestoreSnapshotArgs"));
  auto path = ZORVIK_TRY(json_field::string(value, "snapshot_path"));
  auto fields = ZORVIK_TRY(json_field::string_list(value, "fields"));
  return RestoreSnapshotArgs{std::move(path), std::move(fields)};
}

// Presence alone counts: a key that is there with null or another value is not missing, and
// differences inside nested objects are not seen.
std::vector<std::string> missing_top_level_keys(const Json& current, const Json& snapshot) {
  std::vector<std::string> missing;
  if (!current.is_object() || !snapshot.is_object()) return missing;
  for (const auto& [key, value] : snapshot.items())
    if (!current.contains(key)) missing.push_back(key);
  return missing;
}

std::string snapshot_saved_at(std::string_view stamp) {
  std::string_view rest = stamp;
  while (rest.ends_with('Z')) rest.remove_suffix(1);
  const bool zulu = rest.size() != stamp.size();
  const auto t = rest.find('T');
  // With exactly one T the date's dashes, which stay, can be told from the time's, which become
  // colons.
  if (t == std::string_view::npos || rest.find('T', t + 1) != std::string_view::npos) return std::string(stamp);
  std::vector<std::string_view> pieces;
  // Splits the time at its dashes; the last piece has no dash after it and ends the loop. A fourth
  // piece becomes the fraction: 2025-01-31T12-34-56-789Z turns into 2025-01-31T12:34:56.789Z.
  for (std::string_view time = rest.substr(t + 1);;) {
    const auto dash = time.find('-');
    pieces.push_back(time.substr(0, dash));
    if (dash == std::string_view::npos) break;
    time.remove_prefix(dash + 1);
  }
  if (pieces.size() < 3) return std::string(stamp);
  std::string out = std::string(rest.substr(0, t)) + "T" + std::string(pieces[0]) + ":" + std::string(pieces[1]) + ":" +
                    std::string(pieces[2]);
  if (pieces.size() >= 4) out += "." + std::string(pieces[3]);
  if (zulu) out += "Z";
  return out;
}

std::string snapshot_preview(std::string_view text) {
  if (text.size() <= kSnapshotPreviewBytes) return unicode::to_valid_utf8(text);
  // The limit and the total in the note both count raw bytes, since both are taken from the text
  // before it is repaired to valid UTF-8.
  return unicode::to_valid_utf8(unicode::cut_at_byte_limit(text, kSnapshotPreviewBytes)) + "\n\u2026(truncated; " +
         std::to_string(text.size()) + " bytes total)";
}

Result<std::vector<RecoverableSnapshot>> list_recoverable_snapshots() {
  auto root = ZORVIK_TRY(agent_runtime_root());
  std::vector<RecoverableSnapshot> out;
  auto facts = platform::describe_path(root, /*follow=*/true);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::directory) return out;
  // A current file that cannot be read or parsed stands as an empty object, so every top-level key
  // of a copy counts as missing and the copy is offered.
  Json current = Json::object();
  if (auto bytes = read_runtime_config_bytes(root / std::string(kRuntimeConfigName))) {
    if (auto parsed = parse_json_strict(*bytes)) current = std::move(*parsed);
  }
  auto entries = platform::list_folder(root);
  if (!entries) return out;
  for (const platform::FolderEntry& entry : *entries) {
    std::string_view kind;
    std::string_view stamp;
    for (auto [prefix, name] : {std::pair{kClobberedPrefix, std::string_view("clobbered")},
                                std::pair{kPreHealPrefix, std::string_view("pre-heal")}}) {
      if (entry.name.starts_with(prefix)) {
        kind = name;
        stamp = std::string_view(entry.name).substr(prefix.size());
      }
    }
    if (kind.empty()) continue;
    const fs::path path = root / entry.name;
    // Links and folders do not read: only regular files directly in the folder are snapshots.
    auto bytes = read_runtime_config_bytes(path);
    if (!bytes) continue;
    auto snapshot = parse_json_strict(*bytes);
    if (!snapshot) continue;
    auto missing = missing_top_level_keys(current, *snapshot);
    if (missing.empty()) continue;
    // The last value is the dismissed flag: dismissed copies sit in a subfolder this pass does not
    // enter, hence the fixed false.
    out.push_back({snapshot_path_text(path), snapshot_saved_at(unicode::to_valid_utf8(stamp)), std::string(kind),
                   std::move(missing), snapshot_preview(*bytes), false});
  }
  // Year-first stamps of one shape sort by time when compared as text; equal ones keep the order
  // of the folder listing.
  std::ranges::stable_sort(out, std::ranges::greater{}, &RecoverableSnapshot::savedAt);
  return out;
}

// Reads and parses both files before writing anything, so a damaged one on either side leaves the
// configuration as it was. Fields that the current file already has or the snapshot lacks are
// passed over without an error: with current {a}, snapshot {a, b} and fields a, b, b, the result
// is restored = 1.
Result<RestoreResult> restore_from_snapshot(const RestoreSnapshotArgs& args) {
  auto resolved = ZORVIK_TRY(resolve_inside_runtime(args.snapshot_path));
  const fs::path config = resolved.root / std::string(kRuntimeConfigName);
  auto current_bytes = read_runtime_config_bytes(config);
  if (!current_bytes) return fail(snapshot_io("read current config", current_bytes.error().message));
  auto current = parse_json_strict(*current_bytes);
  if (!current) return fail(tool_error_parse("parse current config: " + current.error().message));
  // The checked path is the one read: a link swapped in after the check is not followed.
  auto snapshot_bytes = read_runtime_config_bytes(resolved.canonical);
  if (!snapshot_bytes) return fail(snapshot_io("read snapshot", snapshot_bytes.error().message));
  auto snapshot = parse_json_strict(*snapshot_bytes);
  if (!snapshot) return fail(tool_error_parse("parse snapshot: " + snapshot.error().message));

  // The backup takes the bytes as they were read, not a serialized form, and must succeed before
  // the configuration is replaced. It is written even when no requested field turns out to
  // qualify.
  const fs::path backup = config_backup_path(config, kPreRestorePrefix);
  if (auto saved = write_config_backup(backup, *current_bytes); !saved)
    return fail(snapshot_io("write pre-restore safety backup", saved.error().message));

  const auto missing = missing_top_level_keys(*current, *snapshot);
  std::uint64_t restored = 0;
  for (const std::string& field : args.fields) {
    if (std::ranges::find(missing, field) == missing.end()) continue;
    if (!snapshot->is_object() || !snapshot->contains(field) || !current->is_object()) continue;
    if (current->contains(field)) continue;  // named twice: the first copy counts
    (*current)[field] = (*snapshot)[field];
    ++restored;
  }
  auto text = runtime_config_text(*current);
  if (!text) return fail(tool_error_with_message("serialize", "serialize merged config: " + text.error().message));
  if (auto written = foundation::replace(config, *text); !written)
    return fail(snapshot_io("write merged config", written.error().message));
  return RestoreResult{restored, snapshot_path_text(backup)};
}

// The path is already canonical when the move happens, so for a link it is the target that moves,
// under the target's own file name.
Result<void> dismiss_snapshot(std::string_view snapshot_path) {
  auto resolved = ZORVIK_TRY(resolve_inside_runtime(snapshot_path));
  const fs::path dismissed = resolved.root / ".dismissed";
  if (auto made = platform::create_private_directories(dismissed); !made)
    return fail(snapshot_io("mkdir dismissed", platform::io_error_text(made.error())));
  // An earlier dismissed copy of the same name is kept: the move then fails and this one stays.
  if (auto moved = foundation::archive_aside(resolved.canonical, dismissed / resolved.canonical.filename()); !moved)
    return fail(snapshot_io("move snapshot to dismissed", moved.error().message));
  return {};
}

}  // namespace zorvik::setup
