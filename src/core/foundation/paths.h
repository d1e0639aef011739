// The home folder and the data folder `~/.zorvik-studio`: computed, never created or checked.
// Every module that keeps state starts from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik::foundation {

// `HOME`, else `USERPROFILE`: the first whose value is not blank after trimming white space.
// The value itself is returned untrimmed. None when neither qualifies.
std::optional<std::filesystem::path> home_dir_as_set();
// The variable that value came from: "HOME" or "USERPROFILE"; none when neither qualifies.
std::optional<std::string_view> home_dir_variable();

// The home folder every path is built from: the real path of `home_dir_as_set` when it is a
// folder owned by this user that neither its group nor anyone else may write to or has extra
// access entries for (`verified_home_dir`), else the value as set. Parents of the home folder
// are often links (a `/home` that points into `/var`); the real path lets the link rules apply
// below the home folder only.
std::optional<std::filesystem::path> home_dir();

// The real path of the home folder when it passed the checks above, else none. Worked out once
// for each value of the variable: a link above the home folder changed later is not followed.
std::optional<std::filesystem::path> verified_home_dir();

// home_dir() joined with ".zorvik-studio"; none when there is no home folder.
std::optional<std::filesystem::path> data_dir();

inline constexpr std::string_view kDataFolderName = ".zorvik-studio";

}  // namespace zorvik::foundation
