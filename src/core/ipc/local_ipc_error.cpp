#include "core/ipc/local_ipc_error.h"

#include <cstdio>

#include "platform/file_handle.h"

namespace zorvik::local_ipc {

IoError os_io_error(std::error_code error) {
  IoCategory category = IoCategory::other;
  if (error == std::errc::no_such_file_or_directory) {
    category = IoCategory::not_found;
  } else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    category = IoCategory::permission_denied;
  } else if (error == std::errc::file_exists) {
    category = IoCategory::already_exists;
  } else if (error == std::errc::timed_out) {
    category = IoCategory::timed_out;
  } else if (error == std::errc::invalid_argument) {
    category = IoCategory::invalid_input;
  }
  return IoError{category, platform::io_error_text(error)};
}

void log_local_ipc(std::string_view text) {
  std::string line = "[local-ipc] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorvik::local_ipc
