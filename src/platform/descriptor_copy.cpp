/*
 * Duplicating and marking close-on-exec happen in one call, so a fork in another thread can't
 * inherit an unmarked copy.
 */
#include "platform/descriptor_copy.h"

#include <fcntl.h>

namespace zorvik::platform {

std::expected<FileHandle, std::error_code> duplicate_handle(const FileHandle& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return FileHandle(fd);
}

}  // namespace zorvik::platform
