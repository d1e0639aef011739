// The facts the owner approves before a material Git action (a destructive action or a routine
// push): the two records and the host facts a push is judged by, and the two rules both captures
// apply, the remote-name rule and the canonical push URL. The captures themselves are in
// rewrite.h and push.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/git/results.h"

namespace zorvik::git {

// The facts of one git.rewrite call, captured before approval; the action runs only from them.
struct GitPreflightFacts {
  std::string repo_path;
  std::string git_dir;
  std::string git_common_dir;
  std::optional<std::string> branch;  // none when HEAD is detached
  std::optional<std::string> commit;  // none before the first commit
  DestructiveGitOperation operation = DestructiveGitOperation::reset_hard;
  std::optional<std::string> target;
  std::optional<std::string> target_commit;
  std::optional<std::string> remote;
  std::optional<std::string> remote_url;
  std::optional<std::string> reference;
  std::optional<std::string> remote_commit;
  std::vector<std::string> paths;
  bool operator==(const GitPreflightFacts&) const = default;
};

// What the hosting provider and the host's signed policy say about a remote repository.
struct RemoteHostFacts {
  std::optional<std::string> default_branch;
  std::optional<std::string> policy_sha256;
  std::optional<std::string> policy_ref;
  bool non_deploy_proven = false;
  RemoteVisibility visibility = RemoteVisibility::unknown;
};

// The only host facts this system has: nothing proven, visibility unknown. Every routine push
// that passes the local checks therefore stops at the visibility step.
RemoteHostFacts fixed_remote_host_facts();

// The facts of one routine push.
struct RoutinePushFacts {
  std::string repo_path;
  std::string git_dir;
  std::string git_common_dir;
  std::string branch;
  std::string reference;  // "refs/heads/" + branch
  std::string commit;
  std::string remote;
  std::string remote_url;  // canonical
  std::optional<std::string> default_branch;
  RemoteVisibility visibility = RemoteVisibility::unknown;
  std::string policy_sha256;
  std::string policy_ref;
  bool non_deploy_proven = false;
  bool operator==(const RoutinePushFacts&) const = default;
};

// The destructive action's facts as the owner reviews them and the approval records them: each
// field under its camel-case name, the operation by its name, absent texts as null.
Json destructive_git_facts_json(const GitPreflightFacts& facts);

// The record as a JSON object under its fields' camel-case names; with `with_policy` false the
// three policy fields are left out (the form the push's executor receives).
Json routine_push_facts_json(const RoutinePushFacts& facts, bool with_policy);
// The record back from that object; the policy fields read as absent when left out.
// "git_push_preflight_invalid" when a member is missing or of the wrong kind.
Result<RoutinePushFacts> read_routine_push_facts(const Json& json);

std::string_view remote_visibility_word(RemoteVisibility visibility);

// "invalid_args" unless the name is 1 to 255 bytes of ASCII letters, digits, '.', '_', '-' and
// '/', does not begin with '-' and holds none of "..", "//" and "@{".
Result<void> check_remote_name(std::string_view remote);

// "https://<code host>/<owner>/<repo>.git" for a URL of the configured code host with exactly
// those two path segments (the scheme all lower or all upper case, the host in any case, ".git"
// optional); none for anything else: user information, a port, a query or fragment, an escape,
// a backslash, an empty, "." or ".." segment, a trailing "/".
std::optional<std::string> canonical_push_url(std::string_view url);

// Exactly 40 or 64 characters of 0-9, a-f, A-F.
bool is_object_id(std::string_view text);

}  // namespace zorvik::git
