// A second descriptor of an open file, for a library that takes a descriptor over and closes it
// itself (the ZIP reader of the document index).
#pragma once

#include <expected>
#include <system_error>

#include "platform/file_handle.h"

namespace zorvik::platform {

// The same open file (its offset and any lock taken through the original shared), close-on-exec.
// The copy takes no lock of its own: closing the original gives up a lock it took for both.
std::expected<FileHandle, std::error_code> duplicate_handle(const FileHandle& file);

}  // namespace zorvik::platform
