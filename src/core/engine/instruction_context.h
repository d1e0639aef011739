// The turn's bounded instruction context: the instructions that apply to the owner's message,
// chosen from the instruction store under fixed token budgets (with a semantic query when one
// can be had quickly, lexically otherwise), rendered into the one text every model call of the
// turn carries. Used by the turn entry between admission and commitment.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "core/context/turn_context.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr context::ContextBudgets kTurnContextBudgets{600, 900, 1500};
inline constexpr std::size_t kRenderedContextByteLimit = 24576;
inline constexpr std::chrono::milliseconds kSemanticContextLimit{20000};
inline constexpr std::chrono::milliseconds kQueryEmbeddingLimit{1500};
// The context text of a turn whose prompt assembly failed.
inline constexpr std::string_view kRejectedContextText = "rejected desktop text input";

// The build with a semantic query when no alias matches, a credential is present and
// ZORVIK_DISABLE_SEMANTIC_CONTEXT is unset: the query embedding is awaited for at most 1.5 s,
// and without it the build goes on lexically. When asking for one on behalf of a turn running on
// the shared runtime (`from_runtime`), starts the instruction embedding backfill once per process.
// Ends early, with an error, when `stop` is requested.
Result<context::InstructionContext> build_semantic_instruction_context(std::string_view text,
                                                                       const SecretString* credential,
                                                                       bool from_runtime, std::stop_token stop = {});
// The lexical fallback is the context area's `build_desktop_instruction_context`: the same
// budgets, no semantic query.

// The context rendered with the instructions of tenant policy trust and above, or
// context_too_large (over 1500 tokens, or a rendering over 24576 bytes).
std::expected<std::string, TurnFailure> check_context_bound(const context::InstructionContext& context);

struct TurnInstructionContext {
  // When the stage began: the turn's compute deadline counts from here.
  std::chrono::steady_clock::time_point started{};
  std::optional<context::InstructionContext> context;  // when the build succeeded
  std::expected<std::string, TurnFailure> outcome;     // the rendered text, or the error the turn ends with
  // What the accepted record hashes: the rendered text, or {"contextStatus":"invalid"} /
  // {"contextStatus":"too_large"}.
  std::string accepted_text;
};

// The turn's time ceiling, which the loop reads: the stage's start plus the compute deadline of
// the limits, or none without one.
std::optional<std::chrono::steady_clock::time_point> turn_deadline(const TurnInstructionContext& stage,
                                                                   const TurnLimits& limits);

// The context stage: the semantic build within 20 s of its start, else the lexical build. The
// outcome does not end the turn here; commitment fixes it into the accepted record first.
TurnInstructionContext build_turn_instruction_context(std::string_view text, const SecretString* credential);

}  // namespace zorvik::engine
