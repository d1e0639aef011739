// The setup area's tools: runtime.status, runtime.selfcheck, runtime.restart, time.now and
// toolchains.list. The program joins these specs with every other area's.
#pragma once

#include <span>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/host_pin.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::setup {

// The host pin first (its refusal unchanged, nothing checked), then the whole report as JSON:
// {appVersion, status, ok, warn, fail, checks, summary}. An unhealthy installation is a report,
// never a failure. The check runs on the calling thread, which the broker gives to blocking work.
Result<Json> execute_runtime_selfcheck(const toolkit::HostPin& pin);

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::setup
