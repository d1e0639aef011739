/*
 * Replaces one file with another by two renames, so that the old file survives under a backup
 * name. Both files are flushed first, then opened and compared with the manifest's snapshots, and
 * the same two descriptors serve the renames and the checks that follow them. One transaction
 * state is filled in before the first rename; from then on just its subphase changes, and it is
 * published again around each rename. The order of rename, verification, folder flush and
 * publication therefore matters: a record must not run ahead of what has been done on disk.
 */
#include "core/files/move.h"

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/files/object_checks.h"
#include "core/files/overwrite.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

using Subphase = WindowsTransactionSubphase;

Error stream_invalid(std::string message) {
  return tool_error_with_message("windows_stream_inventory_invalid", std::move(message));
}

// The open object checked against its snapshot with one read, and its whole state as read.
Result<WindowsPersistedObjectState> checked_state(const FileHandle& file, const fs::path& path,
                                                  const RollbackSnapshot& s) {
  // Both optionals are dereferenced below, so a snapshot lacking either one is refused as a
  // corrupt record and not treated as a match.
  if (!s.original_identity || !s.content_sha256) {
    return fail(rollback_corrupt("move snapshot has no recorded identity or content"));
  }
  auto state = ZORVIK_TRY(capture_object_state(file, path));
  // A snapshot without a stream inventory is compared as if it had recorded an empty one.
  const std::vector<WindowsStreamDigest> streams = s.streams ? *s.streams : std::vector<WindowsStreamDigest>{};
  ZORVIK_TRY(compare_object_state(state, path, *s.original_identity, *s.content_sha256, streams, s.basic_info,
                                  recorded_dacl(s)));
  return state;
}

}  // namespace

Result<void> flush_path_write_through(const fs::path& path) {
  auto file = platform::open_existing_nofollow(path, false);
  if (!file) return fail(io_error_to_tool_error(path, file.error()));
  if (auto synced = platform::sync_file(*file); !synced) return fail(io_error_to_tool_error(path, synced.error()));
  return {};
}

Result<void> flush_file_streams(const fs::path& path, const std::vector<WindowsStreamDigest>& streams) {
  if (!unicode::is_valid_utf8(path.native())) {
    return fail(tool_error_new("invalid_windows_path", "Windows move payload path must be valid Unicode"));
  }
  // The main content is flushed before the inventory is looked at, so an empty inventory means
  // success here, while a single entry of whatever form ends in a refusal.
  ZORVIK_TRY(flush_path_write_through(path));
  for (const WindowsStreamDigest& stream : streams) {
    const std::string_view name = stream.name;
    constexpr std::string_view kSuffix = ":$DATA";
    // The shortest name let through has 8 characters: a colon, one character and the 6 of the
    // suffix, as in ":a:$DATA". The length test also protects the subtraction below: ":$DATA"
    // passes both other tests with 6 characters, and 6 - 1 - 6 would wrap around.
    if (!name.starts_with(':') || !name.ends_with(kSuffix) || name.size() < 1 + kSuffix.size() + 1) {
      return fail(stream_invalid("Windows move stream name is not a bounded data-stream name"));
    }
    // For ":note:$DATA", 11 characters long, this takes 11 - 1 - 6 = 4 characters from index 1,
    // which is "note".
    const std::string_view bare = name.substr(1, name.size() - 1 - kSuffix.size());
    // The explicit length 4 keeps the NUL in the set of refused characters; without it the view
    // would end before the NUL.
    if (bare.empty() || bare.find_first_of(std::string_view(":\\/\0", 4)) != std::string_view::npos) {
      return fail(stream_invalid("Windows move stream name contains an unsafe component"));
    }
    // A well-formed name still names nothing here: Linux files have no named data streams.
    return fail(stream_invalid(display_path(path) + " has no named data streams on this platform"));
  }
  return {};
}

