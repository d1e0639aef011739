// The end of every committed turn: the stop checks after the loop, the seal of the turn's
// active entry, the signed terminal record, the failure audit event, and what the engine returns
// (the turn result, or the error). Used by the turn entry once the loop has returned, and by
// commitment for the preconditions that fail after the accepted record is durable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/broker/records.h"
#include "core/engine/evidence_files.h"
#include "core/engine/model_call_log.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::size_t kAuditMessageChars = 200;

// What the loop hands back when it answered.
struct TurnLoopResult {
  std::string reply;
  std::vector<Json> receipt_entries;
  std::vector<Json> call_entries;
  std::vector<Json> steps;
  std::vector<Json> notes;
  std::string terminal_state{"completed"};  // or "needs_setup", "awaiting_step_up"
};

// The turn command's result, as the engine fills it for a completed turn.
struct TurnResult {
  std::string text;
  std::vector<Json> evidence;  // the loop's receipt entries
  std::vector<Json> receipts;  // the loop's per-call entries
  std::vector<Json> steps;
  std::vector<Json> notes;
  std::string terminal_state;
  std::string status{"completed"};
  std::string runtime_backend{"agent_session"};
  std::string session_id;
  std::uint64_t latency_ms = 0;
  std::vector<std::string> media_urls;
  std::optional<std::string> run_id;
  std::optional<std::string> summary;
  std::optional<std::string> shadow_backend;
};

// What the end of a committed turn works with.
struct TurnEndContext {
  AcceptedTurnEvidence evidence;
  // The authority's privacy key: the failure event names the turn and session only by digest.
  foundation::HeldDigestKey privacy_key;
  StopSignal* stop = nullptr;  // the turn's receiver; none polls as closed
  bool seal_before_commit = true;
  std::chrono::steady_clock::time_point started{};  // the engine's start, for latency_ms
};

// {"terminal_turn_persistence_failed", "The AgentSession terminal outcome could not be durably
// signed.", {originalOutcomeKind: slug of `kind`}}.
Error terminal_persistence_failed(std::string_view kind);

// The home folder as "~", runs of white space as one space, at most 200 characters: what an
// audit line may say of a failure text.
std::string normalize_audit_message(std::string_view text);

// Commits the terminal record of a turn that ends with `error` (cancelled instead when a stop was
// requested), reports a failure that is not a stop as "agent.turn.failed", and returns the
// refusal, or the persistence failure when the record could not be written.
Error finish_turn(const TurnFailure& error, TurnEndContext& turn, const ModelCallLog& log);

// The end once the loop has returned: removes the turn's progress, decides between cancelled,
// the loop's failure and success, seals the active entry when asked, commits the record and
// fills the result.
Result<TurnResult> end_turn(std::expected<TurnLoopResult, TurnFailure> loop, TurnEndContext& turn,
                            const ModelCallLog& log);

}  // namespace zorvik::engine
