#include "core/broker/typed_call.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/broker/catalog.h"
#include "core/broker/pending_proposals.h"
#include "core/broker/host_pin.h"
#include "core/ledger/ledger_store.h"
#include "core/broker/local_dispatch.h"

namespace zorvik::broker {

namespace {

constexpr std::size_t kMessageChars = 400;

// clang-format off
constexpr auto kGrantedCapabilities = std::to_array<std::string_view>({
    "runtime:read", "time:read", "telegram:read", "telegram:write", "channels:read", "channels:write",
    "archivon:read", "attachments:read", "web:read", "mail:read", "calendar:read", "jobs:read", "jobs:write",
    "archivon:write", "mail:write", "calendar:write", "screen:read", "mcp:read", "mcp:write", "memory:read",
    "memory:write", "skills:read", "skills:write", "tools.authored:read", "tools.authored:write",
    "tools.authored:execute", "agents:run", "agents:read", "agents:write", "toolchains:read", "image:write",
    "vault:read", "vault:write", "vault:read-secret", "cursor:read", "cursor:write", "keyboard:write", "apps:read",
    "apps:write", "browser:write", "browser:read", "browser:automate", "files:read", "files:write",
    "shell:execute", "git:read", "git:write", "git:push", "git:rewrite", "security:rotate-device",
});
// clang-format on
static_assert(kGrantedCapabilities.size() == 50);

Error not_catalogued(const std::string& tool_name) {
  return tool_error_with_message("tool_not_found", tool_name + " is not catalogued");
}

std::string approval_message(const broker::MaterialProposal& proposal) {
  return proposal.tool_name + " requires exact-action step-up before execution: " + proposal.summary +
         ". No side effect occurred. Proposal id: " + proposal.proposal_id;
}

}  // namespace

const std::set<std::string>& typed_call_capabilities() {
  static const auto* granted = new std::set<std::string>(kGrantedCapabilities.begin(), kGrantedCapabilities.end());
  return *granted;
}

Error typed_call_error(const Error& error) {
  std::string message(unicode::trim_white_space(error.message));
  if (message.empty()) message = "Typed local-tool dispatch failed.";
  message = std::string(unicode::take_scalars(message, kMessageChars));
  return Error{"local_tool_" + unicode::slugify_bounded(error.code), std::move(message)};
}

Result<broker::LocalToolInvocation> build_typed_invocation(const std::string& broker_session_id,
                                                           const std::string& turn_id, std::uint32_t sequence,
                                                           const std::string& tool_name, Json args,
                                                           std::uint64_t now_ms) {
  const broker::LocalToolDefinition* tool = broker::find_local_tool(tool_name);
  if (!tool) return fail(not_catalogued(tool_name));
  const std::optional<std::string> schema = broker::tool_schema_sha256(tool_name);
  if (!schema) return fail(not_catalogued(tool_name));
  broker::LocalToolInvocation invocation;
  invocation.contract_version = broker::kContractVersion;
  invocation.broker_session_id = broker_session_id;
  invocation.turn_id = turn_id;
  invocation.sequence = sequence;
  invocation.tool_name = tool_name;
  invocation.schema_sha256 = *schema;
  invocation.args = std::move(args);
  invocation.governance_class = tool->access;
  invocation.required_capabilities.assign(tool->capabilities.begin(), tool->capabilities.end());
  invocation.nonce = "n-" + uuid_simple_text(random_uuid_v4());
  invocation.expires_at_ms = now_ms + kInvocationLifetimeMs;
  return invocation;
}

Result<TypedToolResult> execute_typed_tool_call(TypedToolCall call, const broker::ExecutorLookup& executors) {
  const std::uint64_t now_ms = now_unix_ms();

  auto ledger = ledger::open_local_tool_ledger();
  if (!ledger) {
    return fail(typed_call_error(
        tool_error_with_message("audit_unavailable", "open durable local tool ledger: " + ledger.error().code)));
  }
  auto pin = host_pin::establish_read_only_host_pin(host_pin::compute_host_identity);
  if (!pin) return fail(typed_call_error(pin.error()));

  broker::BrokerHostContext context;
  context.standing_grant = std::move(call.standing_grant);
  context.request_grant = std::move(call.request_grant);
  context.owner_source_text = std::move(call.owner_source_text);
  context.request_use_offset = call.request_use_offset;
  context.request_use_base_sequence = call.request_use_base_sequence;
  context.session = std::move(call.session);
  context.host_pin = std::move(*pin);
  context.privacy_key = call.privacy_key;
  context.ledger = std::move(*ledger);
  context.broker_session_id = call.broker_session_id;
  context.turn_id = call.turn_id;
  context.granted_capabilities = typed_call_capabilities();
  context.expected_sequence = call.sequence;

  auto invocation = build_typed_invocation(call.broker_session_id, call.turn_id, call.sequence, call.tool_name,
                                           std::move(call.args), now_ms);
  if (!invocation) return fail(typed_call_error(invocation.error()));

  auto outcome = dispatch_local_tool(context, *invocation, now_ms, executors);
  if (!outcome) return fail(typed_call_error(outcome.error()));

  if (auto* proposal = std::get_if<broker::MaterialProposal>(&*outcome)) {
    broker::file_pending_proposal(*proposal, *invocation, now_ms);
    return fail(typed_call_error(tool_error_with_message("approval_required", approval_message(*proposal))));
  }
  auto& completed = std::get<CompletedToolCall>(*outcome);
  auto text = json_text_strict(completed.output);
  if (!text) return fail(typed_call_error(tool_error_with_message("serialization_failed", text.error().message)));
  TypedToolResult result;
  result.tool_name = std::move(completed.tool_name);
  result.output_digest = sha256_hex_text(*text);
  result.audit_kind = std::move(completed.audit_kind);
  result.note = std::move(completed.note);
  result.audit_event_id = std::move(completed.audit_event_id);
  result.output = std::move(completed.output);
  return result;
}

}  // namespace zorvik::broker
