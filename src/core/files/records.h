// The records an undo record keeps of one file: its saved state (`RollbackSnapshot`) and the
// object-state records inside it, with which the handle-relative operations, the transactional
// overwrite and the restore also describe and compare file objects in memory.
//
// What the record members mean on Linux (undo records persist these values, so they are fixed):
// - `WindowsFileIdentity`: `volumeSerialNumber` is the file's st_dev; `fileId` is its st_ino as
//   8 little-endian bytes followed by 8 zero bytes.
// - `WindowsBasicInfo`: times in 100-nanosecond intervals since 1601-01-01 UTC as statx gives
//   them: birth time (0 where the file system keeps none), access, modification and status
//   change; `fileAttributes` holds the permission bits (st_mode & 07777). A file is read-only
//   when its owner write bit is clear. Linux cannot set a birth or change time, so the part of
//   the record that is compared and restored is the modification time and the attribute bits
//   (restored with futimens and fchmod, the access time along with them).
// - The access descriptor (`daclDescriptor`, 20 to 65,536 bytes, integers little-endian): the
//   tag "lxd" and the version byte 1, then the owner uid, group gid, permission bits and the
//   access list's length as unsigned 32-bit values, then the kernel's
//   `system.posix_acl_access` value (empty for a file without extended entries). Owner, group
//   and bits decide access as much as the entries do, so the whole descriptor is the access
//   list; it is never protected from inheritance (`daclProtected` false).
// - Streams: Linux files have no named data streams; the inventory is always an empty list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::files {

struct WindowsFileIdentity {
  std::uint64_t volume_serial_number = 0;
  std::array<std::uint8_t, 16> file_id{};
  bool operator==(const WindowsFileIdentity&) const = default;
};

// The identity of the file with device `device` and inode `inode`.
WindowsFileIdentity file_identity_from(std::uint64_t device, std::uint64_t inode);

struct WindowsBasicInfo {
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t file_attributes = 0;
  bool operator==(const WindowsBasicInfo&) const = default;
};

// "WindowsBasicInfo { creation_time: 1, last_access_time: 2, last_write_time: 3, change_time: 4,
// file_attributes: 420 }": how messages show the record.
std::string basic_info_text(const WindowsBasicInfo& info);
// Whether the owner may not write the file.
bool basic_info_readonly(const WindowsBasicInfo& info);
// The part of two records that this platform can keep and restore: modification time and bits.
bool same_stable_basic_info(const WindowsBasicInfo& a, const WindowsBasicInfo& b);

struct WindowsStreamDigest {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const WindowsStreamDigest&) const = default;
};

struct WindowsPersistedObjectState {
  WindowsFileIdentity identity;
  std::string content_sha256;
  std::vector<std::uint8_t> dacl_descriptor;
  bool dacl_protected = false;
  std::string dacl_sha256;
  WindowsBasicInfo basic_info;
  std::vector<WindowsStreamDigest> streams;
  bool operator==(const WindowsPersistedObjectState&) const = default;
};

enum class WindowsTransactionDirection : std::uint8_t { forward, rollback };

// The steps of a handle-bound transaction in order of progress; each intent is published
// before its step and the completion after it.
enum class WindowsTransactionSubphase : std::uint8_t {
  none,
  staging_intent,
  staging_created,
  staging_remove_intent,
  staging_removed,
  staged,
  displace_intent,
  displaced,
  install_intent,
  installed,
  cleanup_intent,
  cleanup,
  restore_displace_intent,
  restore_displaced,
  restore_install_intent,
  restore_installed,
  restore_remove_intent,
  restore_removed,
};

inline constexpr std::size_t kSubphaseCount = 18;

std::string_view direction_text(WindowsTransactionDirection direction);
std::optional<WindowsTransactionDirection> direction_from_text(std::string_view text);
// "none", "staging_intent", ...: the value's name as records write it.
std::string_view subphase_text(WindowsTransactionSubphase subphase);
std::optional<WindowsTransactionSubphase> subphase_from_text(std::string_view text);

struct WindowsTransactionState {
  std::optional<WindowsTransactionDirection> direction;
  WindowsTransactionSubphase subphase = WindowsTransactionSubphase::none;
  std::optional<std::string> staging_leaf;
  std::optional<WindowsFileIdentity> staging_identity;
  std::optional<std::string> backup_leaf;
  std::optional<WindowsFileIdentity> backup_identity;
  std::optional<WindowsFileIdentity> installed_identity;
  std::optional<WindowsPersistedObjectState> displaced_state;
  std::optional<WindowsPersistedObjectState> rollback_displaced_state;
  std::optional<WindowsPersistedObjectState> installed_state;
  bool operator==(const WindowsTransactionState&) const = default;
};

// The saved state of one target of an undo record: what the file was before the change.
struct RollbackSnapshot {
  std::string target;
  bool existed = false;
  std::uint64_t bytes = 0;
  std::optional<std::string> content_sha256;
  std::optional<std::string> post_effect_sha256;
  std::optional<std::string> snapshot_file;
  bool readonly = false;
  std::optional<std::string> dacl_sha256;
  std::optional<std::vector<std::uint8_t>> dacl_descriptor;
  std::optional<bool> dacl_protected;
  std::optional<WindowsFileIdentity> parent_identity;
  std::optional<WindowsFileIdentity> original_identity;
  std::optional<WindowsBasicInfo> basic_info;
  std::optional<std::vector<WindowsStreamDigest>> streams;
  std::optional<WindowsTransactionState> windows_transaction;
  bool operator==(const RollbackSnapshot&) const = default;
};

// Equal length and equal records pair by pair.
bool streams_equal(const std::vector<WindowsStreamDigest>& a, const std::vector<WindowsStreamDigest>& b);

}  // namespace zorvik::files
