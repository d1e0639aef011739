// Starting the managed browser: a trusted Chromium-family executable found at its install path,
// a profile of its own, DevTools on the loopback and every connection through the confinement
// proxy; the started browser becomes the one session. Used by browser.navigate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::browser {

inline constexpr std::chrono::milliseconds kPortPoll{100};
// Chromium is one executable of some hundred megabytes; the launcher's usual bound is smaller.
inline constexpr std::uint64_t kMaxBrowserBytes = 1ull << 30;
inline constexpr std::string_view kBrowserNotFound =
    "no Chromium-family browser found. Install Google Chrome, Microsoft Edge, Brave, or Chromium \xE2\x80\x94 "
    "Safari and Firefox cannot be driven this way.";

// The 18 arguments after the program, in their order.
std::vector<std::string> build_browser_command_line(const std::filesystem::path& profile,
                                                    std::string_view proxy_address);

// The port of the first line of DevToolsActivePort, trimmed: optional "+", digits, 0 to 65535.
std::optional<std::uint16_t> parse_devtools_active_port(std::string_view text);

// Starts and registers the browser; its DevTools port. Undoes what it set up when it fails.
Result<std::uint16_t> start_managed_browser();

}  // namespace zorvik::browser
