/*
 * Carries a destructive Git action from a request, through a record of facts, to one command and
 * its JSON result. Capture only reads: it opens the repository, notes branch and HEAD, and fills
 * in what the operation needs. destructive_git_command builds the arguments from that record
 * alone, using object ids where a commit is meant. run_destructive_git needs a captured record; it
 * opens the repository again and compares identity, branch and HEAD before the command runs.
 * Capture and action are separate calls, each handed to a tool thread, so the record is what links
 * them.
 */
#include "core/git/rewrite.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/git/repository.h"
#include "core/git/runner.h"
#include "core/git/status.h"
#include "core/git/tools.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::git {

namespace {

// A value that is not text reads as absent: for repoPath that leads to an error, for target and
// remote to the operation's default or refusal.
std::optional<std::string> text_of(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> capture_force_push(const std::filesystem::path& root, const DestructiveGitRequest& request,
                                GitPreflightFacts& facts) {
  if (!facts.branch) return fail(tool_error_new("detached_head", "force-with-lease requires a branch"));
  facts.reference = "refs/heads/" + *facts.branch;
  // A missing remote means origin; the trimmed name is checked before it becomes a Git argument.
  const std::string remote(unicode::trim_white_space(request.remote.value_or("origin")));
  ZORVIK_TRY(check_remote_name(remote));
  facts.remote = remote;

  // With --all Git lists each push URL. A push to a remote with two URLs would go to both, and the
  // record holds just one.
  auto urls = ZORVIK_TRY(run_hardened_git_succeeded({"remote", "get-url", "--push", "--all", remote}, kGitReadTimeout,
                                                    root, "remote_not_found", "git remote get-url"));
  std::vector<std::string_view> kept;
  for (const auto line : unicode::lines_of(urls.stdout_text)) {
    if (const auto trimmed = unicode::trim_white_space(line); !trimmed.empty()) kept.push_back(trimmed);
  }
  if (kept.size() != 1)
    return fail(tool_error_new("remote_unbound", "material force push requires exactly one captured push URL"));
  auto canonical = canonical_push_url(kept.front());
  if (!canonical)
    return fail(
        tool_error_new("remote_unbound", "material force push requires a canonical credential-free captured URL"));
  // From here the URL is used and not the remote's name, so a later change of the remote's URL
  // does not alter where the recorded push goes.
  facts.remote_url = std::move(*canonical);

  auto listed = ZORVIK_TRY(run_hardened_git_succeeded({"ls-remote", "--heads", *facts.remote_url, *facts.reference},
                                                      kGitReadTimeout, root, "remote_ref_unverified", "git ls-remote"));
  for (const auto line : unicode::lines_of(listed.stdout_text)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // A line holds the object id, a tab and the reference. When Git lists nothing, remote_commit
    // stays absent, which stands for a branch the remote does not have.
    if (line.substr(tab + 1) == *facts.reference) facts.remote_commit = std::string(line.substr(0, tab));
    break;  // only the first line with a tab is looked at
  }
  return {};
}

Result<void> capture_untracked(const std::filesystem::path& root, GitPreflightFacts& facts) {
  // The list the owner approves is parsed from the whole output, never from its bounded rendering.
  auto status = ZORVIK_TRY(read_whole_status(root));
  for (auto& entry : status.entries) {
    // Git marks an untracked path with ? in both columns; tracked changes are left out. An empty
    // result is valid and later means that nothing runs.
    if (entry.index_status == "?" && entry.worktree_status == "?") facts.paths.push_back(std::move(entry.path));
  }
  return {};
}

Error preflight_invalid(std::string_view message) { return tool_error_new("preflight_invalid", std::string(message)); }

}  // namespace

Result<DestructiveGitRequest> destructive_git_request_from_args(const Json& args) {
  if (!args.is_object()) return fail(tool_error_invalid_args("git.rewrite arguments must be an object"));
  DestructiveGitRequest request;
  auto repo = text_of(args, "repoPath");
  if (!repo) return fail(tool_error_invalid_args("repoPath is required"));
  request.repo_path = std::move(*repo);
  const auto operation = args.find("operation");
  if (operation == args.end()) return fail(tool_error_invalid_args("operation is required"));
  request.operation = ZORVIK_TRY(read_destructive_git_operation(*operation));
  request.target = text_of(args, "target");
  request.remote = text_of(args, "remote");
  return request;
}

Result<std::string> resolve_git_target_commit(const std::filesystem::path& root, std::string_view revision) {
  // The suffix peels an annotated tag to the commit it points at and fails on a tree or blob; v1
  // is asked for as v1^{commit}.
  auto run = ZORVIK_TRY(run_hardened_git_succeeded({"rev-parse", "--verify", std::string(revision) + "^{commit}"},
                                                   kGitReadTimeout, root, "target_unverified", "git rev-parse"));
  const auto id = unicode::trim_white_space(run.stdout_text);
  if (!is_object_id(id))
    return fail(tool_error_new("target_unverified", "Git target did not resolve to one canonical object id"));
  return std::string(id);
}

Result<GitPreflightFacts> capture_destructive_git_facts(const DestructiveGitRequest& request) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  auto repository = ZORVIK_TRY(open_git_repository(request.repo_path));
  const auto& root = repository.root;
  GitPreflightFacts facts;
  facts.repo_path = root.string();
  facts.git_dir = repository.git_dir.string();
  facts.git_common_dir = repository.common_dir.string();
  facts.operation = request.operation;
  auto branch = ZORVIK_TRY(git_current_branch(root));
  facts.branch = std::move(branch);
  facts.commit = ZORVIK_TRY(git_head_commit(root));

