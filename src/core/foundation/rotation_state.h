// The storage under the device identity rotation: where its state files live, the checks a file
// and every folder above it pass before its bytes are trusted, the replacement that leaves the
// old or the new content readable after a crash at any instant, and the integrity seal (an
// HMAC-SHA-256 over the record's canonical form) that proves a record was written here and not
// edited since. The journal and the deny store (device_rotation.h) are built on it.
//
// Everything fails closed: a link on the path, a file that is not a bounded regular file or a
// seal that does not verify is an error; only an absent file is the absence of state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/crypto.h"
#include "base/error.h"

namespace zorvik::foundation {

inline constexpr std::string_view kRotationStateFolder = "security-rotation";
inline constexpr std::string_view kRotationJournalFile = "device-rotation-journal-v1.json";
inline constexpr std::string_view kRotationDenyFile = "device-rotation-deny-v1.json";
// The 32 raw bytes that key every seal. Created once from the secure random source and never
// rewritten: a lost key makes every sealed record fail verification instead of being trusted.
inline constexpr std::string_view kRotationIntegrityKeyFile = "device-rotation-integrity-v1.key";
// The member of every sealed record that carries its seal.
inline constexpr std::string_view kRotationSealMember = "integrityHmacSha256";

// A state file holds at most this many bytes.
inline constexpr std::size_t kRotationStateMaxBytes = 65'536;

// The data folder's "security-rotation" folder; {"rotation_state_unavailable", "HOME is unset"}
// without a home folder. Nothing is created.
Result<std::filesystem::path> rotation_state_dir();

// The name of the copy kept during a replacement: the extension after the last "." becomes
// "json.backup" (journal.json -> journal.json.backup).
std::filesystem::path rotation_backup_path(const std::filesystem::path& path);

// The parent must lie inside the home folder, and neither the home folder nor any folder below
// it down to the parent may be a symbolic link (missing folders are skipped: a write creates
// them).
Result<void> check_rotation_state_path(const std::filesystem::path& path);

// The file's bytes, none when nothing is at the path; a link, a folder, anything else that is
// not a regular file, or more than 65,536 bytes is "rotation_state_untrusted".
Result<std::optional<std::string>> read_rotation_state_file(const std::filesystem::path& path);

// The same read, telling also whether the file's folder itself is absent (then nothing can be
// below it, a backup beside the file included).
struct RotationStateRead {
  std::optional<std::string> bytes;
  bool folder_absent = false;
};
Result<RotationStateRead> read_rotation_state_entry(const std::filesystem::path& path);

// Replaces the file: an owner-only pending file beside it, synced, then the old target renamed
// to its backup name and the pending file to the target (neither rename replaces anything),
// each followed by a sync of the folder, then the backup removed. At every instant the target or
// the backup holds a complete copy. A target that is not a regular file is refused, not moved.
Result<void> write_rotation_state_file(const std::filesystem::path& path, std::string_view bytes);

// The integrity key, created when its file is absent. Two first uses at once agree on one key:
// the new file is published only where no key file exists yet, and the loser reads the winner's.
Result<SecretString> load_rotation_integrity_key();

// Pairs of hexadecimal digits (either case), first digit high; none when the length is odd or a
// pair is not two digits. The empty text is no bytes.
std::optional<std::string> decode_hex_bytes(std::string_view text);

// {"rotation_io_failed", context + ": " + the system's text}.
Error rotation_io_error(std::string_view context, std::error_code error);

// The seal of a record given as its JSON value tree: HMAC-SHA-256 under the integrity key over
// the canonical form (keys in byte order at every depth, no white space) of the tree with the
// seal member set to "", as 64 lowercase hexadecimal digits. A tree that is not an object is
// {"rotation_integrity_failed", "state shape"}; one the canonical writer refuses is
// {"rotation_serialize_failed", "serialize state"}.
Result<std::string> seal_rotation_state(Json record);

// Checks `stored_seal` against the seal of the record as read (its tree rebuilt from the parsed
// fields, so member order, white space and unknown members do not matter). A seal that is not
// hexadecimal pairs is {"rotation_state_tampered", "state HMAC is malformed"}; one that is not
// the 32 computed bytes {"rotation_state_tampered", "state HMAC verification failed"}.
Result<void> verify_rotation_state_seal(Json record, std::string_view stored_seal);

// The numbered points between the steps of a state file write, in order. Tests of the write and
// of the rotation kill a writer at each of them.
enum class RotationCrashPoint : int {
  pending_created = 1,
  pending_written = 2,
  pending_synced = 3,
  pending_committed = 4,
  stale_backup_removed = 5,
  target_backed_up = 6,
  published = 7,
  backup_removed = 8,
};
inline constexpr int kRotationWriteCrashPoints = 8;

}  // namespace zorvik::foundation

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::foundation::test_seams {

// Called at every crash point of every state file write of this process; none to stop.
void set_rotation_crash_observer(std::function<void(RotationCrashPoint)> observer);

}  // namespace zorvik::foundation::test_seams
#endif
