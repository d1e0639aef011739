/*
 * Decides whether one commit may go to one branch of one remote, then pushes just that commit. The
 * gate runs Git to collect local and remote facts into a record, the record is checked against the
 * call's arguments, and the push later runs from the record without asking Git for the branch,
 * commit or URL again. The first failed step ends the work with its error. The emergency stop is
 * read again after Git has run, so a halt set meanwhile still counts. Gate and push block, so
 * their entry points hand them to a Git tool thread.
 */
#include "core/git/push.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/service_config.h"
#include "core/git/repository.h"
#include "core/git/runner.h"
#include "core/git/status.h"
#include "core/git/tools.h"

namespace zorvik::git {

namespace fs = std::filesystem;

namespace {

// Branch names are lowered before they are compared with these two lists, so an entry with a
// capital letter would not match.
constexpr std::string_view kProtectedNames[] = {"main", "trunk", "master", "staging", "production"};
constexpr std::string_view kProtectedPrefixes[] = {"release/", "deploy/", "preview/", "environment/"};

Error step_up(std::string_view message) { return tool_error_new("step_up_required", message); }

// For commands whose exit code is an answer: the code is left in the result for the caller to
// read. Commands where a nonzero code is simply a failure go through run_hardened_git_succeeded
// instead.
Result<GitCommandOutput> run_judged(const std::vector<std::string>& args, const fs::path& root,
                                    std::string_view label) {
  auto run = ZORVIK_TRY(run_hardened_git(args, kGitReadTimeout, root));
  ZORVIK_TRY(git_run_outcome_error(run, label));
  return run;
}

// The current reference from the symbolic HEAD.
Result<std::string> current_reference(const fs::path& root) {
  // This also succeeds on a branch without commits, which is why the gate tests for a commit
  // separately.
  auto run = ZORVIK_TRY(run_judged({"symbolic-ref", "--quiet", "HEAD"}, root, "git symbolic-ref"));
  const auto reference = unicode::trim_white_space(run.stdout_text);
  if (run.exit_code == 0 && !reference.empty()) return std::string(reference);
  // With --quiet, Git exits with 1 when HEAD is not a symbolic reference, so 1 means detached and
  // other codes mean the query failed.
  if (run.exit_code == 1) return fail(tool_error_new("detached_head", "routine push refuses detached HEAD"));
  return fail(tool_error_new("branch_failed", "could not derive the current Git reference"));
}

// The remote's object id of `reference`, none when it has no such branch.
Result<std::optional<std::string>> remote_branch(const fs::path& root, const std::string& url,
                                                 const std::string& reference) {
  // Asks the canonical URL itself, the same one the push uses, not the remote's name. No match is
  // a success with empty output, which becomes none.
  auto listed = ZORVIK_TRY(run_hardened_git_succeeded({"ls-remote", "--heads", url, reference}, kGitReadTimeout, root,
                                                      "remote_ref_unverified", "git ls-remote"));
  const Error ambiguous =
      tool_error_new("remote_ref_unverified", "remote branch returned an ambiguous or malformed object id");
  std::optional<std::string> found;
  for (const auto line : unicode::lines_of(listed.stdout_text)) {
    const auto tab = line.find('\t');
    // ls-remote matches its pattern against the tail of a name, so "refs/heads/x" can also list
    // "refs/heads/a/refs/heads/x". Only the line with the exact reference counts.
    if (tab == std::string_view::npos || line.substr(tab + 1) != reference) continue;
    const auto id = line.substr(0, tab);
    // A second exact match or a malformed id is refused, so the ancestry test works on one full
    // id.
    if (found || !is_object_id(id)) return fail(ambiguous);
    found = std::string(id);
  }
  return found;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

// An absolute path without its trailing '/', as its components.
std::optional<std::vector<std::string>> absolute_components(std::string_view text) {
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  // A relative path has no fixed meaning without a working directory, so it gives none.
  if (!text.starts_with('/')) return std::nullopt;
  std::vector<std::string> components;
  // Compares by spelling, without touching the disk: "/srv/app/" and "/srv/app" both give "/",
  // "srv", "app", while "/srv/x/../app" keeps its "..", and a symbolic link is not resolved.
  for (const auto& part : fs::path(text)) components.push_back(part.string());
  return components;
}

}  // namespace

Result<RoutinePushRequest> routine_push_request_from_args(const Json& args) {
  const auto repo = args.is_object() ? args.find("repoPath") : args.end();
  // The object test comes first, so the iterator is read only when it came from an object and
  // points at a member.
  if (!args.is_object() || repo == args.end() || !repo->is_string())
    return fail(tool_error_invalid_args("repoPath is required"));
  RoutinePushRequest request{.repo_path = repo->get<std::string>()};
  if (const auto remote = args.find("remote"); remote != args.end() && remote->is_string())
    request.remote = remote->get<std::string>();
  return request;
}

bool is_protected_branch(std::string_view name) {
  // "Main" and "Release/1.2" are protected; "main-fix" is not, since whole names must be equal,
  // nor is "released", since the prefixes end in '/'.
  const std::string lower = unicode::ascii_lower(name);
  return std::any_of(std::begin(kProtectedNames), std::end(kProtectedNames), [&](auto n) { return lower == n; }) ||
         std::any_of(std::begin(kProtectedPrefixes), std::end(kProtectedPrefixes),
                     [&](auto p) { return lower.starts_with(p); });
}

// Local checks come first, then the host facts, and the remote is contacted last, so a push
// refused earlier causes no network traffic. The facts that come from the host are copied into the
// record only after they have passed.
Result<RoutinePushFacts> check_routine_push(const RoutinePushRequest& request, const RemoteHostFacts& host) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  auto repository = ZORVIK_TRY(open_git_repository(request.repo_path));
  const fs::path& root = repository.root;
  RoutinePushFacts facts;
  facts.repo_path = root.string();
  facts.git_dir = repository.git_dir.string();
  facts.git_common_dir = repository.common_dir.string();

