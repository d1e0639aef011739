/*
 * Turns file identities, basic info and transaction steps into the forms that records and messages
 * use, and compares them. The functions are pure: `subphase_text` and `subphase_from_text` share
 * one name table, so both directions use the same spelling.
 */
#include "core/files/records.h"

#include <algorithm>

#include <fmt/format.h>

namespace zorvik::files {

namespace {

// Indexed by the enum's numeric value, so the order must match `WindowsTransactionSubphase` entry
// for entry; a name out of place would make records name the wrong step.
constexpr std::array<std::string_view, kSubphaseCount> kSubphaseNames{
    "none",
    "staging_intent",
    "staging_created",
    "staging_remove_intent",
    "staging_removed",
    "staged",
    "displace_intent",
    "displaced",
    "install_intent",
    "installed",
    "cleanup_intent",
    "cleanup",
    "restore_displace_intent",
    "restore_displaced",
    "restore_install_intent",
    "restore_installed",
    "restore_remove_intent",
    "restore_removed",
};

// Octal, as in st_mode: 0644 (420) has this bit set, 0444 (292) does not.
constexpr std::uint32_t kOwnerWriteBit = 0200;

}  // namespace

WindowsFileIdentity file_identity_from(std::uint64_t device, std::uint64_t inode) {
  WindowsFileIdentity identity;
  identity.volume_serial_number = device;
  // Lowest byte first whatever the host's byte order: inode 0x0102 gives 02, 01, then zeros.
  for (std::size_t i = 0; i < 8; ++i) identity.file_id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  return identity;
}

std::string basic_info_text(const WindowsBasicInfo& info) {
  return fmt::format(
      "WindowsBasicInfo {{ creation_time: {}, last_access_time: {}, last_write_time: {}, change_time: {}, "
      "file_attributes: {} }}",
      info.creation_time, info.last_access_time, info.last_write_time, info.change_time, info.file_attributes);
}

bool basic_info_readonly(const WindowsBasicInfo& info) { return (info.file_attributes & kOwnerWriteBit) == 0; }

// Access and change times are left out because reading or renaming a file can move them without
// altering what it holds.
bool same_stable_basic_info(const WindowsBasicInfo& a, const WindowsBasicInfo& b) {
  return a.last_write_time == b.last_write_time && a.file_attributes == b.file_attributes;
}

std::string_view direction_text(WindowsTransactionDirection direction) {
  return direction == WindowsTransactionDirection::forward ? "forward" : "rollback";
}

std::optional<WindowsTransactionDirection> direction_from_text(std::string_view text) {
  if (text == "forward") return WindowsTransactionDirection::forward;
  if (text == "rollback") return WindowsTransactionDirection::rollback;
  return std::nullopt;
}

std::string_view subphase_text(WindowsTransactionSubphase subphase) {
  return kSubphaseNames[static_cast<std::size_t>(subphase)];
}

std::optional<WindowsTransactionSubphase> subphase_from_text(std::string_view text) {
  const auto it = std::find(kSubphaseNames.begin(), kSubphaseNames.end(), text);
  if (it == kSubphaseNames.end()) return std::nullopt;
  // The distance from the table's start is the enum value: "staged" is found at 5, the value of
  // `staged`.
  return static_cast<WindowsTransactionSubphase>(it - kSubphaseNames.begin());
}

bool streams_equal(const std::vector<WindowsStreamDigest>& a, const std::vector<WindowsStreamDigest>& b) {
  return a == b;
}

}  // namespace zorvik::files
