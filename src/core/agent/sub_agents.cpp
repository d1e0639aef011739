/*
 * Builds the requests for turns started by other parts of the program and runs saved sub-agents as
 * child turns through the turn core. An agents.run call is first sorted by its authority: refused,
 * delegated, or without authority. The delegated path derives a narrower grant from the caller's
 * and puts it in the child's provenance; the other path goes through send_turn_internal with no
 * grant at all. Both read the persona from disk on each run and frame it with the request into one
 * prompt. The run id ties these together, since its prefix is how a nested delegation is
 * recognised later.
 */
#include "core/agent/sub_agents.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/authority/call_grants.h"
#include "core/jobs/job_grant.h"
#include "core/skills/self_extension.h"
#include "core/skills/sub_agents.h"
#include "core/toolkit/host_pin.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::agent {

namespace {

// The fresh UUID keeps two runs of the same sub-agent apart.
std::string run_id_for(std::string_view name) {
  return std::string(skills::kSubAgentRunPrefix) + std::string(name) + ":" + uuid_simple_text(random_uuid_v4());
}

// How a missing persona is answered: the direct run points at the command line, the run with the
// caller's authority at the assistant's own tools.
constexpr std::string_view kMissingPersonaDirectHint = " (save one with --cli-agent-save first)";
constexpr std::string_view kMissingPersonaToolHint =
    "; call agents.list to see saved personas or agents.save to create one";

// The persona text of a saved sub-agent; "invalid_request" when there is none.
Result<std::string> read_persona(std::string_view name, std::string_view missing_hint) {
  auto data = ZORVIK_TRY(skills::ensure_studio_state_dir());
  // The name becomes a folder in this path, so both callers validate it before coming here.
  const std::filesystem::path file = data / "agents" / std::string(name) / "AGENT.md";
  const std::string quoted_name = "'" + std::string(name) + "'";
  auto facts = platform::describe_path(file, /*follow=*/true);
  // Only a missing file means the sub-agent does not exist. Any other failure to describe it falls
  // through to the read, which reports it as an I/O failure without the hint.
  if (!facts && facts.error() == std::errc::no_such_file_or_directory)
    return fail(tool_error_invalid_request("no saved sub-agent named " + quoted_name + std::string(missing_hint)));
  auto text = platform::read_regular_file(file);
  if (!text) return fail(tool_error_io_failed("read AGENT.md for " + quoted_name + ": " + text.error().message));
  if (!unicode::is_valid_utf8(*text))
    return fail(tool_error_io_failed("read AGENT.md for " + quoted_name + ": stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

Result<std::string> send_turn_internal(InternalTurn turn, const SessionTurnRunner& run) {
  TurnRequest request;
  if (turn.runtime_backend) request.options = AgentSendOpts{.runtime_backend = std::move(turn.runtime_backend)};
  // Copied, not moved, because the prompt may still be needed below as the source message.
  request.prompt = turn.prompt;
  request.session_id = std::move(turn.session_id);
  std::string source = turn.owner_message ? std::move(*turn.owner_message) : std::move(turn.prompt);
  engine::capture_owner_message(request.provenance, std::move(source));
  request.provenance.owner_principal_claim = std::move(turn.owner_principal);
  request.provenance.binding_generation = std::move(turn.binding_generation);
  request.provenance.use_offset = 0;
  request.provenance.ingress = turn.ingress;
  request.sub_agent_run = std::move(turn.sub_agent_run);
  request.turn_id = std::move(turn.turn_id);
  auto result = send_turn_core(std::move(request), run);
  // Rebuilt from code and message so that nothing else attached to the turn's error reaches the
  // caller.
  if (!result) return fail(tool_error_new(result.error().code, result.error().message));
  return std::move(result->text);
}

// `may_not_delegate` changes only the closing sentence. The refusal itself comes from
// sub_agent_delegation, not from these words.
std::string sub_agent_child_prompt(std::string_view name, std::string_view persona, std::string_view request,
                                   bool may_not_delegate) {
  std::string prompt = "[You are operating as the saved sub-agent '";
  prompt += name;
  prompt += "'. Follow this persona definition strictly \xE2\x80\x94 its role, scope, and constraints:]\n";
  prompt += persona;
  prompt += "\n\n[request]\n";
  prompt += request;
  prompt += may_not_delegate ? "\n\nComplete the request as this sub-agent. You cannot delegate further. When done, "
                               "summarize what you produced in one sentence."
                             : "\n\nComplete the request as this sub-agent. When done, summarize what you produced "
                               "in one sentence.";
  return prompt;
}

Result<std::string> run_saved_subagent(std::string_view name, std::string_view request, const SessionTurnRunner& run) {
  ZORVIK_TRY(skills::validate_agent_name(name));
  if (unicode::trim_white_space(request).empty()) return fail(tool_error_invalid_request("request is empty"));
  auto persona = ZORVIK_TRY(read_persona(name, kMissingPersonaDirectHint));
  InternalTurn turn;
  turn.prompt = sub_agent_child_prompt(name, persona, request, /*may_not_delegate=*/false);
  // The session id depends on the name alone, so repeated direct runs of one sub-agent share it,
  // unlike delegated runs, which each get their own.
  turn.session_id = "agent:" + std::string(name);
  turn.ingress = engine::RequestIngress::deep_link;
  // Without owner authority the run carries no job id, so its id confines it to the manifest.
  turn.sub_agent_run = run_id_for(name);
  auto reply = send_turn_internal(std::move(turn), run);
  // The turn's own code survives only as text: code "a" with message "b" becomes an "io_failed"
  // error reading "a: b".
  if (!reply) return fail(tool_error_io_failed(reply.error().code + ": " + reply.error().message));
  return std::move(*reply);
}

std::uint32_t subagent_use_limit(std::uint32_t parent_use_limit, std::uint32_t uses_spent) {
  constexpr std::uint32_t kMaxSubAgentUses = 8;
  // Tested before the subtraction, which would wrap round on unsigned values. A parent limit of 5
  // with 5 spent gives 1, 5 with 3 spent gives 2, and 20 with 3 spent gives 17, cut to 8.
  if (parent_use_limit <= uses_spent) return 1;
  return std::min(parent_use_limit - uses_spent, kMaxSubAgentUses);
}

Result<std::string> run_subagent_tool(std::string_view name, std::string_view request,
                                      const SubAgentDelegation& delegation, const SessionTurnRunner& run) {
  auto code_and_message = [](const Error& error) { return fail(tool_error_new(error.code, error.message)); };
  if (auto valid = skills::validate_agent_name(name); !valid) return code_and_message(valid.error());
  auto persona = read_persona(name, kMissingPersonaToolHint);
  if (!persona) return code_and_message(persona.error());

  TurnRequest child;
  child.prompt = sub_agent_child_prompt(name, *persona, request, /*may_not_delegate=*/true);
  // Made once and used twice, in the derived grant and as the provenance's job id, so that the two
  // agree.
  const std::string run_id = run_id_for(name);
  child.session_id = "agent:" + std::string(name) + ":" + uuid_simple_text(random_uuid_v4());
  const std::uint64_t now = now_unix_ms();
  engine::OwnerRequestProvenance& provenance = child.provenance;
  if (delegation.request_grant) {
    // A request grant is derived under its standing grant, so one without the other is refused
    // before any turn starts.
    if (!delegation.standing_grant)
      return code_and_message(
          tool_error_new("request_derivation_invalid", "derived request grant does not match the live standing grant"));
    const authority::RequestGrant& parent = *delegation.request_grant;
    auto derived = jobs::derive_job_request_grant(
        jobs::JobGrantAuthority{delegation.tenant_id, *delegation.standing_grant}, parent, run_id,
        subagent_use_limit(parent.useLimit, delegation.request_uses_spent), now);
    if (!derived) return code_and_message(derived.error());
    // The child carries the owner's words and the digest from the derived grant, not the prompt
    // built above, which the owner did not write.
    provenance.current_owner_message = delegation.owner_source_text;
    provenance.source_message_sha256 = derived->sourceMessageSha256;
    // The grant is moved last, after its digest has been copied out.
    provenance.carried_grant = std::move(*derived);
    provenance.owner_principal_claim = delegation.owner_principal;
    provenance.binding_generation = delegation.binding_generation;
  } else {
    // With no request grant to narrow, the child's prompt serves as its own source message.
    engine::capture_owner_message(provenance, child.prompt);
  }
  provenance.job_id = run_id;
  provenance.use_offset = 0;
  provenance.ingress = engine::RequestIngress::scheduled;
  auto result = send_turn_core(std::move(child), run);
  if (!result) return code_and_message(result.error());
  return std::move(result->text);
}

SubAgentDelegation sub_agent_delegation(const toolkit::CallAuthority& authority) {
  // The pointer form of any_cast gives null when the authority holds some other type, which then
  // counts as no delegation.
  const auto* grants = std::any_cast<authority::CallGrants>(&authority.grants);
  SubAgentDelegation delegation;
  if (!grants || !grants->standing_grant) return delegation;
  const authority::RequestGrant* request = grants->request_grant;
  // The run id given to the derived grant starts with this ten-character prefix, so a child that
  // calls agents.run with that grant is caught here.
  if (request && request->jobId && request->jobId->size() >= 10 && request->jobId->starts_with("agent-run:")) {
    delegation.kind = SubAgentDelegation::Kind::refused;
    delegation.refusal =
        tool_error_new("subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent");
    return delegation;
  }
  delegation.kind = SubAgentDelegation::Kind::delegated;
  delegation.tenant_id = authority.tenant_id;
  delegation.standing_grant = *grants->standing_grant;
  // The principal and generation are copied only beside the request grant they belong to.
  if (request) {
    delegation.request_grant = *request;
    if (grants->owner_principal) delegation.owner_principal = *grants->owner_principal;
    if (grants->binding_generation) delegation.binding_generation = *grants->binding_generation;
    delegation.request_uses_spent = toolkit::request_use_index(authority.request_use_offset,
                                                               authority.request_use_base_sequence, authority.sequence);
  }
  if (grants->owner_source_text) delegation.owner_source_text = *grants->owner_source_text;
  return delegation;
}

Result<Json> execute_agents_run(const toolkit::ToolCall& call, const SessionTurnRunner& run) {
  // A call with no authority gets the default delegation, whose kind is `none`, and so takes the
  // direct path at the end.
  const SubAgentDelegation delegation = call.authority ? sub_agent_delegation(*call.authority) : SubAgentDelegation{};
  if (delegation.kind == SubAgentDelegation::Kind::refused) {
    return fail(delegation.refusal.value_or(
        tool_error_new("subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent")));
  }
  auto args = ZORVIK_TRY(toolkit::arguments_of<AgentsRunArgs>(call));
  const std::string& name = args->name;
  const std::string& request = args->request;
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  if (delegation.kind == SubAgentDelegation::Kind::delegated) {
    Result<std::string> reply;
    // An exception from the delegated run is turned into an ordinary tool error here, so it does
    // not escape into the caller.
    try {
      reply = run_subagent_tool(name, request, delegation, run);
    } catch (...) {
      return fail(tool_error_new("runtime_failed", "join child persona: receiving on a closed channel"));
    }
    if (!reply) return fail(reply.error());
    return Json{{"agent", name}, {"response", std::move(*reply)}};
  }
  // Only the direct run is wrapped this way. The lambda borrows `name` and `request`, which stay
  // valid because `args` outlives the call.
  auto reply = ZORVIK_TRY(skills::run_self_healing_operation<std::string>(
      "agents.run", [&] { return run_saved_subagent(name, request, run); }));
  return Json{{"agent", name}, {"response", std::move(reply)}};
}

}  // namespace zorvik::agent
