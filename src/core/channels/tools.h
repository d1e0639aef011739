// The channel tools as specs: the catalogue and status of the channels, connecting one, the
// Teams enablement with its preflight as the material capture, pairing, sending, saving and
// removing declared channels, and the Telegram channel's status and a text to its paired owner.
// Each run checks the host pin first; the ones that may wait on the network run to completion on
// a thread "channels-<operation>" of their own (on the blocking pool from a shared worker). The
// program's table joins these rows.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::channels {

std::span<const toolkit::ToolSpec> tool_specs();

// The tool's body run to completion as its operation `op`: "runtime_failed" with "spawn runtime: "
// when no thread can start, "join runtime: " when the body ended without an answer.
Result<Json> run_channel_operation(std::string_view op, std::function<Result<Json>()> body);

}  // namespace zorvik::channels
