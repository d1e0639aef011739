/*
 * Carries an admitted turn from its signed acceptance to its end. commit_accepted_turn must
 * succeed first: it persists the accepted record, looks for an earlier terminal record and
 * compares the accepted file with admission, then yields the evidence and log that
 * run_committed_turn consumes. That second step settles prompt, context, credentials and tool
 * limits before it calls the loop. Failures in the first step return straight to the caller, while
 * those in the second pass through the turn end with the evidence already in place.
 */
#include "core/engine/commitment.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/engine/evidence_records.h"
#include "core/engine/evidence_tasks.h"
#include "core/model/native_model_client.h"
#include "core/skills/sub_agents.h"
#include "platform/owner_only_files.h"

namespace zorvik::engine {

namespace {

// No deadline becomes 0 and fractions of a millisecond are cut, so 1,500,000 ns gives 1.
// persist_accepted_record converts the same way, and the two must agree or the binding check
// fails.
std::uint64_t deadline_ms(const std::optional<std::chrono::nanoseconds>& deadline) {
  if (!deadline) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline).count());
}

// Testing against max - a keeps the check itself from wrapping: with a = max - 5 and b = 10, 10 >
// 5 holds and the result is max, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ExistingTerminal check_existing_terminal_record(const AcceptedTurnEvidence& evidence) {
  auto facts = platform::describe_path(evidence.terminal_path, /*follow=*/false);
  // Only a missing file means there is no terminal record; a path that cannot be examined may
  // still hold one, so it blocks the turn.
  if (!facts)
    return facts.error() == std::errc::no_such_file_or_directory ? ExistingTerminal::none : ExistingTerminal::invalid;
  auto bytes = read_evidence_settled(evidence.terminal_path);
  if (!bytes) return ExistingTerminal::invalid;
  auto record = parse_terminal_record(*bytes);
  if (!record || !verify_terminal_record(*record, evidence.verifying_key)) return ExistingTerminal::invalid;
  // A good signature only shows that the device signed the record. The hash of the accepted file
  // ties it to this very acceptance.
  const bool bound = record->turn_id == evidence.turn_id && record->session_id == evidence.session_id &&
                     record->prompt_sha256 == evidence.prompt_sha256 &&
                     record->accepted_record_sha256 == evidence.accepted_record_sha256 &&
                     record->tenant_id == evidence.tenant_id && record->actor_id == evidence.actor_id &&
                     record->device_id == evidence.device_id &&
                     record->session_assertion_sha256 == evidence.session_assertion_sha256 &&
                     record->authority_expires_at_ms == evidence.authority_expires_at_ms;
  return bound ? ExistingTerminal::bound : ExistingTerminal::invalid;
}

bool verify_accepted_record_binding(const AcceptedTurnEvidence& evidence, const AcceptedInputs& admitted,
                                    std::uint64_t now_ms) {
  auto bytes = read_evidence_settled(evidence.accepted_path);
  if (!bytes) return false;
  auto record = parse_accepted_record(*bytes);
  if (!record) return false;
  const std::uint64_t deadline = deadline_ms(admitted.compute_deadline);
  // The acceptance time is left out because a repeated commit may find the first writer's record,
  // whose time differs from its own.
  const bool same =
      record->schema_version == kEvidenceSchemaVersion && record->turn_id == admitted.turn_id &&
      record->session_id == admitted.session_id && record->prompt_sha256 == sha256_hex_text(admitted.prompt) &&
      record->context_sha256 == sha256_hex_text(admitted.accepted_context) &&
      record->app_version == kEvidenceAppVersion && record->tenant_id == admitted.tenant_id &&
      record->actor_id == admitted.actor_id && record->device_id == admitted.device_id &&
      record->session_assertion_sha256 == admitted.session_assertion_sha256 &&
      record->authority_expires_at_ms == admitted.authority_expires_at_ms && record->deadline_ms == deadline &&
      record->max_successful_model_phases == admitted.max_successful_model_phases &&
      record->max_model_calls == admitted.max_model_calls;
  // With now at 1,000,000 and a deadline of 30,000 the authority must reach 1,030,000, and exactly
  // that is enough. A sum that would overflow is held at the maximum instead of wrapping to a
  // small, easily met number.
  return same && admitted.authority_expires_at_ms >= saturating_add(now_ms, deadline);
}

std::optional<TurnFailure> check_host_eligibility(std::string_view message) {
  if (!unicode::trim_white_space(unicode::to_valid_utf8(message)).empty()) return std::nullopt;
  return turn_failure_new("host_eligibility_empty", "The owner message was empty after host normalization.");
}

