// The move that replaces an existing file, bound to descriptors from first to last step: both
// parent folders and both files are opened and proved to be what the armed undo record
// snapshotted, then the destination steps aside under a hidden backup leaf in its folder and the
// source takes the destination's name. Both renames never replace anything (a file that appears
// at a name in between makes the move fail; it is never lost), and each step is announced in the
// destination's transaction state inside the published manifest before it is taken and recorded
// after it:
//   staged           S holds the source, T the destination; every identity and state recorded
//   displace_intent  T as before, or already at B
//   displaced        B holds the destination's old file; T free; S as before
//   install_intent   S at S, or already at T
//   installed        T holds the moved file; B the old one; S free
// (S the source name, T the destination name, B the backup leaf beside T). The displaced file
// stays at B as the evidence from which the move is undone, after a commit or a crash.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/files/file_ops.h"
#include "core/files/manifest.h"

namespace zorvik::files {

// What a completed move hands back; dropping it closes every descriptor in it.
struct MoveOverwriteHandles {
  FileHandle installed;  // the moved file, now named as the destination
  FileHandle displaced;  // the destination's old file, now at the backup leaf
  FileHandle source_parent;
  FileHandle destination_parent;
  std::filesystem::path destination;
};

// Moves `source` over the existing `destination`: the targets 0 and 1 of the armed `manifest`,
// published in `directory` after every step. The caller holds the rollback mutation lock and
// moves the phase. Failures, each before any rename when found before one: "unsafe_target" "move
// source has no parent" / "move target has no parent" / "move target has no leaf";
// "path_changed" "Windows move parent identity changed after authorization";
// "cross_device_move_refused" "Windows handle-bound move-overwrite requires one volume"; the
// object checks' mismatches; a failed rename as "io_error" naming the destination path. After
// a failure the last published subphase says what exists.
Result<MoveOverwriteHandles> handle_bound_move_overwrite(const std::filesystem::path& directory,
                                                         RollbackManifest& manifest,
                                                         const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         const foundation::SensitiveLocations* locations = nullptr);

// The file's data on disk before it is renamed, then the inventory's named streams. Linux files
// have none, so a name that passes the checks is refused as well: "invalid_windows_path" "Windows
// move payload path must be valid Unicode"; "windows_stream_inventory_invalid" "Windows move
// stream name is not a bounded data-stream name" / "Windows move stream name contains an unsafe
// component" / "<path> has no named data streams on this platform".
Result<void> flush_file_streams(const std::filesystem::path& path, const std::vector<WindowsStreamDigest>& streams);

// fsync of the file at `path`, opened without following a final link; failures through
// `io_error_to_tool_error` naming the path.
Result<void> flush_path_write_through(const std::filesystem::path& path);

}  // namespace zorvik::files
