// What a deletion would remove (the target's real path, kind, entry count, size, fingerprint and
// a digest of the whole tree) and the deletion itself. Used by `files.deletePermanent`, which
// captures the facts before the owner approves and captures them again before it deletes, and by
// `files.delete`.
//
// Refused before anything is read, in this order: the file system root; the home folder (as
// written, "." and trailing "/" dropped, and as it resolves) and every folder holding it; the
// data folder `~/.zorvik-studio` and everything in it except the assistant's workspace, whose
// ledger, vault, audit log and undo records only a governed maintenance operation may remove.
//
// Both are bounded: a description counts at most kMaxCountedEntries entries, reads at most
// kMaxFingerprintBytes of file contents and ends at its deadline; both end as soon as the turn's
// stop or the emergency stop is engaged, read again before every entry. The kernel's own file
// systems (/proc, /sys, /dev and any mount of such a file system elsewhere) and FIFOs, sockets
// and devices are refused before anything is opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::files {

// After this many entries a folder's listing stops; each folder still waiting then adds one.
inline constexpr std::uint64_t kMaxCountedEntries = 100000;
// File contents read for the identity digest, all files together; later files are known by
// their metadata alone.
inline constexpr std::uint64_t kMaxFingerprintBytes = 64ULL << 20;
inline constexpr std::chrono::seconds kDescribeTimeLimit{30};
// A deletion, its own check included.
inline constexpr std::chrono::minutes kDeleteTimeLimit{10};

struct DeleteTargetFacts {
  std::string canonical_path;
  std::string kind;  // "file", "directory" or "symlink" (a link is removed, never followed)
  bool recursive = false;
  std::uint64_t entries = 0;  // 1 for a file, 0 for a link, the entries counted under a folder
  std::uint64_t bytes = 0;    // the file's size, 0 for a link, the summed sizes under a folder
  // SHA-256 (lowercase hex) of the path, the kind, and the entry and byte counts as 64-bit
  // little-endian values, nothing between them. A same-size edit leaves it as it was.
  std::string fingerprint;
  // SHA-256 of the fingerprint's fields and a digest of every counted entry's relative name,
  // kind, size, device, inode, change time, link target and (within the read bound) contents: a
  // changed byte, a renamed entry or a swapped link changes it.
  std::string identity_sha256;
  bool operator==(const DeleteTargetFacts&) const = default;
};

// The facts as the owner reviews them and the approval records them: {"canonicalPath", "kind",
// "recursive", "entries", "bytes", "fingerprint", "identitySha256"}.
Json delete_target_json(const DeleteTargetFacts& facts);

// How far one description or deletion may go.
struct Bounds {
  std::stop_token stop;  // the turn's stop; a default token never stops
  std::chrono::milliseconds time_limit{kDescribeTimeLimit};
};

// The facts of `path` (already resolved by the caller). Refusals: "path_not_found",
// "permission_denied", "io"; "invalid_args" for the file system root and for the home folder or
// a folder holding it; "protected_path" "refusing to delete <path> because Quillmere state at
// <data folder> and everything inside it requires an explicit governed maintenance operation";
// "not_empty" for a non-empty folder without `recursive`; "protected_path" for the kernel's file
// systems; "unsupported_file_type" for a FIFO, socket or device;
// "cancelled" when the turn's stop, "input_halted" when the emergency stop was engaged while it
// ran, "timeout" when it ran past its time limit.
Result<DeleteTargetFacts> check_delete_target(const std::filesystem::path& path, bool recursive,
                                              const Bounds& bounds = {});

// What a deletion removed: the target's real path, "file", "dir" or "symlink", and the entries
// removed (1 for a file, a link or an empty folder; a folder's entries and itself otherwise).
struct DeleteOutcome {
  std::string path;
  std::string kind;
  std::uint64_t entries_removed = 0;
};

// Removes the target: refused ("input_halted") while the emergency stop is engaged, under the
// same rules and bounds as the check, the stops read again before every removal. A removal ended
// part way leaves removed what it removed and says how many in its refusal.
Result<DeleteOutcome> delete_path_tool(const std::filesystem::path& path, bool recursive, const Bounds& bounds = {});

// `delete_path_tool` answered as the tool's output {"entriesRemoved", "kind", "path"}.
Result<Json> serialize_delete_outcome(const std::filesystem::path& path, bool recursive, const Bounds& bounds = {});

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {
// Called with the running count after every entry a description counts; none to stop.
void set_entry_observer(std::function<void(std::uint64_t counted)> observer);
}  // namespace zorvik::files::test_seams
#endif
