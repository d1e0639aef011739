// The error record of every tool executor and back-end operation, and its constructors.
// Used by every module; callers branch on `code`, people read `message`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvik {

struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

Error tool_error_new(std::string_view code, std::string_view message);
Error tool_error_with_message(std::string_view code, std::string message);

Error tool_error_invalid_args(std::string_view message);
Error invalid_args_error(std::string message);
Error tool_error_refused(std::string_view message);
Error tool_error_io_text(std::string_view message);
// "io": the context, ": " and the operating system's text of the error.
Error tool_error_io(std::string_view context, std::error_code error);
Error tool_error_io_failed(std::string_view message);
Error io_failed_error(std::string message);
Error tool_error_invalid(std::string_view message);
Error make_parse_error(std::string_view message);
Error tool_error_db_failed(std::string_view message);
Error make_upstream_error(std::string_view message);
Error config_failed_error_text(std::string_view message);
Error make_config_failed_error(std::string message);

}  // namespace zorvik
