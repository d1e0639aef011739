// The destructive Git actions of `git.rewrite` (a force push under a lease, a hard reset, the
// removal of untracked files, a branch deletion): the capture of the facts the owner approves,
// and the action, which checks the repository, branch and HEAD again and then runs one command
// built only from those facts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/git/output.h"
#include "core/git/preflight.h"

namespace zorvik::git {

struct DestructiveGitRequest {
  std::string repo_path;
  DestructiveGitOperation operation = DestructiveGitOperation::reset_hard;
  std::optional<std::string> target;
  std::optional<std::string> remote;
};

// The request from a call's validated arguments: texts read as absent unless they are texts;
// "invalid_args" for a missing repoPath or an unknown operation.
Result<DestructiveGitRequest> destructive_git_request_from_args(const Json& args);

// The object id a revision names as a commit: "target_unverified" unless Git resolves it to
// exactly one 40- or 64-digit id.
Result<std::string> resolve_git_target_commit(const std::filesystem::path& root, std::string_view revision);

// Reads the repository and fills the record for the operation; changes nothing. Blocking.
Result<GitPreflightFacts> capture_destructive_git_facts(const DestructiveGitRequest& request);

struct DestructiveGitOutcome {
  GitPreflightFacts facts;
  GitCommandOutput output;
};

// The command the action runs, after the executable: "preflight_invalid" when the record lacks
// what the operation needs; an empty list for a clean without paths (nothing runs).
Result<std::vector<std::string>> destructive_git_command(const GitPreflightFacts& facts);

// Checks identity, branch and HEAD against the record ("preflight_stale" before any change),
// then runs the one command. Blocking.
Result<DestructiveGitOutcome> run_destructive_git(const GitPreflightFacts& facts);

// The tool's JSON result.
Json destructive_git_json(const DestructiveGitOutcome& outcome);

// The capture and the action, each on a Git tool thread.
Result<GitPreflightFacts> capture_destructive_git_preflight(DestructiveGitRequest request);
Result<Json> execute_git_rewrite(GitPreflightFacts facts);

}  // namespace zorvik::git
