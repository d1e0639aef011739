// How the loopback endpoint fails (the common error record, its code the kind of failure) and
// its log lines. Used by every part of the local_ipc module and its callers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_handle.h"

namespace zorvik::ipc {

// Codes are those of `platform::io_failure` for the operating system's errors, and
// "invalid_data" for a file or stream that is not what it must be. Callers print `message` alone.
inline std::unexpected<Error> io_fail(std::string_view code, std::string message) {
  return fail(tool_error_with_message(code, std::move(message)));
}

// "[local-ipc] " and the text as one line on standard error, written in one piece so that
// lines of concurrent connections do not interleave.
void log_local_ipc(std::string_view text);

}  // namespace zorvik::ipc
