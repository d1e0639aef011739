// The parsed tool_contracts.json (argument and output contracts of every catalogued tool), read
// once. Internal to the broker area: argument validation and the output shape check read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "core/toolkit/arguments.h"

namespace zorvik::broker::detail {

// The contracts' source text, compiled in from src/core/broker/tool_contracts.json.
extern const std::string_view kToolContractsJson;

// The "tools" list of the compiled-in source. A source that does not parse is a build defect:
// the process reports it and stops.
const Json& tool_contracts_source();

// The number forms of a JSON value, as the argument readers tell them apart.
using toolkit::as_negative_integer;
using toolkit::as_non_negative_integer;

// Stops the process after naming a fault in the compiled-in contracts.
[[noreturn]] void contracts_defect(std::string_view what);

}  // namespace zorvik::broker::detail
