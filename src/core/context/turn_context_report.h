// The sealed instruction context of a prompt as a job's turn would get it: for the command line
// with embeddings brought up to date, for a job being created lexically; both assembled, sealed
// and with the image grant written. Also the desktop context a turn falls back to.
#pragma once

#include <string_view>

#include "core/context/turn_context.h"

namespace zorvik::context {

Result<TurnContextReport> build_turn_context_report(std::string_view prompt);

// The desktop instruction context of a text under the budgets 600, 900 and 1500, lexically (no
// semantic query); the store's, retrieval's and the budgets' errors.
Result<InstructionContext> build_desktop_instruction_context(std::string_view text);

// The desktop context of a job's goal in "external-retrieval" mode, sealed with the goal as its
// image scope when the goal asks for image work, in which case the one-time grant for that image
// action is written for the sealed hash ("grant_failed" when it cannot be).
Result<TurnContextReport> build_external_retrieval_context(std::string_view goal);

}  // namespace zorvik::context
