// State files: small owner-only files that are replaced whole or created once, and that a crash
// at any moment leaves either as they were or as they were meant to become, never in part; and
// the other durable steps on a folder's names that sit beside them: a file moved aside to an
// archive name, a file removed, a file published while the old one waits under a backup name,
// and a new output file the owner asked for.
//
// Every write makes a new file beside the target under a temporary name (or, for `create_once`,
// with no name at all), syncs its bytes, gives it the target's name in one rename (one link) and
// syncs the folder. A failed sync is a failure like any
// other. On a failure the temporary file is removed; a process that ends midway leaves it behind
// under its dot-name ending in ".tmp".
//
// One durability rule holds for every verb here: each rename or unlink is followed by a sync of
// its folder (of both folders for a move between two) before the verb goes on or answers, so what
// a verb answered survives a power cut. `replace_syncing_folder_later` alone leaves its last sync
// to a later write.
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
// message is the operating system's text (for kCreateFailed of an owner-only file, the owner-only
// layer's). A folder's sync after a rename or unlink fails with that step's code, except the sync
// after the publishing rename, which is kSyncFailed.
inline constexpr std::string_view kCreateFailed = "state_file_create_failed";    // the temporary file
inline constexpr std::string_view kWriteFailed = "state_file_write_failed";      // its bytes or their sync
inline constexpr std::string_view kPublishFailed = "state_file_publish_failed";  // the rename
inline constexpr std::string_view kExists = "state_file_exists";                 // the name is taken
inline constexpr std::string_view kSyncFailed = "state_file_sync_failed";        // the folder, after the rename
inline constexpr std::string_view kBackupFailed = "state_file_backup_failed";    // the old file to its backup name
inline constexpr std::string_view kRemoveFailed = "state_file_remove_failed";    // an unlink
inline constexpr std::string_view kMoveFailed = "state_file_move_failed";        // archive_aside's rename

// How a write gives the new file its name.
enum class Publish {
  // An earlier file of the name is replaced in the same rename.
  replace,
  // Only where nothing has the name: when anything does (a link included), nothing changes and
  // the error's code is kExists.
  create_new,
  // The earlier file, when there is one, first moves to `WriteFlags::backup` (a sibling; what an
  // earlier write left there is removed first), then the new file takes the name, neither rename
  // replacing anything. At every instant the target or the backup holds a complete file, so a
  // reader that finds no target reads the backup. The backup stays: the caller removes it
  // (`remove_durably`) once it no longer needs it.
  with_backup,
};

// Who may read the new file.
enum class FileMode {
  owner_only,  // 0600, no inherited access-list entries: every state file
  usual,       // the user's usual mode (0666 less the umask): an output file in a folder of the owner's
};

struct WriteFlags {
  Publish publish = Publish::replace;
  FileMode mode = FileMode::owner_only;
  // with_backup: the name the earlier file waits under.
  std::filesystem::path backup;
  // The temporary sibling to write through, for files whose temporary name is fixed by their
  // format; empty: `temporary_path_for(path)`. It must be free.
  std::filesystem::path temporary;
  // The last folder sync is left to a later write (see `replace_syncing_folder_later`).
  bool sync_folder_later = false;
};

// The file at `path` holds `bytes` (the pieces one after the other) and nothing else, published
// as `flags` say. `replace` and `create_once` below are its common forms.
Result<void> write(const std::filesystem::path& path, std::initializer_list<std::string_view> pieces,
                   const WriteFlags& flags);
Result<void> write(const std::filesystem::path& path, std::string_view bytes, const WriteFlags& flags);

// Gives the entry `from` the name `to` (a file or a folder; in the same folder or another one on
// the same file system), never over an existing entry: when `to` is taken nothing changes and
// the error's code is kExists; any other failure is kMoveFailed (a missing `from` among them).
// Neither name's link is followed. For a file set aside under an archive name, and a staged file
// given the name it was made for.
Result<void> archive_aside(const std::filesystem::path& from, const std::filesystem::path& to);

// The entry at `path` becomes a symbolic link whose text is `target`: a new link under the
// temporary name beside it takes the name in one rename over whatever had it, and the folder is
// synced. A reader of the name finds the old entry or the new link, never neither. Errors:
// kCreateFailed for the new link, kPublishFailed for the rename, kSyncFailed for the folder.
Result<void> publish_link(const std::filesystem::path& path, const std::filesystem::path& target);

// Removes the entry at `path` (a link as a link, never a folder): true when it was there, false
// when nothing had the name or its folder is missing. Failures are kRemoveFailed.
Result<bool> remove_durably(const std::filesystem::path& path);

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

// The same for a file that must not exist yet: `write` with Publish::create_new, except that
// where the file system can make a file with no name, the file is written and synced nameless and
// then linked at `path` (kExists when anything has the name, kPublishFailed for another failure
// of the link), so no temporary name is made, renamed or left behind by a killed process.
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

// The points between the steps of the verbs above. A write: temporary_created, piece_written
// after every piece, temporary_synced, then (with a backup, when a target exists) removed and
// folder_synced for an earlier backup, backup_cleared, backed_up and folder_synced, then
// published and folder_synced. archive_aside: moved, then folder_synced for each folder.
// remove_durably: removed, folder_synced. publish_link: temporary_created, published,
// folder_synced. Every folder_synced follows the step before it.
enum class Step {
  temporary_created,
  piece_written,
  temporary_synced,
  published,
  folder_synced,
  backup_cleared,  // the backup name is free and the target about to move there
  backed_up,
  moved,
  removed,
};
// Called at every point of every verb of this process; none to stop.
void set_step_observer(std::function<void(Step)> observer);
// Runs `body` with `listener` called, beside the observer, at the points of the verbs this
// thread runs meanwhile: for a caller that numbers the steps of its own writes.
Result<void> observe_steps(const std::function<void(Step)>& listener, const std::function<Result<void>()>& body);

}  // namespace zorvik::foundation::test_seams
#endif
