// The JSON object {"kind", "message"} with which front-end commands (the account commands
// among them) are rejected. Shared by every module that holds a command body and by the dispatcher.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace zorvik {

// The error's code as "kind" and its message; fails when either text is not UTF-8.
Result<OrderedJson> command_error_to_value(const Error& error);

}  // namespace zorvik