  switch (request.operation) {
    case DestructiveGitOperation::reset_hard: {
      // HEAD is the default, but the record also keeps the object id it resolves to now, and the
      // reset uses that id.
      facts.target = request.target.value_or("HEAD");
      auto resolved = ZORVIK_TRY(resolve_git_target_commit(root, *facts.target));
      facts.target_commit = std::move(resolved);
      break;
    }
    case DestructiveGitOperation::clean_untracked:
      ZORVIK_TRY(capture_untracked(root, facts));
      break;
    case DestructiveGitOperation::delete_branch: {
      if (!request.target) return fail(tool_error_invalid_args("delete_branch requires target"));
      if (unicode::trim_white_space(*request.target).empty() || request.target->starts_with('-'))
        return fail(tool_error_invalid_args("invalid branch target"));
      facts.target = *request.target;
      facts.reference = "refs/heads/" + *request.target;
      // The full reference is resolved, not the bare name, so a tag with the same name cannot
      // supply the commit.
      facts.target_commit = ZORVIK_TRY(resolve_git_target_commit(root, *facts.reference));
      break;
    }
    case DestructiveGitOperation::force_push_with_lease:
      ZORVIK_TRY(capture_force_push(root, request, facts));
      break;
  }
  return facts;
}

Result<std::vector<std::string>> destructive_git_command(const GitPreflightFacts& facts) {
  switch (facts.operation) {
    case DestructiveGitOperation::reset_hard:
      if (!facts.target_commit) return fail(preflight_invalid("missing reset target object id"));
      return std::vector<std::string>{"reset", "--hard", *facts.target_commit};
    case DestructiveGitOperation::clean_untracked: {
      // Without paths, `git clean -fd --` would cover the whole folder, so an empty list must stop
      // here.
      if (facts.paths.empty()) return std::vector<std::string>{};
      std::vector<std::string> args{"clean", "-fd", "--"};
      // Paths follow `--`, so one that starts with a dash is not read as an option;
      // GIT_LITERAL_PATHSPECS in the runner's environment keeps a * in a name from matching other
      // files.
      args.insert(args.end(), facts.paths.begin(), facts.paths.end());
      return args;
    }
    case DestructiveGitOperation::delete_branch:
      if (!facts.reference) return fail(preflight_invalid("missing branch reference"));
      if (!facts.target_commit) return fail(preflight_invalid("missing branch target object id"));
      // update-ref deletes the reference only if it still holds this object id, so a branch that
      // has moved since the capture is kept.
      return std::vector<std::string>{"update-ref", "-d", *facts.reference, *facts.target_commit};
    // For branch main at commit 111 with the remote at 222, the arguments become
    // --force-with-lease=refs/heads/main:222 and 111:refs/heads/main, so the recorded commit is
    // pushed even if the local branch moves.
    case DestructiveGitOperation::force_push_with_lease:
      if (!facts.reference) return fail(preflight_invalid("missing force-push ref"));
      if (!facts.remote_url) return fail(preflight_invalid("missing captured push URL"));
      if (!facts.commit) return fail(preflight_invalid("missing force-push commit"));
      // An absent remote commit leaves the expected value empty: the push then succeeds only while
      // the remote has no such branch.
      return std::vector<std::string>{"push", "--porcelain",
                                      "--force-with-lease=" + *facts.reference + ":" + facts.remote_commit.value_or(""),
                                      *facts.remote_url, *facts.commit + ":" + *facts.reference};
  }
  return fail(preflight_invalid("unknown destructive operation"));
}

