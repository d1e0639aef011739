// The undo of an undoable file or document tool's effect, named by its output's
// "rollbackReference": the broker asks it when it cannot accept an effect after it happened.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::files {

// Opens the undo record the output names within the scope the call ran for and restores what it
// holds; an output without a reference needs nothing.
Result<void> roll_back_output(const Json& output, const toolkit::RollbackScopeEnvelope& scope);

}  // namespace zorvik::files
