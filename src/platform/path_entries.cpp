/*
 * Three thin wrappers, each around one system call, that hand a failure back as the errno value of
 * that call; reading a link adds a check for text too long for its buffer.
 */
#include "platform/path_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zorvik::platform {

std::expected<void, std::error_code> make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

std::expected<void, std::error_code> make_symbolic_link(const std::filesystem::path& target,
                                                        const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

std::expected<std::filesystem::path, std::error_code> read_symbolic_link(const std::filesystem::path& link) {
  std::string text(4096, '\0');
  const auto n = ::readlink(link.c_str(), text.data(), text.size());
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // readlink cuts long text without an error and adds no terminator, so a full buffer may hold
  // only part of the target: 4095 bytes pass, 4096 are refused.
  if (static_cast<std::size_t>(n) >= text.size())
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  text.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(text);
}

}  // namespace zorvik::platform
