// The runtime tools: runtime.status (version, operating system and architecture of this build),
// time.now (the date and time in UTC and locally) and toolchains.list (the development commands
// on PATH). Each checks the call's host pin before it answers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::setup {

struct TimeInfo {
  std::string iso_utc;    // "2024-02-29T13:05:09.000Z"
  std::string iso_local;  // "2024-02-29T14:05:09+01:00"; the epoch seconds when no local time
  std::uint32_t local_hour = 0;
  std::uint32_t local_minute = 0;
  std::string timezone;     // the zone's name ("Europe/Berlin"), else "local"
  std::string day_of_week;  // "Thursday", else "Unknown"
  std::string local_date;   // "February 29, 2024", else "today"
  std::uint64_t epoch_seconds = 0;
};

// The facts of the current second; a clock before 1970 is "time_failed".
Result<TimeInfo> current_time_info();
// The facts of a given second since 1970.
TimeInfo time_info_at(std::uint64_t epoch_seconds);
OrderedJson time_info_json(const TimeInfo& info);

// The command names the toolchain listing looks for, in the order it answers them.
inline constexpr auto kToolchainCandidates = std::to_array<std::string_view>(
    {"bash",   "sh",     "zsh",  "fish",   "pwsh",  "powershell", "python3", "python",      "pip3",   "pip",
     "uv",     "node",   "npm",  "npx",    "pnpm",  "yarn",       "bun",     "deno",        "tsx",    "cargo",
     "rustc",  "go",     "make", "cmake",  "git",   "gh",         "ruby",    "gem",         "perl",   "php",
     "java",   "javac",  "mvn",  "gradle", "swift", "dotnet",     "docker",  "kubectl",     "ffmpeg", "convert",
     "magick", "pandoc", "jq",   "rg",     "codex", "claude",     "cursor",  "cursor-agent"});
static_assert(kToolchainCandidates.size() == 48);

// {"toolchains": [{"name", "path", "source": "path"}...]} for each candidate found on PATH, in
// candidate order; after the host pin check, nothing can fail.
Result<Json> list_toolchains(const toolkit::HostPin& pin);

// {"appVersion", "os": "linux", "architecture"}; the pin's refusal when the executable changed.
Result<OrderedJson> runtime_status_tool(const toolkit::HostPin& pin);
// The time facts as an object; the pin's refusal, or the clock's.
Result<OrderedJson> time_now_tool(const toolkit::HostPin& pin);

}  // namespace zorvik::setup
