// Upkeep of the legacy agent runtime's files at every start: its state folder `openclaw-state`
// is moved to (or merged into) `agent-runtime` without losing anything of the owner's, and the
// pending scope requests of devices already paired with its gateway are approved by merging
// their scopes into the device's record. Every outcome is one line on standard error; nothing
// here stops the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zorvik::setup {

inline constexpr std::string_view kLegacyRuntimeFolder = "openclaw-state";
inline constexpr std::string_view kModernRuntimeFolder = "agent-runtime";

// Copies the tree at `source` into `destination` (made with its missing parents) and answers how
// many entries were copied. Links are recreated with the same target, never followed; a file
// that already exists at the destination is kept and not counted. The first I/O error is
// returned ("io", the system's text).
Result<std::uint64_t> copy_tree_recursive(const std::filesystem::path& source,
                                          const std::filesystem::path& destination);

// "YYYY-MM-DDTHH-MM-SSZ" of the current UTC second: the name of a merge's archive folder.
std::string migration_stamp();

// The folder migration inside `data_folder`: a rename, a copy when the rename fails, or a merge
// when both folders exist (entries the modern folder already has are parked in
// `openclaw-state/.migrated/<stamp>`). A legacy folder that is a link is left alone.
void migrate_legacy_runtime_folder(const std::filesystem::path& data_folder);

// Approves the pending scope upgrades of paired devices in `<runtime_root>/devices`; both files
// are rewritten only when a request was approved.
void approve_paired_device_scope_upgrades(const std::filesystem::path& runtime_root);

}  // namespace zorvik::setup