  auto reference = ZORVIK_TRY(current_reference(root));
  if (!reference.starts_with("refs/heads/"))
    return fail(tool_error_new("protected_ref", "routine push accepts only an attached refs/heads/* branch"));
  facts.reference = std::move(reference);
  // Drops the 11 characters of "refs/heads/", so "refs/heads/feature/x" gives "feature/x". It
  // reads facts.reference because the local string has been moved from.
  facts.branch = facts.reference.substr(11);
  auto commit = ZORVIK_TRY(git_head_commit(root));
  if (!commit) return fail(tool_error_new("unborn_head", "routine push requires a committed HEAD"));
  facts.commit = std::move(*commit);
  if (is_protected_branch(facts.branch))
    return fail(tool_error_with_message("protected_branch", "routine push refuses protected or release branch " +
                                                                facts.branch +
                                                                "; this action requires an exact-action path"));

  // A missing remote becomes "origin", but a blank one trims to an empty name and is refused
  // below. The copy is made in this same expression because value_or returns a temporary that the
  // trimmed view points into.
  facts.remote = std::string(unicode::trim_white_space(request.remote.value_or("origin")));
  ZORVIK_TRY(check_remote_name(facts.remote));
  // --all lists each push URL on its own line. Git pushes to all the URLs of a remote, so more
  // than one would make the destination ambiguous.
  auto urls = ZORVIK_TRY(run_hardened_git_succeeded({"remote", "get-url", "--push", "--all", facts.remote},
                                                    kGitReadTimeout, root, "remote_not_found", "git remote get-url"));
  // These views point into urls.stdout_text, which must outlive them.
  std::vector<std::string_view> kept;
  for (const auto line : unicode::lines_of(urls.stdout_text)) {
    if (const auto trimmed = unicode::trim_white_space(line); !trimmed.empty()) kept.push_back(trimmed);
  }
  if (kept.empty()) return fail(tool_error_new("remote_not_found", "the selected remote has no push URL"));
  if (kept.size() > 1)
    return fail(tool_error_new("multiple_push_urls", "routine push requires exactly one configured push URL"));
  // From here on the canonical form replaces the configured spelling in the record, the remote
  // query and the push.
  auto canonical = canonical_push_url(kept.front());
  if (!canonical) return fail(step_up("routine push accepts only one canonical credential-free HTTPS GitHub URL"));
  facts.remote_url = std::move(*canonical);

