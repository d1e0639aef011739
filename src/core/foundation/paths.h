// The home folder and the data folder `~/.zorvik-studio`: computed, never created or checked.
// Every module that keeps state starts from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik::foundation {

// `HOME`, else `USERPROFILE`: the first whose value is not blank after trimming white space.
// The value itself is returned untrimmed. None when neither qualifies.
std::optional<std::filesystem::path> home_dir();

// home_dir() joined with ".zorvik-studio"; none when there is no home folder.
std::optional<std::filesystem::path> data_dir();

inline constexpr std::string_view kDataFolderName = ".zorvik-studio";

}  // namespace zorvik::foundation
