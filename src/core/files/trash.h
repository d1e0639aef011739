// The body of `files.trash`: the owner's file or folder moved to the freedesktop trash, where the
// owner can restore it. Links, the file system's root, the home folder, this system's data folder
// and the credential-sensitive locations under the home folder are refused, the entry and the
// emergency stop are looked at once more right before the move, and a refusal of the trash is
// reported as it is: the tool never deletes in its place. The broker checks the host pin first.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::files {

inline constexpr std::string_view kTrashPlace = "freedesktop trash";

// {originalPath, recoverable: true, trashPath: "freedesktop trash"}.
Result<Json> execute_files_trash(std::string_view path);

}  // namespace zorvik::files
