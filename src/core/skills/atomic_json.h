// Whole-file replacement of the JSON files other areas keep (a job's state and plan, an authored
// skill's files): the caller's bytes go to a sibling with a fixed temporary name, which then takes
// the target's name, so a reader finds the old content or the new, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zorvik::skills {

// The sibling a write of `target` goes through: the extension of the file name (after its last
// dot; a leading dot starts none) replaced by "tmp", or ".tmp" appended when there is none:
// state.json -> state.tmp, a.b.json -> a.b.tmp, notes -> notes.tmp, .config -> .config.tmp.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

// `target` holds exactly `bytes` (nothing added) as an owner-only file, through the state-file
// helper. No folder is created. Failures have the code "io": "write <temporary path>: <reason>"
// while the temporary file is made, "rename <target>: <reason>" once it replaces the target.
// Writers of one target (or of names that share a temporary name) hold a lock of their own.
Result<void> atomic_write_json(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zorvik::skills
