// Routing of an admitted tool call to its tool's spec: the arguments are read once by the tool's
// own reader, and its run receives them with the call's authority, the facts admission bound it
// to, its rollback scope, time budget and stop. Used by the broker's road after effect admission.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/call_grants.h"
#include "core/broker/records.h"
#include "core/toolkit/host_pin.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

// Everything a call's run may read besides its arguments. Pointers are borrowed for the call.
struct RouteInput {
  const toolkit::HostPin* pin = nullptr;
  const broker::LocalToolInvocation* invocation = nullptr;
  // The broker session's principal.
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  // The owner's authority of the call.
  authority::CallGrants grants;
  std::uint32_t request_use_offset = 0;
  std::uint32_t request_use_base_sequence = 0;
  std::uint64_t now_ms = 0;
  // Prepared by effect admission for the undoable file and document tools.
  std::optional<toolkit::RollbackScopeEnvelope> rollback_scope;
  std::chrono::nanoseconds time_budget{std::chrono::milliseconds(1)};
  // The facts admission bound the call to: an approved material action's reviewed facts or a
  // routine tool's admission binding; none when the tool has neither.
  const std::any* facts = nullptr;
  // The turn's stop; a default token never stops.
  std::stop_token stop;
  const foundation::ProgramServices* services = nullptr;  // handed to the run
};

// What routing leaves: the run's result for the code after the effect, and whether a failure
// ends the dispatch at once (a tool whose failure its own reconciliation settles).
struct RouteOutcome {
  Result<Json> result;
  bool ends_dispatch = false;
};

// Routes one admitted call to its spec in `tools`. A catalogue tool without a spec answers
// "unavailable" "<tool> is not available in this build". A call that reaches here without its
// invocation or host pin is a broker defect: "internal_error", and nothing runs.
RouteOutcome route_tool_call(const RouteInput& input, const toolkit::ToolTable& tools);

using toolkit::not_available_in_this_build;
using toolkit::request_use_index;

}  // namespace zorvik::broker
