// New folders by path: one level at a time, private to the user, and symbolic links by path.
// Used where a missing folder is created but its missing parents must not be, and by the
// installation layout, whose `current` link names the version that runs.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace zorvik::platform {

// One new folder, mode 0700; its parent must exist. An existing entry is EEXIST.
std::expected<void, std::error_code> make_directory(const std::filesystem::path& path);

// A new symbolic link at `link` whose text is `target`; an existing entry is EEXIST.
std::expected<void, std::error_code> make_symbolic_link(const std::filesystem::path& target,
                                                        const std::filesystem::path& link);
// The text of the symbolic link at `link`; EINVAL when the entry is no link.
std::expected<std::filesystem::path, std::error_code> read_symbolic_link(const std::filesystem::path& link);

}  // namespace zorvik::platform
