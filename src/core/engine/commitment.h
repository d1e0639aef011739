// Commitment of an admitted turn and its hand-off to the loop: the signed accepted record made
// durable, the refusal of a turn that already has a verified end, the read-back that proves the
// record is what admission produced, and the preconditions settled before the first model call.
// Used by the turn entry; the loop is handed in by its caller.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "core/context/turn_context.h"
#include "core/engine/evidence_files.h"
#include "core/engine/instruction_context.h"
#include "core/engine/model_call_log.h"
#include "core/engine/plan_validation.h"
#include "core/engine/turn_end.h"
#include "core/engine/turn_prompt.h"
#include "core/engine/turn_types.h"
#include "core/model/model_client.h"

namespace zorvik::engine {

enum class ExistingTerminal : std::uint8_t { none, bound, invalid };

// Whether the turn's terminal file exists and, read, parsed and verified under the turn's key,
// names this very accepted turn. Any file fault or mismatch is invalid.
ExistingTerminal check_existing_terminal_record(const AcceptedTurnEvidence& evidence);

// Reads the accepted file back and compares every field but acceptedAtMs and the signature with
// what admission produced; the authority must also outlive now plus the compute deadline.
// False is a conflict.
bool verify_accepted_record_binding(const AcceptedTurnEvidence& evidence, const AcceptedInputs& admitted,
                                    std::uint64_t now_ms);

// host_eligibility_empty when the message is empty after trimming white space.
std::optional<TurnFailure> check_host_eligibility(std::string_view message);

// The turn's streamed-responses client over its own HTTPS client; the error is the model
// client's ("network" when the HTTPS client cannot be built).
Result<std::shared_ptr<const model::ModelClient>> build_native_model_client(SecretString credentials);

// The tools a turn run for a saved sub-agent ("agent-run:", its name, ":" and more) is confined
// to; none for any other turn. Every read-only catalogue tool, plus the offered tools its manifest
// names, minus agents.run, agents.save and agents.list and every material tool. Never fails: an
// unusable name or manifest leaves the read-only routine tools.
std::optional<ManifestTools> load_sub_agent_manifest(const std::optional<std::string>& agent_id);

struct CommittedTurn {
  AcceptedTurnEvidence evidence;
  ModelCallLog log;
};

// Writes the accepted record within the evidence deadline, refuses a turn that already ended,
// and verifies the read-back. Each failure is returned at once, before any model is called:
// accepted_turn_persistence_failed, terminal_turn_persistence_failed (existing_terminal_invalid),
// turn_already_terminal or accepted_turn_conflict.
Result<CommittedTurn> commit_accepted_turn(const AcceptedInputs& admitted);

// What the loop is handed.
struct TurnHandOff {
  const TurnPrompt& prompt;
  const std::string& rendered_context;
  const context::InstructionContext& context;
  std::shared_ptr<const model::ModelClient> client;
  model::ModelRole role;
  const ManifestTools* manifest;  // a sub-agent's confinement, or none
  AcceptedTurnEvidence& evidence;
  ModelCallLog& log;
  StopSignal* stop;
};

using TurnLoop = std::function<std::expected<TurnLoopResult, TurnFailure>(TurnHandOff&)>;

struct CommittedTurnInputs {
  std::expected<TurnPrompt, TurnFailure> prompt;
  TurnInstructionContext context;
  // The native credentials, taken out of the authority for the model client.
  std::optional<SecretString> credentials;
  // The id of a saved sub-agent's run ("agent-run:..."), from the turn or the provenance's job
  // id: the turn is confined to that sub-agent's manifest.
  std::optional<std::string> sub_agent_id;
};

// The run-up after commitment (prompt, context, owner message, model client, sub-agent
// manifest), the loop, and the
// turn end. Every failure from here on leaves a terminal record.
Result<TurnResult> run_committed_turn(CommittedTurn committed, CommittedTurnInputs inputs, TurnEndContext& end,
                                      const TurnLoop& loop);

}  // namespace zorvik::engine
