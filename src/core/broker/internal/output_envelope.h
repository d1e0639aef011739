// The output envelope of every tool call: trimming long texts and lists with markers, the
// 262144-byte bound, the shape audit, the rollback and staging bindings and the handling after
// the effect; plus the small text routines of audit summaries and approval cards. Used by the
// dispatch and the approval card texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/records.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

inline constexpr std::size_t kOutputEnvelopeBytes = 262144;

// Trims the longest texts, then the longest lists, until the compact JSON fits the envelope or
// nothing more can be trimmed. Never fails.
Json truncate_tool_output(Json output);

// The envelope's check of a trimmed output: an object of at most 262144 serialized bytes. A shape
// that the tool's contract does not expect is audited and delivered; the answer is the shape flag.
Result<bool> bound_output_envelope(std::string_view tenant_id, const LocalToolDefinition& entry, const Json& output);

// A committed effect of a tool that moves the emergency stop, which deliberately kept it engaged.
bool effect_kept_halt(const LocalToolDefinition& tool, const Json& output);

// Where an undo record may be opened: the tenant, device and turn the effect ran for.
using RollbackExecutionScope = toolkit::RollbackScopeEnvelope;

// Undoes the effect named by the output's "rollbackReference" with the tool's own undo; an output
// without one needs none. No scope, or a tool without an undo, cannot be undone.
Result<void> roll_back_output_effect(const Json& output, const RollbackExecutionScope* scope,
                                     const toolkit::ToolSpec* spec);

// The host facts digest with a rollback or staging reference bound into it.
Result<std::string> serialize_rollback_binding(const foundation::SessionDigestKey& key,
                                               const std::optional<std::string>& previous,
                                               std::string_view reference_digest);
Result<std::string> serialize_staging_binding(const foundation::SessionDigestKey& key,
                                              const std::optional<std::string>& previous,
                                              std::string_view reference_digest, std::uint64_t change_count);

// The work after an executor returned: effect admission's verdict, reference bindings, trimming,
// envelope and the output digest. A failure after the effect rolls it back; a rollback that
// cannot be proven engages the emergency stop.
struct AfterEffectInput {
  const LocalToolDefinition* entry = nullptr;
  std::string_view tenant_id;
  const foundation::SessionDigestKey* key = nullptr;
  // The effect admission "after host effect" (its refusal, if any).
  Result<void> admission;
  const RollbackExecutionScope* scope = nullptr;
  // The tool's spec, whose undo rolls a refused effect back.
  const toolkit::ToolSpec* spec = nullptr;
  // The host facts digest as the gates left it.
  std::string host_facts_digest;
};
struct AfterEffectOutcome {
  Json output;
  std::string host_facts_digest;
  std::string output_digest;
  bool shape_matches = true;
};
Result<AfterEffectOutcome> handle_after_effect(AfterEffectInput input, Json output);

// Text routines of audit summaries and approval cards.
std::string shorten_text(std::string_view text, std::size_t max_chars);
std::string summary_path_argument(const LocalToolInvocation& invocation, std::string_view argument);
std::optional<std::string> targeting_suffix(const std::optional<std::string>& target);

}  // namespace zorvik::broker
