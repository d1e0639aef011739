// The tools the broker answers itself rather than through another area's executor: the
// toolchain listing and the fixed refusal of authored-tool approval. Used by the routing's
// table of executors.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::broker {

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

// Authored tools are approved only by the owner's own review, never by the assistant:
// "approval_required" after the host pin check, whatever was asked.
Result<Json> refuse_authored_tool_approval(const toolkit::HostPin& pin);

}  // namespace zorvik::broker
