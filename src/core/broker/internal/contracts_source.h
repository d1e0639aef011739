// The parsed tool_contracts.json (argument and output contracts of every catalogued tool), read
// once. Internal to the broker area: argument validation and the output shape check read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace zorvik::broker::detail {

// The contracts' source text, compiled in from src/core/broker/tool_contracts.json.
extern const std::string_view kToolContractsJson;

// The "tools" list of the compiled-in source. A source that does not parse is a build defect:
// the process reports it and stops.
const Json& tool_contracts_source();

// The three number forms of a JSON value: a non-negative integer, a negative integer, a floating
// value (written with a fraction or an exponent). A value built in code from a signed integer that
// is not negative counts as a non-negative integer.
inline std::optional<std::uint64_t> as_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}
inline std::optional<std::int64_t> as_negative_integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return value.get<std::int64_t>();
  return std::nullopt;
}

// Stops the process after naming a fault in the compiled-in contracts.
[[noreturn]] void contracts_defect(std::string_view what);

}  // namespace zorvik::broker::detail