  if (foundation::is_input_halted()) return fail(git_halted_error());
  // Catches a default branch whose name is not in the fixed list, such as "develop". An unknown
  // default branch does not refuse by itself.
  if (host.default_branch && equal_ignoring_ascii_case(*host.default_branch, facts.branch))
    return fail(tool_error_with_message("protected_branch",
                                        "routine push refuses provider default branch " + *host.default_branch));
  // Only a remote known to be private goes on; unknown is refused just as public is.
  switch (host.visibility) {
    case RemoteVisibility::private_remote:
      break;
    case RemoteVisibility::public_remote:
      return fail(step_up("the remote is public; routine push is limited to known-private remotes"));
    case RemoteVisibility::unknown:
      return fail(step_up(
          "the remote visibility could not be proven private; routine push is limited to known-private remotes"));
  }
  // is_object_id also accepts 40 digits, so the size test narrows it to a 64-digit digest.
  if (!host.policy_sha256 || host.policy_sha256->size() != 64 || !is_object_id(*host.policy_sha256))
    return fail(
        step_up("deployment impact is unknown; routine push requires a signed per-repository non-deploy policy"));
  // An empty optional never equals a string, so a missing policy_ref is refused here and the
  // dereference at the end has a value. A policy for another branch does not carry over.
  if (!host.non_deploy_proven || host.policy_ref != facts.reference)
    return fail(step_up("the signed deployment policy does not prove this exact ref is non-deploy"));

  auto remote_id = ZORVIK_TRY(remote_branch(root, facts.remote_url, facts.reference));
  // No remote id means the push creates the branch, and an equal id means there is nothing to
  // advance; neither needs an ancestry test.
  if (remote_id && *remote_id != facts.commit) {
    auto ancestry =
        ZORVIK_TRY(run_judged({"merge-base", "--is-ancestor", *remote_id, facts.commit}, root, "git merge-base"));
    // merge-base --is-ancestor exits with 0 for yes and 1 for no. Other codes are errors, for
    // instance when the remote's commit has not been fetched, and leave the question open.
    if (ancestry.exit_code == 1)
      return fail(tool_error_new("non_fast_forward", "routine push refuses a non-fast-forward branch update"));
    if (ancestry.exit_code != 0)
      return fail(
          step_up("remote branch ancestry could not be proven locally; fetch and retry or use exact-action review"));
  }

