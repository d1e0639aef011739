// The error value of the loopback endpoint and its file (a category and a message text), and
// the endpoint's log lines. Used by every part of the local_ipc module and its callers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvik::local_ipc {

enum class IoCategory {
  not_found,
  permission_denied,
  invalid_input,
  invalid_data,
  already_exists,
  timed_out,
  other,
};

// Callers print `message` alone.
struct IoError {
  IoCategory category = IoCategory::other;
  std::string message;
  bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoCategory category, std::string message) {
  return std::unexpected(IoError{category, std::move(message)});
}

// An operating-system error with its own category and text.
IoError os_io_error(std::error_code error);

// "[local-ipc] " and the text as one line on standard error, written in one piece so that
// lines of concurrent connections do not interleave.
void log_local_ipc(std::string_view text);

}  // namespace zorvik::local_ipc
