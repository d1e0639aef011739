// The routine push of `git.push`: the gate that captures the facts of a push that cannot reach a
// protected branch, rewrite history or leave for an unproven remote; the check of those facts
// against the call; and the push of exactly the captured commit to the captured URL and ref.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/git/output.h"
#include "core/git/preflight.h"

namespace zorvik::git {

struct RoutinePushRequest {
  std::string repo_path;
  std::optional<std::string> remote;  // "origin" when none
};

// The request from a call's validated arguments (a remote that is no text reads as none).
Result<RoutinePushRequest> routine_push_request_from_args(const Json& args);

// "main", "trunk", "master", "staging", "production", and names under "release/", "deploy/",
// "preview/" or "environment/", in any ASCII case.
bool is_protected_branch(std::string_view name);

// The gate, in order: the emergency stop, the repository, an attached refs/heads branch with a
// commit that is not protected, a simple remote with exactly one canonical push URL, the emergency
// stop again, then the host facts (default branch, visibility, the signed non-deploy policy)
// and the remote branch (absent, equal, or an ancestor of the commit). Blocking.
Result<RoutinePushFacts> check_routine_push(const RoutinePushRequest& request, const RemoteHostFacts& host);

// The gate with the fixed host facts, on a Git tool thread.
Result<RoutinePushFacts> capture_routine_push_preflight(RoutinePushRequest request);

// The captured record against the call's arguments: "git_push_policy_invalid" without a valid
// policy for this exact non-deploy ref; "git_push_preflight_invalid" for malformed facts, facts of
// another repository than the call names, a protected or default branch, a remote not known
// private, or a defaulted remote other than "origin".
Result<void> check_git_push_policy(const Json& args, const RoutinePushFacts& facts);

struct GitPushOutcome {
  RoutinePushFacts facts;
  bool dirty = false;
  GitCommandOutput output;
};

// Whether the worktree has any entry, then the push of the captured commit to the captured ref
// of the captured URL, without force. Blocking.
Result<GitPushOutcome> run_git_push(const RoutinePushFacts& facts);

Json git_push_json(const GitPushOutcome& outcome);

// run_git_push on a Git tool thread, and its result.
Result<Json> execute_git_push(RoutinePushFacts facts);

}  // namespace zorvik::git
