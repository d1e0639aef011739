#include "bridge/foundation/tool_error.h"

namespace zorvik {

ToolError tool_error_new(std::string_view code, std::string_view message) {
  return ToolError{std::string(code), std::string(message)};
}
ToolError tool_error_with_message(std::string_view code, std::string message) {
  return ToolError{std::string(code), std::move(message)};
}

ToolError tool_error_invalid_args(std::string_view m) { return tool_error_new("invalid_args", m); }
ToolError invalid_args_error(std::string m) { return tool_error_with_message("invalid_args", std::move(m)); }
ToolError tool_error_refused(std::string_view m) { return tool_error_new("refused", m); }
ToolError tool_error_io_text(std::string_view m) { return tool_error_new("io", m); }
ToolError tool_error_io(std::string_view context, std::error_code error) {
  std::string message(context);
  message += ": ";
  message += error.message();
  return tool_error_with_message("io", std::move(message));
}
ToolError tool_error_io_failed(std::string_view m) { return tool_error_new("io_failed", m); }
ToolError io_failed_error(std::string m) { return tool_error_with_message("io_failed", std::move(m)); }
ToolError tool_error_invalid(std::string_view m) { return tool_error_new("invalid", m); }
ToolError make_parse_error(std::string_view m) { return tool_error_new("parse", m); }
ToolError tool_error_db_failed(std::string_view m) { return tool_error_new("db_failed", m); }
ToolError make_upstream_error(std::string_view m) { return tool_error_new("upstream", m); }
ToolError config_failed_error_text(std::string_view m) { return tool_error_new("config_failed", m); }
ToolError make_config_failed_error(std::string m) { return tool_error_with_message("config_failed", std::move(m)); }

}  // namespace zorvik
