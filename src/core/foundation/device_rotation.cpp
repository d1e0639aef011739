#include "core/foundation/device_rotation.h"

#include <filesystem>
#include <system_error>

#include "core/foundation/paths.h"

namespace zorvik::device_rotation {

namespace {

constexpr std::string_view kRotationFolder = "security-rotation";
constexpr std::string_view kJournalFile = "device-rotation-journal-v1.json";
constexpr std::string_view kJournalBackupFile = "device-rotation-journal-v1.json.backup";
constexpr std::string_view kDenyFile = "device-rotation-deny-v1.json";
constexpr std::string_view kDenyBackupFile = "device-rotation-deny-v1.json.backup";

// Whether anything (a link included) is at the path; an error other than "not found" is a fault.
Result<bool> entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(Error{"io", "inspect " + path.string() + ": " + ec.message()});
  return status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none;
}

}  // namespace

bool rotation_pending(const RotationJournalReader& read_journal) {
  const auto journal = read_journal();
  if (!journal) return true;
  if (!*journal) return false;
  return (*journal)->phase != "committed";
}

Result<std::optional<RotationJournalView>> read_rotation_journal_view() {
  const auto data = data_dir();
  if (!data) return fail(Error{"env", "no home folder is known"});
  const auto folder = *data / kRotationFolder;
  for (const auto name : {kJournalFile, kJournalBackupFile}) {
    auto exists = entry_exists(folder / name);
    if (!exists) return fail(exists.error());
    if (*exists)
      return fail(Error{"rotation_journal_unavailable",
                        "the device rotation journal cannot be verified: its reader is not available in this build"});
  }
  return std::optional<RotationJournalView>();
}

bool rotation_pending() { return rotation_pending(read_rotation_journal_view); }

Result<bool> is_device_denied(std::string_view device_id) {
  (void)device_id;
  const auto data = data_dir();
  if (!data) return fail(Error{"env", "no home folder is known"});
  const auto folder = *data / kRotationFolder;
  for (const auto name : {kDenyFile, kDenyBackupFile}) {
    auto exists = entry_exists(folder / name);
    if (!exists) return fail(exists.error());
    if (*exists)
      return fail(Error{"rotation_deny_unavailable",
                        "the device deny store cannot be verified: its reader is not available in this build"});
  }
  return false;
}

}  // namespace zorvik::device_rotation
