// The setup area's tool: `runtime.selfcheck`, the self-check report handed to the assistant. Its
// row joins the broker's own in the lookup the turns' planned calls are routed through.
#pragma once

#include <span>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/tool_routing.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::setup {

// The host pin first (its refusal unchanged, nothing checked), then the whole report as JSON:
// {appVersion, status, ok, warn, fail, checks, summary}. An unhealthy installation is a report,
// never a failure. The check runs on the calling thread, which the broker gives to blocking work.
Result<Json> execute_runtime_selfcheck(const toolkit::HostPin& pin);

std::span<const broker::ExecutorRow> setup_executors();

}  // namespace zorvik::setup
