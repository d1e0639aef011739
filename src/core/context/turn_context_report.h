// The sealed instruction context of a prompt as a job's turn would get it, for the command
// line: embeddings brought up to date, context assembled and sealed, image grant written.
#pragma once

#include <string_view>

#include "core/context/turn_context.h"

namespace zorvik::context {

Result<TurnContextReport> build_turn_context_report(std::string_view prompt);

}  // namespace zorvik::context