Result<MoveOverwriteHandles> handle_bound_move_overwrite(const fs::path& directory, RollbackManifest& manifest,
                                                         const fs::path& source, const fs::path& destination,
                                                         const foundation::SensitiveLocations* locations) {
  if (manifest.targets.size() < 2) return fail(rollback_corrupt("move rollback record has fewer than two targets"));
  // These are copies, so the checks below do not depend on what publishing does to the manifest,
  // which is passed on as a mutable reference.
  const RollbackSnapshot from = manifest.targets[0];
  const RollbackSnapshot to = manifest.targets[1];
  // "a.txt" has an empty parent path and "/" is its own parent; both count as having no parent.
  const auto no_parent = [](const fs::path& p) { return !p.has_parent_path() || p.parent_path() == p; };
  if (no_parent(source)) return fail(tool_error_new("unsafe_target", "move source has no parent"));
  if (no_parent(destination)) return fail(tool_error_new("unsafe_target", "move target has no parent"));
  auto source_parent = ZORVIK_TRY(open_authorized_parent(source.parent_path(), locations));
  auto destination_parent = ZORVIK_TRY(open_authorized_parent(destination.parent_path(), locations));
  // A snapshot that never recorded a parent identity is refused in the same way as one whose
  // parent differs.
  if (!from.parent_identity || *from.parent_identity != source_parent.identity || !to.parent_identity ||
      *to.parent_identity != destination_parent.identity) {
    return fail(tool_error_new("path_changed", "Windows move parent identity changed after authorization"));
  }
  // A rename cannot cross file systems, so this is settled before anything is published or
  // displaced.
  if (source_parent.identity.volume_serial_number != destination_parent.identity.volume_serial_number) {
    return fail(tool_error_new("cross_device_move_refused", "Windows handle-bound move-overwrite requires one volume"));
  }
  const auto inventory = [](const RollbackSnapshot& s) {
    return s.streams ? *s.streams : std::vector<WindowsStreamDigest>{};
  };
  ZORVIK_TRY(flush_file_streams(source, inventory(from)));
  ZORVIK_TRY(flush_file_streams(destination, inventory(to)));

  auto moving = ZORVIK_TRY(open_mutation_handle(source));
  // The state returned by the check is kept: it becomes the recorded state that the moved file
  // must still match after its rename.
  auto installed_state = ZORVIK_TRY(checked_state(moving, source, from));
  auto replaced = ZORVIK_TRY(open_mutation_handle(destination));
  auto displaced_state = ZORVIK_TRY(checked_state(replaced, destination, to));

  const std::string source_leaf = source.filename().string();
  const std::string leaf = destination.filename().string();
  // A path with a trailing slash gets past the parent test: "/d/" has the parent "/d" but an empty
  // leaf.
  if (leaf.empty()) return fail(tool_error_new("unsafe_target", "move target has no leaf"));
  // The random part gives each attempt its own backup name, and keeping it in the destination's
  // folder makes the first rename a change within one folder.
  const std::string backup_leaf = std::string(kBackupLeafPrefix) + random_uuid_text();
  const fs::path backup_path = destination.parent_path() / backup_leaf;

  // Renames keep a file's identity, so every identity the record needs is known before the first.
  WindowsTransactionState t;
  t.direction = WindowsTransactionDirection::forward;
  t.backup_leaf = backup_leaf;
  // The identities are copied out before the states they belong to are moved from.
  t.backup_identity = displaced_state.identity;
  t.installed_identity = installed_state.identity;
  t.displaced_state = std::move(displaced_state);
  t.installed_state = std::move(installed_state);
  // Writes the whole state again under target 1, the destination, with just the subphase changed.
  // A failure returns at once and leaves the previously published subphase as the last word.
  const auto publish = [&](Subphase subphase) {
    t.subphase = subphase;
    return publish_target_transaction(directory, manifest, 1, t);
  };
  ZORVIK_TRY(publish(Subphase::staged));
  ZORVIK_TRY(publish(Subphase::displace_intent));
  if (auto renamed = rename_by_parent_handle(replaced, destination_parent.folder, leaf, backup_leaf); !renamed) {
    // A failure here leaves displace_intent published, which covers both outcomes of the rename.
    return fail(rename_failed(destination, renamed.error()));
  }
  // The descriptor follows the object through the rename, so the same handle is checked, now under
  // its backup path.
  ZORVIK_TRY(verify_persisted_object(replaced, backup_path, *t.displaced_state));
  // The folder flush comes before the next publication, so that the record does not claim a
  // displacement whose directory entry has not yet been flushed.
  ZORVIK_TRY(flush_handle_tolerant(destination_parent.folder, destination.parent_path()));
  ZORVIK_TRY(publish(Subphase::displaced));
  ZORVIK_TRY(publish(Subphase::install_intent));
  if (auto renamed =
          rename_by_parent_handle(moving, source_parent.folder, source_leaf, destination_parent.folder, leaf);
      !renamed) {
    return fail(rename_failed(destination, renamed.error()));
  }
  ZORVIK_TRY(verify_persisted_object(moving, destination, *t.installed_state));
  // The second rename changed two folders: one gained the name and the other lost it, so both are
  // flushed before installed is published.
  ZORVIK_TRY(flush_handle_tolerant(destination_parent.folder, destination.parent_path()));
  ZORVIK_TRY(flush_handle_tolerant(source_parent.folder, source.parent_path()));
  ZORVIK_TRY(publish(Subphase::installed));
  return MoveOverwriteHandles{std::move(moving), std::move(replaced), std::move(source_parent.folder),
                              std::move(destination_parent.folder), destination};
}

}  // namespace zorvik::files
