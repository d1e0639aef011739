// The managed browser's DevTools client over the session's one pipe connection: the page target
// found among the browser's targets, its commands sent in a session attached to it, and script
// evaluation on top. Every wait races the emergency stop, which ends the whole browser session
// before the call fails, and the call's deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/browser/devtools_pipe.h"

namespace zorvik::browser {

// A page of the browser: the connection it was found on and its target id.
struct PageTarget {
  std::shared_ptr<DevToolsPipe> devtools;
  std::string id;
};

// The first page showing an http(s) address or about:blank; a page listed without an address
// (its navigation being committed) is waited for, within the DevTools wait. "no_session",
// "cdp_error", "timeout" or a halt refusal.
Result<PageTarget> discover_devtools_targets(const std::shared_ptr<DevToolsPipe>& devtools);
// The page target of the open session: "no_session" without a usable one, else as discovery.
Result<PageTarget> session_page_target();
// The page target's id from the `result` of Target.getTargets, as discovery chooses it.
Result<std::string> choose_page_target(const Json& result);

// One command to the browser itself, answered within `wait`; the reply's `result` (null
// without one). "cdp_error", "timeout" or a halt refusal.
Result<Json> cdp_browser_call(DevToolsPipe& devtools, std::string_view method, const Json& params,
                              std::chrono::milliseconds wait);
// One command to the page, in the session attached to it (attached at its first command); the
// reply's `result` (null without one).
Result<Json> cdp_session_call(const PageTarget& page, std::string_view method, const Json& params);

// Runtime.evaluate awaiting promises; the value as text (a text as it is, anything else as
// compact JSON). "page_error" for an exception or no value.
Result<std::string> cdp_runtime_evaluate(const PageTarget& page, std::string_view expression);

}  // namespace zorvik::browser
