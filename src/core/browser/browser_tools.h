// The managed browser's page tools: browser.navigate (starting the browser when no usable
// session is open), browser.extract (the page's text through the page-content gate) and
// browser.closePage. Each runs on its own browser worker; the broker checks the host pin first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::browser {

inline constexpr std::size_t kExtractTextLimit = 20000;
inline constexpr std::chrono::milliseconds kPageLoadPoll{250};

// The page snapshot of the loaded page, as browser.snapshot answers.
Result<Json> execute_browser_navigate(std::string_view url);
// {url, title, text, chars, truncated[, safety]}.
Result<Json> execute_browser_extract();
// {"closed": whether a session was open}.
Result<Json> execute_browser_close_page();

// The extraction script with its text limit put in.
std::string build_extract_script(std::size_t text_limit);
// What the extraction script answered, read and gated as browser.extract answers.
Result<Json> read_extract_reply(std::string_view reply);

}  // namespace zorvik::browser
