#include "core/broker/tool_routing.h"

#include <utility>

#include "core/toolkit/nothing_started.h"

namespace zorvik::broker {

RouteOutcome route_tool_call(const RouteInput& input, const toolkit::ToolTable& tools) {
  if (!input.invocation || !input.pin) {
    return {fail(tool_error_new("internal_error", "a tool call reached routing without its invocation or host pin"))};
  }
  const std::string_view name = input.invocation->tool_name;
  const toolkit::ToolSpec* spec = tools.find(name);
  // Refusals before the tool's run is called start nothing.
  if (!spec || !spec->run) return {fail(toolkit::nothing_started(not_available_in_this_build(name)))};

  toolkit::CallAuthority authority;
  authority.tenant_id = input.tenant_id;
  authority.actor_id = input.actor_id;
  authority.device_id = input.device_id;
  authority.grants = input.grants;
  authority.request_use_offset = input.request_use_offset;
  authority.request_use_base_sequence = input.request_use_base_sequence;
  authority.sequence = input.invocation->sequence;
  authority.now_ms = input.now_ms;

  toolkit::ToolCall call;
  call.tool_name = name;
  call.pin = input.pin;
  if (spec->read) {
    auto arguments = spec->read(input.invocation->args);
    if (!arguments) return {fail(toolkit::nothing_started(std::move(arguments.error())))};
    call.arguments = std::move(*arguments);
  }
  call.authority = &authority;
  call.facts = input.facts;
  call.rollback_scope = input.rollback_scope ? &*input.rollback_scope : nullptr;
  call.time_budget = input.time_budget;
  call.stop = input.stop;
  call.services = input.services;
  Result<Json> result = spec->run(call);
  const bool ends_dispatch = spec->failure_ends_dispatch && !result;
  return {std::move(result), ends_dispatch};
}

}  // namespace zorvik::broker
