// Starting the managed browser: a trusted Chromium-family executable found at its install path,
// a profile of its own, DevTools over two pipes only this process holds (no port that anyone
// could connect to) and every connection through the confinement proxy; the started browser
// becomes the one session. It ends with this process: its parent-death signal ends it when this
// process is killed, and the end of the DevTools pipes ends it too; a browser that survived an
// earlier run all the same is ended at the next launch. Used by browser.navigate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/browser/devtools_pipe.h"

namespace zorvik::browser {

// The descriptors on which the browser reads the DevTools commands and writes its replies.
inline constexpr int kDevToolsCommandDescriptor = 3;
inline constexpr int kDevToolsReplyDescriptor = 4;
// Chromium is one executable of some hundred megabytes; the launcher's usual bound is smaller.
inline constexpr std::uint64_t kMaxBrowserBytes = 1ull << 30;
inline constexpr std::string_view kBrowserNotFound =
    "no Chromium-family browser found. Install Google Chrome, Microsoft Edge, Brave, or Chromium \xE2\x80\x94 "
    "Safari and Firefox cannot be driven this way.";

// The 18 arguments after the program, in their order.
std::vector<std::string> build_browser_command_line(const std::filesystem::path& profile,
                                                    std::string_view proxy_address);

// Starts and registers the browser; its DevTools connection. Undoes what it set up when it fails.
Result<std::shared_ptr<DevToolsPipe>> start_managed_browser();

}  // namespace zorvik::browser
