// The error record with which front-end command bodies fail, and its JSON object.
// Shared by every module that holds a command body and by the command dispatcher.
#pragma once

#include <expected>
#include <string>

#include "base/json.h"

namespace zorvik {

struct CommandError {
  std::string kind;
  std::string message;
  bool operator==(const CommandError&) const = default;
};

// {"kind": ..., "message": ...}; the writer's error text when the texts cannot be written.
std::expected<OrderedJson, std::string> command_error_to_value(const CommandError& error);

}  // namespace zorvik
