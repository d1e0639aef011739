// The managed browser's DevTools client: the page target found over plain HTTP on the loopback,
// one command per WebSocket connection, and script evaluation on top. Every wait races the
// emergency stop, which ends the whole browser session before the call fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::browser {

inline constexpr std::size_t kDiscoveryReplyLimit = 4'194'304;
inline constexpr std::size_t kDiscoveryReadSize = 8192;
inline constexpr std::size_t kDiscoveryJsonDepth = 128;

// The WebSocket address of the first page showing an http(s) address or about:blank; a page
// listed without an address (its navigation being committed) is waited for, within the DevTools
// wait. "no_session", "cdp_error", "timeout" or a halt refusal.
Result<std::string> discover_devtools_targets(std::uint16_t port);
// The page target of the open session: "no_session" without a usable one, else as discovery.
Result<std::string> session_page_target();
// The page target's address from the body of /json/list, as discovery chooses it.
Result<std::string> choose_page_target(std::string_view body);

// One command on a connection of its own; the reply's `result` (null without one).
Result<Json> cdp_session_call(std::string_view address, std::string_view method, const Json& params);

// Runtime.evaluate awaiting promises; the value as text (a text as it is, anything else as
// compact JSON). "page_error" for an exception or no value.
Result<std::string> cdp_runtime_evaluate(std::string_view address, std::string_view expression);

}  // namespace zorvik::browser
