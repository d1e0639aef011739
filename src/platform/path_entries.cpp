#include "platform/path_entries.h"

#include <sys/stat.h>

#include <cerrno>

namespace zorvik::platform {

std::expected<void, std::error_code> make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace zorvik::platform
