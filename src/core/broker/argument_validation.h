// Strict validation of a tool call's arguments against the tool's contract (kept as data in
// tool_contracts.json), the explanation the model gets for a refusal, and the plan check of the
// turn engine. Used by the dispatch, the turn engine's plan check and the argument readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/catalog.h"

namespace zorvik::broker {

// Accepts the arguments or refuses them with code "invalid_args". Never changes them. The
// messages only tell callers that and how a call is refused; the model is shown the explanation
// of `validate_against_schema` instead.
Result<void> build_tool_argument_validator(const Json& args, std::string_view tool_name);

// What was wrong, in words built from the tool's published input schema.
std::string validate_against_schema(const LocalToolDefinition& definition, const Json& args);

// One refused call of a plan: its position and the text the model sees.
struct ToolCallProblem {
  std::uint64_t index = 0;
  std::string message;
  bool operator==(const ToolCallProblem&) const = default;
};

// The plan check of one planned call: none when the tool is catalogued and its arguments hold.
std::optional<ToolCallProblem> check_tool_in_agent_catalog(std::uint64_t index, std::string_view tool_name,
                                                           const Json& args);

// The next key of the object at or after `it` that is not among `names`; advances `it` past it.
std::optional<std::string_view> first_key_not_listed(Json::const_iterator& it, Json::const_iterator end,
                                                     std::span<const std::string> names);
// The next name at or after `it` that is not a key of `object`; advances `it` past it.
std::optional<std::string_view> first_item_not_in_set(std::span<const std::string>::iterator& it,
                                                      std::span<const std::string>::iterator end, const Json& object);

// Whether the compiled-in contracts hold an argument contract for this exact tool name.
bool has_argument_contract(std::string_view tool_name);

}  // namespace zorvik::broker
