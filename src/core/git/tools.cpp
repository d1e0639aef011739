#include "core/git/tools.h"

#include "core/git/status.h"

namespace zorvik::git {

Result<Json> execute_git_status(std::string repo_path) {
  auto status = tool_thread::run_tool_operation<GitStatusResult>(
      kGitToolThread, [repo_path = std::move(repo_path)] { return git_status_porcelain(repo_path); });
  if (!status) return fail(status.error());
  return git_status_json(*status);
}

}  // namespace zorvik::git
