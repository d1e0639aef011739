// browser.open: one checked URL handed to the user's default browser; nothing is read back and
// nothing stays open here. Used by the broker's executor.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::launcher {

// The input gate (its refusal as "invalid_args"), the browser URL rules, the lookup of a named
// host, the OS launch handler, then the audit event. Gives the URL as opened.
Result<std::string> open_default_browser(const std::string& url);

// {"opened": true, "url": ...}, run on its launcher thread.
Result<Json> execute_browser_open(const std::string& url);

}  // namespace zorvik::launcher
