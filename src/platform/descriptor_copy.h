// A second descriptor of an open file, for a library that takes a descriptor over and closes it
// itself (the ZIP reader of the document index).
#pragma once

#include <expected>
#include <system_error>

#include "platform/file_handle.h"

namespace zorvik::platform {

// The same open file (its offset shared), close-on-exec.
std::expected<FileHandle, std::error_code> duplicate_handle(const FileHandle& file);

}  // namespace zorvik::platform
