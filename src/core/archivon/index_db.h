// The document index's database: where `archivon.sqlite3` lives, how a connection to it is
// opened, its schema, and the purge that every opening runs so that no row under a credential
// location outlives the next open, with the rotation latch that an indexed device identity
// file sets. Used by the index runs, library search and the device-identity rotation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace zorvik::archivon {

inline constexpr std::string_view kArchivonFileName = "archivon.sqlite3";
inline constexpr std::string_view kRotationLatchKey = "device_identity_indexed_rotation_required";
inline constexpr std::string_view kRotationRequiredCode = "security_rotation_required";
// What every refusal says while the latch is armed, the rotation's own included.
inline constexpr std::string_view kRotationExposureMessage =
    "A device-identity private key was present in the archivon index. Protected rows were purged, but the device "
    "identity must be rotated before archivon search or embedding can continue.";

// The "db_failed" error: the context, then SQLite's own text.
Error db_failed(std::string_view context, const Error& sqlite_error);

// The data folder, created owner-only with its missing parents, joined with the file name.
// Errors: "invalid_path" without a home folder, "io_failed" "mkdir state dir: ..." otherwise.
Result<std::filesystem::path> archivon_db_path();

// Where the index file is, without creating anything: "invalid_path" without a home folder.
// For a reader that only looks whether an index is there.
Result<std::filesystem::path> archivon_db_location();

// Prepares the file owner-only (it holds the owner's texts), opens it read-write with URI names
// and no library mutex, waits up to 5 s for another writer's lock and switches on the write-ahead
// log, normal syncing, memory temporaries and zeroing of deleted content.
Result<sqlite::Database> open_archivon_db(const std::filesystem::path& path);

// Creates whatever is missing: files and their full-text table, roots, the security table,
// the four embedding columns of files (an older database gains them) and the chunk tables.
Result<void> init_archivon_schema(sqlite::Database& db);

// Path, open, schema and purge, the first error ending it: what every index operation runs.
struct OpenedIndex {
  std::filesystem::path path;
  sqlite::Database db;
};
Result<OpenedIndex> open_archivon_index();

// True when the text names the device identity file: backslashes as "/", ASCII letters
// lower-cased, it ends with "/.zorvik-studio/device-identity.json" or is exactly
// ".zorvik-studio/device-identity.json".
bool path_names_device_identity_file(std::string_view path);

// Removes every file, chunk and root row whose path is a credential location, with their
// full-text rows, and answers how many file and chunk rows went. When one of them named the
// device identity file the latch is recorded (its first time kept); while the latch is set
// every call fails "security_rotation_required" after purging. Rows already classified under
// the same rules and home folders are not classified again (see the purge mark).
Result<std::uint64_t> purge_exposed_device_identity(sqlite::Database& db);

Result<bool> archivon_security_table_exists(sqlite::Database& db);
// The latch's `recorded_at`, none when it is not set.
Result<std::optional<std::int64_t>> read_rotation_latch(sqlite::Database& db);

// The rotation's read of the latch: the index file opened read-only, none when it does not
// exist or has no security table, else the latch's `recorded_at` or none. A link or a folder in
// its place is {"io_failed", "archivon security store must be a regular non-link file"}.
Result<std::optional<std::int64_t>> inspect_archivon_security_store();

// The head of the latch proof text, which binds a rotation's approval to the latch it saw:
// 18 characters ending in a colon. The rotation preflight and the rotation tool use this text.
inline constexpr std::string_view kLatchProofLabel = "rotation-latch-v1:";
static_assert(kLatchProofLabel.size() == 18 && kLatchProofLabel.back() == ':');
// SHA-256 of the label, the latch's `recorded_at` in decimal, ":" and the old device id, as 64
// lowercase hexadecimal digits.
std::string rotation_latch_proof_sha256(std::int64_t recorded_at, std::string_view old_device_id);

}  // namespace zorvik::archivon
