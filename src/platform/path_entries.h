// New folders by path: one level at a time, private to the user.
// Used where a missing folder is created but its missing parents must not be.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace zorvik::platform {

// One new folder, mode 0700; its parent must exist. An existing entry is EEXIST.
std::expected<void, std::error_code> make_directory(const std::filesystem::path& path);

}  // namespace zorvik::platform
