// Turns started for other parts of the program rather than by the owner in the overlay, and the
// run of a saved sub-agent as one child turn for the agents.run tool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/agent/turn_core.h"
#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::agent {

// What agents.run hands its child turn: no delegated authority, a refusal it answers without
// running anything, or copies of the call's grants and the owner's words.
struct SubAgentDelegation {
  enum class Kind : std::uint8_t { none, refused, delegated } kind = Kind::none;
  std::optional<Error> refusal;
  std::string tenant_id;
  std::optional<authority::StandingGrantRecord> standing_grant;
  std::optional<authority::RequestGrant> request_grant;
  // With a request grant: the owner principal and binding generation it was verified under, and
  // the uses of it already spent, this call's included as the broker counts them.
  std::optional<std::string> owner_principal;
  std::optional<std::string> binding_generation;
  std::uint32_t request_uses_spent = 0;
  std::optional<std::string> owner_source_text;
};

// The delegation of one agents.run call from its authority: none without a standing grant, a
// refusal when the call is itself a sub-agent's run ("subagent_recursion_denied"), else the
// call's grants and words.
SubAgentDelegation sub_agent_delegation(const toolkit::CallAuthority& authority);

// A turn for a caller that wants only the reply text. Only the runtime backend is set among the
// options; the source message is the owner message or else the prompt, its digest the SHA-256
// of that text. A failed turn answers its error's code and message (nothing else of it).
struct InternalTurn {
  std::optional<std::string> runtime_backend;
  std::string prompt;
  std::string session_id;
  std::optional<std::string> owner_message;
  std::optional<std::string> owner_principal;
  std::optional<std::string> binding_generation;
  engine::RequestIngress ingress = engine::RequestIngress::deep_link;
  // A saved sub-agent's run id: confines the turn to the sub-agent's manifest.
  std::optional<std::string> sub_agent_run;
  // None: the turn core makes one. A caller that may have to stop the turn names it.
  std::optional<std::string> turn_id;
};
Result<std::string> send_turn_internal(InternalTurn turn, const SessionTurnRunner& run);

// The prompt a saved sub-agent's child turn is given: the persona framed, then the request.
std::string sub_agent_child_prompt(std::string_view name, std::string_view persona, std::string_view request,
                                   bool may_not_delegate);

// Runs the saved sub-agent `name` on `request` as one child turn without owner authority: in the
// session "agent:<name>", from a deep link, confined to the sub-agent's manifest. The reply text,
// or the name's, the request's, the persona's or the turn's error (the turn's as "io_failed").
Result<std::string> run_saved_subagent(std::string_view name, std::string_view request, const SessionTurnRunner& run);

// The use limit of a sub-agent run's grant: what is left of the parent's uses, at most 8; 1 when
// nothing is left.
std::uint32_t subagent_use_limit(std::uint32_t parent_use_limit, std::uint32_t uses_spent);

// Runs the saved sub-agent `name` on `request` as one child turn with the calling turn's
// authority: the run id "agent-run:<name>:<32 hex>" and the session "agent:<name>:<32 hex>",
// each from its own UUID; from the scheduler's ingress with request-use offset 0; with the
// parent's request grant, when it has one, narrowed to the run (its job id the run id). The reply
// text, or the code and message (nothing else) of the name's, the persona's, the derivation's or
// the turn's error.
Result<std::string> run_subagent_tool(std::string_view name, std::string_view request,
                                      const SubAgentDelegation& delegation, const SessionTurnRunner& run);

// What agents.run names: the saved sub-agent and the request it is given (texts; absent as
// empty, which the run refuses).
struct AgentsRunArgs {
  std::string name;
  std::string request;
};

// agents.run: a refused delegation is answered first; then the host pin; a call with delegated
// authority runs the sub-agent with the caller's authority, one without it runs it from a deep
// link; either answers {agent, response}.
Result<Json> execute_agents_run(const toolkit::ToolCall& call, const SessionTurnRunner& run);

}  // namespace zorvik::agent
