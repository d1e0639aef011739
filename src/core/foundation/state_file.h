// State files: small owner-only files that are replaced whole or created once, and that a crash
// at any moment leaves either as they were or as they were meant to become, never in part.
//
// Both verbs write a new owner-only file (mode 0600) beside the target under a temporary name,
// sync its bytes, give it the target's name in one rename and sync the folder. A failed sync is
// a failure like any other. On a failure the temporary file is removed; a process that ends
// midway leaves it behind under its dot-name ending in ".tmp".
//
// The folder must exist; callers check or create it as their file requires.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zorvik::foundation {

// The error codes, one per step that can fail, so that a caller can word its own failure; the
// message is the operating system's text (for kCreateFailed, the owner-only layer's).
inline constexpr std::string_view kCreateFailed = "state_file_create_failed";    // the temporary file
inline constexpr std::string_view kWriteFailed = "state_file_write_failed";      // its bytes or their sync
inline constexpr std::string_view kPublishFailed = "state_file_publish_failed";  // the rename
inline constexpr std::string_view kExists = "state_file_exists";                 // create_once: the name is taken
inline constexpr std::string_view kSyncFailed = "state_file_sync_failed";        // the folder, after the rename

// The file at `path` holds `bytes` (the pieces one after the other) and nothing else; an
// earlier file of that name is replaced.
Result<void> replace(const std::filesystem::path& path, std::string_view bytes);
Result<void> replace(const std::filesystem::path& path, std::initializer_list<std::string_view> pieces);

// The same, except that the folder is left for a later sync: the new name is on disk after a
// crash only once something syncs the folder, as the next `replace` or `create_once` in it
// does. For a file that such a write to the same folder always follows before anything relies
// on it surviving a power cut; a killed process leaves the old file or the new one all the same.
Result<void> replace_syncing_folder_later(const std::filesystem::path& path, std::string_view bytes);

// The same through the temporary name the caller gives (a sibling of `path`), for files whose
// temporary name is fixed by their format. Whatever already has that name (the leftover of a
// write that ended midway) is removed first, a link as a link; the new temporary file is created
// only where nothing is.
Result<void> replace_through(const std::filesystem::path& path, const std::filesystem::path& temporary,
                             std::string_view bytes);

// The sibling `replace_with_fixed_temporary` writes `target` through: the extension of the file
// name (after its last dot; a leading dot starts none) replaced by "tmp", or ".tmp" appended when
// there is none: state.json -> state.tmp, a.b.json -> a.b.tmp, notes -> notes.tmp,
// .config -> .config.tmp. For the records other areas keep in their own folders (a job's state and
// plan, an authored skill's files), whose readers know that name.
std::filesystem::path fixed_temporary_path(const std::filesystem::path& target);

// `replace_through` that fixed sibling, with the failure worded for the caller's own errors: the
// code is "io", the message "write <temporary path>: <reason>" while the temporary file is made,
// "rename <target>: <reason>" once it replaces the target. No folder is created. Writers of one
// target (or of names that share a temporary name) hold a lock of their own.
Result<void> replace_with_fixed_temporary(const std::filesystem::path& target, std::string_view bytes);

// The same for a file that must not exist yet: when anything has the name (a link included),
// nothing changes and the error's code is kExists.
Result<void> create_once(const std::filesystem::path& path, std::string_view bytes);

// The temporary name a write to `path` would use: the dot-name of the target, cut to fit the
// file system's 255 bytes at a character boundary, this process's id, a counter and a random
// part, ending in ".tmp".
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Whether `name` is exactly such a temporary name, or the ".claim.tmp" name earlier builds gave
// the pending sibling of an evidence file: a dot, a name, the process id, the counter, a version-4
// UUID in lower case, then ".tmp" or ".claim.tmp". Gives the process id it names.
std::optional<std::int64_t> temporary_name_process(std::string_view name);

// Removes from `folder` (not below it) the regular files with such a name that a process which
// no longer runs left behind before `started` (this process's start): a write that a process
// ended midway. Links and anything else are left, nothing is followed, and a file of a process
// that still runs is kept. Answers how many were removed; a folder that does not exist has none.
std::uint64_t remove_leftover_temporaries(const std::filesystem::path& folder,
                                          std::chrono::system_clock::time_point started);

}  // namespace zorvik::foundation

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::foundation::test_seams {

// The points between the steps of a write, in order; piece_written comes after every piece.
enum class Step { temporary_created, piece_written, temporary_synced, published, folder_synced };
// Called at every point of every write of this process; none to stop.
void set_step_observer(std::function<void(Step)> observer);

}  // namespace zorvik::foundation::test_seams
#endif