// Every refusal before the Git command runs leaves the repository as it was.
Result<DestructiveGitOutcome> run_destructive_git(const GitPreflightFacts& facts) {
  if (foundation::is_input_halted()) return fail(toolkit::nothing_started(git_halted_error()));
  auto repository = ZORVIK_TRY(toolkit::before_anything_started(open_git_repository(facts.repo_path)));
  const auto& root = repository.root;
  const Error stale = toolkit::nothing_started(
      tool_error_new("preflight_stale", "repository identity, branch, or commit changed after material preflight"));
  // The stored paths are canonical, so if the folder has been replaced by a link to another
  // repository, the newly resolved root differs and the record is stale.
  if (root.string() != facts.repo_path || repository.git_dir.string() != facts.git_dir ||
      repository.common_dir.string() != facts.git_common_dir)
    return fail(stale);
  auto branch = ZORVIK_TRY(toolkit::before_anything_started(git_current_branch(root)));
  if (branch != facts.branch) return fail(stale);
  auto commit = ZORVIK_TRY(toolkit::before_anything_started(git_head_commit(root)));
  if (commit != facts.commit) return fail(stale);

  auto args = ZORVIK_TRY(toolkit::before_anything_started(destructive_git_command(facts)));
  DestructiveGitOutcome outcome{.facts = facts, .output = GitCommandOutput{.exit_code = 0}};
  // An empty command is the clean with no paths; it reports success with exit code 0 although no
  // clean was run.
  if (args.empty()) return outcome;
  // Not wrapped like the errors above, because a failure here may come after Git has already
  // changed something.
  auto run = ZORVIK_TRY(
      run_hardened_git_succeeded(args, kGitRemoteTimeout, root, "destructive_git_failed", "destructive Git action"));
  outcome.output = std::move(run);
  return outcome;
}

Json destructive_git_json(const DestructiveGitOutcome& outcome) {
  Json json = Json::object();
  write_git_action_class(json, true);
  json["repoPath"] = outcome.facts.repo_path;
  json["branch"] = outcome.facts.branch ? Json(*outcome.facts.branch) : Json(nullptr);
  json["commit"] = outcome.facts.commit ? Json(*outcome.facts.commit) : Json(nullptr);
  write_destructive_git_operation(json, outcome.facts.operation);
  write_git_command_output(json, outcome.output);
  return json;
}

Result<GitPreflightFacts> capture_destructive_git_preflight(DestructiveGitRequest request) {
  // The request moves into the closure, so the work on the tool thread holds no reference to the
  // caller's data.
  return foundation::run_tool_operation<GitPreflightFacts>(
      kGitToolThread, [request = std::move(request)] { return capture_destructive_git_facts(request); });
}

Result<Json> execute_git_rewrite(GitPreflightFacts facts) {
  auto outcome = ZORVIK_TRY(foundation::run_tool_operation<DestructiveGitOutcome>(
      kGitToolThread, [facts = std::move(facts)] { return run_destructive_git(facts); }));
  return destructive_git_json(outcome);
}

}  // namespace zorvik::git