Result<std::shared_ptr<const model::ModelClient>> build_native_model_client(SecretString credentials) {
  auto client = model::new_native_model_client(std::string(credentials.view()));
  credentials.wipe();
  if (!client) return fail(std::move(client.error()));
  return std::make_shared<const model::NativeModelClient>(std::move(*client));
}

std::optional<ManifestTools> load_sub_agent_manifest(const std::optional<std::string>& agent_id) {
  auto listed = skills::read_sub_agent_manifest_tools(agent_id);
  if (!listed) return std::nullopt;
  ManifestTools tools;
  for (const auto& definition : broker::local_tool_catalog())
    if (definition.access == broker::ToolAccess::read) tools.insert(std::string(definition.name));
  const auto offered = broker::agent_catalog_tool_names();
  for (const std::string& name : *listed)
    if (std::ranges::find(offered, std::string_view(name)) != offered.end()) tools.insert(name);
  // A sub-agent never delegates or reshapes sub-agents, and never acts beyond routine tools.
  std::erase_if(tools, [](const std::string& name) {
    // An offered tool may have no local definition; it passes this filter and is judged by its
    // governance class below.
    const broker::LocalToolDefinition* definition = broker::find_local_tool(name);
    return definition && definition->traits.manages_sub_agents;
  });
  std::erase_if(tools, [](const std::string& name) { return broker::governance_class_of_tool(name).is_material(); });
  return tools;
}

Result<CommittedTurn> commit_accepted_turn(const AcceptedInputs& admitted) {
  AcceptedPersistence written = persist_accepted_within_deadline(admitted);
  if (written.kind != AcceptedPersistenceKind::written || !written.evidence) {
    return std::unexpected(
        turn_refusal_new("accepted_turn_persistence_failed",
                         "The accepted AgentSession turn could not be durably signed; no model was called."));
  }
  CommittedTurn committed{std::move(*written.evidence), {}};
  // The terminal check precedes the binding check, so a reused turn id whose turn has ended is
  // reported as already terminal even when the new prompt differs: the evidence then carries the
  // prompt hash of the adopted record.
  switch (check_existing_terminal_record(committed.evidence)) {
    case ExistingTerminal::invalid:
      return std::unexpected(terminal_persistence_failed("existing_terminal_invalid"));
    case ExistingTerminal::bound:
      return std::unexpected(turn_refusal_new(
          "turn_already_terminal", "This turn already has a verified terminal outcome and was not re-executed."));
    case ExistingTerminal::none:
      break;
  }
  if (!verify_accepted_record_binding(committed.evidence, admitted, now_unix_ms())) {
    return std::unexpected(
        turn_refusal_new("accepted_turn_conflict", "Existing accepted turn authority or request binding conflicts."));
  }
  committed.log.progress_key = committed.evidence.turn_id;
  return committed;
}

Result<TurnResult> run_committed_turn(CommittedTurn committed, CommittedTurnInputs inputs, TurnEndContext& end,
                                      const TurnLoop& loop) {
  // Set before the first possible failure, because every exit below hands this context to the turn
  // end.
  end.evidence = committed.evidence;
  auto finish = [&](const TurnFailure& error) { return std::unexpected(finish_turn(error, end, committed.log)); };

  if (!inputs.prompt) return finish(inputs.prompt.error());
  if (!inputs.context.outcome) return finish(inputs.context.outcome.error());
  if (auto empty = check_host_eligibility(inputs.prompt->message)) return finish(*empty);
  if (!inputs.credentials) {
    return finish(turn_failure_new("authority_unavailable", "Verified authority did not retain native credentials."));
  }
  // Moved out and reset so that the inputs no longer hold the credentials while the loop runs.
  SecretString credentials = std::move(*inputs.credentials);
  inputs.credentials.reset();
  auto client = build_native_model_client(std::move(credentials));
  if (!client)
    return finish(turn_failure_new("model_" + unicode::slugify_bounded(client.error().code),
                                   "Native model client setup failed."));
  const std::optional<ManifestTools> manifest = load_sub_agent_manifest(inputs.sub_agent_id);

  // The hand-off refers to the inputs, evidence, log and manifest held by this call, so the loop
  // must not keep it past its return.
  TurnHandOff hand_off{*inputs.prompt,
                       *inputs.context.outcome,
                       *inputs.context.context,
                       std::move(*client),
                       inputs.context.context->route.role,
                       manifest ? &*manifest : nullptr,
                       committed.evidence,
                       committed.log,
                       end.stop};
  auto result = loop(hand_off);
  // Success and failure of the loop both go through the turn end, with the same log the loop was
  // given.
  return end_turn(std::move(result), end, committed.log);
}

}  // namespace zorvik::engine