  facts.default_branch = host.default_branch;
  facts.visibility = host.visibility;
  facts.policy_sha256 = *host.policy_sha256;
  facts.policy_ref = *host.policy_ref;
  facts.non_deploy_proven = host.non_deploy_proven;
  return facts;
}

Result<RoutinePushFacts> capture_routine_push_preflight(RoutinePushRequest request) {
  // The lambda owns the request, so nothing in the caller's frame is used from the tool thread.
  return foundation::run_tool_operation<RoutinePushFacts>(kGitToolThread, [request = std::move(request)] {
    return check_routine_push(request, fixed_remote_host_facts());
  });
}

Result<void> check_git_push_policy(const Json& args, const RoutinePushFacts& facts) {
  // Needs the full record: one that was written without its policy fields fails at this first
  // test.
  if (!facts.non_deploy_proven || facts.policy_ref != facts.reference || facts.policy_sha256.size() != 64 ||
      !is_object_id(facts.policy_sha256))
    return fail(tool_error_new("git_push_policy_invalid",
                               "routine Git push requires a valid host-signed policy for this exact non-deploy ref"));
  const std::string host_prefix = "https://" + foundation::git_code_host() + "/";
  const auto repo_arg = args.is_object() ? args.find("repoPath") : args.end();
  const auto record_path = absolute_components(facts.repo_path);
  // The order matters: record_path is tested first, so two paths that are both none cannot pass as
  // equal, and repo_arg is tested against end and for a string before its text is read. The gate's
  // rules are applied again to the record, since the facts arrive here as plain data.
  const bool sound = record_path && absolute_components(facts.git_dir) && absolute_components(facts.git_common_dir) &&
                     facts.reference == "refs/heads/" + facts.branch && is_object_id(facts.commit) &&
                     facts.remote_url.starts_with(host_prefix) && facts.remote_url.ends_with(".git") &&
                     facts.remote_url.find_first_of("@?#") == std::string::npos &&
                     !unicode::trim_white_space(facts.remote).empty() && !is_protected_branch(facts.branch) &&
                     (!facts.default_branch || !equal_ignoring_ascii_case(*facts.default_branch, facts.branch)) &&
                     facts.visibility == RemoteVisibility::private_remote && repo_arg != args.end() &&
                     repo_arg->is_string() &&
                     absolute_components(repo_arg->get_ref<const std::string&>()) == record_path;
  if (!sound)
    return fail(tool_error_new("git_push_preflight_invalid",
                               "captured Git push facts are malformed, describe a different repository than the call, "
                               "or have default/deployment impact"));
  // The test above has proved that args is an object. A remote that is not text counts as missing,
  // just as in routine_push_request_from_args, so both places must treat it alike.
  const auto remote_arg = args.find("remote");
  if ((remote_arg == args.end() || !remote_arg->is_string()) && facts.remote != "origin")
    return fail(
        tool_error_new("git_push_preflight_invalid", "host-defaulted routine Git push must capture the origin remote"));
  return {};
}

Result<GitPushOutcome> run_git_push(const RoutinePushFacts& facts) {
  const fs::path root(facts.repo_path);
  // Untracked files count as entries. Changes inside a submodule's worktree do not, but a
  // submodule at another commit does.
  auto status = ZORVIK_TRY(run_hardened_git_succeeded(
      {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"}, kGitReadTimeout, root,
      "status_failed", "git status"));
  // Dirty is only reported. It does not stop the push, which sends a commit and no uncommitted
  // work.
  GitPushOutcome outcome{.facts = facts, .dirty = !status.stdout_text.empty()};
  // Last look at the emergency stop before the remote is changed.
  if (foundation::is_input_halted()) return fail(git_halted_error());
  // The URL, not the remote's name, so the remote's configuration cannot redirect the push; the
  // captured commit, not HEAD, so later commits stay local; no force, so a remote branch that
  // moved meanwhile refuses the push.
  auto pushed =
      ZORVIK_TRY(run_hardened_git_succeeded({"push", "--porcelain", "--no-follow-tags", "--no-recurse-submodules",
                                             facts.remote_url, facts.commit + ":" + facts.reference},
                                            kGitRemoteTimeout, root, "push_failed", "git push"));
  outcome.output = std::move(pushed);
  return outcome;
}

Json git_push_json(const GitPushOutcome& outcome) {
  const RoutinePushFacts& f = outcome.facts;
  Json json = Json::object();
  write_git_action_class(json, true);
  json["repoPath"] = f.repo_path;
  json["branch"] = f.branch;
  json["remote"] = f.remote;
  json["remoteUrl"] = f.remote_url;
  json["reference"] = f.reference;
  json["commit"] = f.commit;
  // An absent default branch is left out here, whereas routine_push_facts_json writes null.
  if (f.default_branch) json["defaultBranch"] = *f.default_branch;
  json["dirty"] = outcome.dirty;
  write_remote_visibility(json, f.visibility);
  write_git_command_output(json, outcome.output);
  return json;
}

Result<Json> execute_git_push(RoutinePushFacts facts) {
  // The lambda takes over the facts, and the JSON is built only after the push has succeeded; an
  // error returns unchanged.
  auto outcome = ZORVIK_TRY(foundation::run_tool_operation<GitPushOutcome>(
      kGitToolThread, [facts = std::move(facts)] { return run_git_push(facts); }));
  return git_push_json(outcome);
}

}  // namespace zorvik::git
