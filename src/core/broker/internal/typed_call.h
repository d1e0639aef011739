// The typed invocation a planned call runs as (schema digest, access and capabilities from the
// catalogue, a fresh nonce, its expiry), the capabilities a turn's call is granted, and the
// "local_tool_" form of a broker error. Used by the broker's entry.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/records.h"

namespace zorvik::broker {

// The capabilities a planned or approved call is granted: the fixed list of 50, without
// "tools.authored:approve" and "runtime:repair", which only the owner exercises.
const std::set<std::string>& typed_call_capabilities();

// The typed invocation of a catalogued tool: schema digest, access, capabilities from the
// catalogue; a fresh nonce ("n-" and 32 hexadecimal digits); expiry 60 s after `now_ms`.
// "tool_not_found" "<name> is not catalogued" for any other name.
Result<broker::LocalToolInvocation> build_typed_invocation(const std::string& broker_session_id,
                                                           const std::string& turn_id, std::uint32_t sequence,
                                                           const std::string& tool_name, Json args,
                                                           std::uint64_t now_ms);

// The error a turn receives for a broker error: "local_tool_" and the broker's code reduced to
// a-z, 0-9, '.', '_' and '-' (at most 48, "other" when none is left); the broker's message,
// trimmed and cut to 400 characters.
Error typed_call_error(const Error& error);

}  // namespace zorvik::broker
