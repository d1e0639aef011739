#include "base/error.h"

namespace zorvik {

Error tool_error_new(std::string_view code, std::string_view message) {
  return Error{std::string(code), std::string(message)};
}
Error tool_error_with_message(std::string_view code, std::string message) {
  return Error{std::string(code), std::move(message)};
}

Error tool_error_with_details(std::string_view code, std::string message, Json details) {
  return Error{std::string(code), std::move(message), false, std::move(details)};
}

Error tool_error_invalid_args(std::string_view m) { return tool_error_new(error_code::invalid_args, m); }
Error tool_error_invalid_request(std::string m) {
  return tool_error_with_message(error_code::invalid_request, std::move(m));
}
Error tool_error_refused(std::string_view m) { return tool_error_new(error_code::refused, m); }
Error tool_error_io_text(std::string_view m) { return tool_error_new(error_code::io, m); }
Error tool_error_io(std::string_view context, std::error_code error) {
  std::string message(context);
  message += ": ";
  message += error.message();
  return tool_error_with_message(error_code::io, std::move(message));
}
Error tool_error_io_failed(std::string m) { return tool_error_with_message(error_code::io_failed, std::move(m)); }
Error tool_error_parse(std::string_view m) { return tool_error_new(error_code::parse, m); }
Error tool_error_config_failed(std::string m) {
  return tool_error_with_message(error_code::config_failed, std::move(m));
}

}  // namespace zorvik
