// The data folder's own access: a data folder that an earlier run or another program left open to
// group or others is closed again at start. Used by the process entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvik::foundation {

// When `folder` is a real folder of this user that grants group or other access (permission
// bits or extended access-list entries), it becomes 0700 without extended entries. Answers the
// text of the diagnostic line (tag "data-folder") when the folder was changed or could not be; none when
// there was nothing to do. A link in its place, anything but a folder and another user's
// folder are left alone.
std::optional<std::string> close_open_data_folder(const std::filesystem::path& folder);

// The same for data_dir(); none without a home folder.
std::optional<std::string> close_open_data_folder();

}  // namespace zorvik::foundation
