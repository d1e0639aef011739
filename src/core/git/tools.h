// The executor bodies of the Git tools. The broker registers them as its executors and checks
// the host pin before it calls any of them; each runs its work on a Git tool thread and answers
// its JSON result or a tool error.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"

namespace zorvik::git {

inline constexpr tool_thread::ToolThreadFamily kGitToolThread{
    .thread_name = "quillmere-git-tool",
    .code = "runtime_failed",
    .spawn_failed = "spawn Git tool: ",
    .died = "Git tool thread died: ",
};

// `git.status` of the repository at (or above) `repo_path`.
Result<Json> execute_git_status(std::string repo_path);

}  // namespace zorvik::git
