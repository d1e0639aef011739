// The door through which a turn runs one planned tool call: it opens the ledger, pins the
// running executable, builds the call's host context and typed invocation from the catalogue,
// runs the broker's dispatch, files a held material call for the owner, and maps every failure
// to a "local_tool_" error. Used by the engine's turn loop.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/authority/standing_grant.h"
#include "core/broker/records.h"
#include "core/broker/internal/dispatch.h"
#include "core/broker/tool_routing.h"

namespace zorvik::broker {

// What the turn loop hands over for one planned call.
struct TypedToolCall {
  AuthorityScope session;
  SessionDigestKey privacy_key{};  // the session's ledger privacy key
  std::optional<authority::StandingGrantRecord> standing_grant;
  std::optional<broker::RequestGrantContext> request_grant;
  std::optional<std::string> owner_source_text;
  std::uint32_t request_use_offset = 0;
  std::uint32_t request_use_base_sequence = 0;
  std::string broker_session_id;
  std::string turn_id;
  std::uint32_t sequence = 0;  // the call's number within the turn
  std::string tool_name;
  Json args;
};

// The success of one call as the turn loop receives it.
struct TypedToolResult {
  std::string tool_name;
  std::string output_digest;  // SHA-256 of the output's compact JSON, lowercase hexadecimal
  std::string audit_kind;
  std::string note;
  std::string audit_event_id;
  Json output;
};

// Runs the call to its end. A failure's code is "local_tool_" and the broker's code reduced to
// a-z, 0-9, '.', '_' and '-' (at most 48, "other" when none is left); its message is the
// broker's, trimmed and cut to 400 characters. A material call is filed in the pending proposal
// map and answers "local_tool_approval_required" naming the proposal.
Result<TypedToolResult> execute_typed_tool_call(TypedToolCall call,
                                                const broker::ExecutorLookup& executors = broker::built_in_executors());

// The capabilities a call through this entry is granted: the fixed list of 50, without
// "tools.authored:approve" and "runtime:repair", which only the owner exercises.
const std::set<std::string>& typed_call_capabilities();

// The typed invocation of a catalogued tool: schema digest, access, capabilities from the
// catalogue; a fresh nonce ("n-" and 32 hexadecimal digits); expiry 60 s after `now_ms`.
// "tool_not_found" "<name> is not catalogued" for any other name.
Result<broker::LocalToolInvocation> build_typed_invocation(const std::string& broker_session_id,
                                                           const std::string& turn_id, std::uint32_t sequence,
                                                           const std::string& tool_name, Json args,
                                                           std::uint64_t now_ms);

// The error the turn loop receives for a broker error.
Error typed_call_error(const Error& error);

}  // namespace zorvik::broker
