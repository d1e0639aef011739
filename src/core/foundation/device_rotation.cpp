#include "core/foundation/device_rotation.h"

#include <filesystem>
#include <system_error>

#include "core/foundation/paths.h"

namespace zorvik::foundation {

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

// Fails with `unverifiable` when the record or its backup exists in the rotation folder: its
// sealed reader belongs to the device security area, which this build does not have yet.
Result<void> refuse_existing_record(std::string_view file, std::string_view backup, Error unverifiable) {
  const auto data = data_dir();
  if (!data) return fail(Error{"env", "no home folder is known"});
  const auto folder = *data / kRotationFolder;
  for (const auto name : {file, backup}) {
    auto exists = entry_exists(folder / name);
    if (!exists) return fail(exists.error());
    if (*exists) return fail(std::move(unverifiable));
  }
  return {};
}

}  // namespace

bool rotation_pending(const RotationJournalReader& read_journal) {
  const auto journal = read_journal();
  if (!journal) return true;
  if (!*journal) return false;
  return (*journal)->phase != "committed";
}

Result<std::optional<RotationJournalView>> read_rotation_journal_view() {
  auto none = refuse_existing_record(
      kJournalFile, kJournalBackupFile,
      Error{"rotation_journal_unavailable",
            "the device rotation journal cannot be verified: its reader is not available in this build"});
  if (!none) return fail(none.error());
  return std::optional<RotationJournalView>();
}

bool rotation_pending() { return rotation_pending(read_rotation_journal_view); }

Result<bool> is_device_denied(std::string_view device_id) {
  (void)device_id;  // an empty store, the only one this build can read, lists nobody
  auto none = refuse_existing_record(
      kDenyFile, kDenyBackupFile,
      Error{"rotation_deny_unavailable",
            "the device deny store cannot be verified: its reader is not available in this build"});
  if (!none) return fail(none.error());
  return false;
}

}  // namespace zorvik::foundation
