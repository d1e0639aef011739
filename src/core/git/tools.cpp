/*
 * Connects the tool table to the Git bodies. For the everyday tools a `read` function turns JSON
 * arguments into a typed record inside a std::any; the matching `run` checks the pin, takes the
 * record back by the same type and calls an execute function, which does the work on a Git tool
 * thread and converts the result to JSON. Push and rewrite have no `read`: they run from facts
 * that admission or capture produced earlier, and refuse when those are absent.
 */
#include "core/git/tools.h"

#include <any>
#include <array>
#include <utility>

#include "core/git/diff.h"
#include "core/git/init.h"
#include "core/git/push.h"
#include "core/git/push_binding.h"
#include "core/git/rewrite.h"
#include "core/git/status.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::git {

// The path is moved into the closure, so the work on the tool thread owns its string and refers to
// nothing in this frame. A failure returns before the JSON is built; the other three bodies follow
// the same pattern.
Result<Json> execute_git_status(std::string repo_path) {
  auto status = ZORVIK_TRY(foundation::run_tool_operation<GitStatusResult>(
      kGitToolThread, [repo_path = std::move(repo_path)] { return git_status_porcelain(repo_path); }));
  return git_status_json(status);
}

Result<Json> execute_git_diff(std::string repo_path, bool staged, std::vector<std::string> paths) {
  auto diff = ZORVIK_TRY(foundation::run_tool_operation<GitDiffResult>(
      kGitToolThread, [repo_path = std::move(repo_path), staged, paths = std::move(paths)] {
        return git_diff(repo_path, staged, paths);
      }));
  return git_diff_json(diff);
}

Result<Json> execute_git_commit(GitCommitRequest request) {
  auto commit = ZORVIK_TRY(foundation::run_tool_operation<GitCommitResult>(
      kGitToolThread, [request = std::move(request)] { return git_commit(request); }));
  return git_commit_json(commit);
}

Result<Json> execute_git_init(std::string repo_path, std::optional<std::string> initial_branch) {
  auto init = ZORVIK_TRY(foundation::run_tool_operation<GitInitResult>(
      kGitToolThread, [repo_path = std::move(repo_path), initial_branch = std::move(initial_branch)] {
        return git_init(repo_path, initial_branch);
      }));
  return git_init_json(init);
}

namespace {

using toolkit::ToolCall;

// Expects the call to carry a pin, which is dereferenced here.
Result<void> pinned(const ToolCall& call) { return toolkit::verify_read_only_host_pin(*call.pin); }

// The type stored in the std::any must be the one run_status names in arguments_of; change both
// together. The same holds for the other read and run pairs.
Result<std::any> read_repo(const Json& args) {
  auto repo = ZORVIK_TRY(toolkit::read_text_argument(args, "repoPath"));
  return GitRepoArgs{std::move(repo)};
}

// Of these arguments only repoPath can fail the read; the flag and the path list are taken without
// ZORVIK_TRY.
Result<std::any> read_diff(const Json& args) {
  auto repo = ZORVIK_TRY(toolkit::read_text_argument(args, "repoPath"));
  return GitDiffArgs{std::move(repo), toolkit::read_flag_argument(args, "staged"),
                     toolkit::read_text_items(args, "paths")};
}

Result<std::any> read_init(const Json& args) {
  auto repo = ZORVIK_TRY(toolkit::read_text_argument(args, "repoPath"));
  // An absent branch stays empty here; the default name is not filled in at this stage.
  return GitInitArgs{std::move(repo), toolkit::read_optional_text_argument(args, "initialBranch")};
}

Result<std::any> read_commit(const Json& args) {
  auto repo = ZORVIK_TRY(toolkit::read_text_argument(args, "repoPath"));
  auto message = ZORVIK_TRY(toolkit::read_text_argument(args, "message"));
  return GitCommitRequest{.repo_path = std::move(repo),
                          .message = std::move(message),
                          .paths = toolkit::read_text_items(args, "paths"),
                          .all = toolkit::read_flag_argument(args, "all")};
}

Result<Json> run_status(const ToolCall& call) {
  // The pin comes before the arguments, so a mismatch ends the call before any Git work is
  // scheduled.
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<GitRepoArgs>(call));
  return execute_git_status(args->repo_path);
}

Result<Json> run_diff(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<GitDiffArgs>(call));
  return execute_git_diff(args->repo_path, args->staged, args->paths);
}

Result<Json> run_init(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<GitInitArgs>(call));
  return execute_git_init(args->repo_path, args->initial_branch);
}

Result<Json> run_commit(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<GitCommitRequest>(call));
  // Copies the request, since the tool thread needs one of its own and the call keeps its record.
  return execute_git_commit(*args);
}

// A routine push runs only from the facts captured and bound at admission.
Result<Json> run_push(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  // The arguments are not read again here: what is pushed is decided by the bound facts alone.
  const auto* facts = call.facts_as<RoutinePushFacts>();
  if (!facts) return fail(toolkit::missing_before_run(call.tool_name, "its routine push facts"));
  return execute_git_push(*facts);
}

Result<toolkit::AdmissionBinding> admit_push(const toolkit::PreflightCall& call) {
  // All three pointers are dereferenced below, so one missing refuses the admission before
  // anything is bound.
  if (!call.args || !call.authority || !call.privacy_key)
    return fail(toolkit::missing_before_run(call.tool_name, "its call's arguments, principal and digest key"));
  auto bound = ZORVIK_TRY(bind_routine_push(*call.pin, *call.privacy_key, call.authority->tenant_id, *call.args));
  return toolkit::AdmissionBinding{std::move(bound.host_facts_sha256), std::move(bound.run_facts), nullptr};
}

// A destructive action runs only from the facts the owner reviewed.
Result<Json> run_rewrite(const ToolCall& call) {
  // Both refusals in this function are marked as coming before any work began. Errors of
  // execute_git_rewrite are passed on without that mark, because by then the action may have
  // started.
  ZORVIK_TRY(toolkit::before_anything_started(pinned(call)));
  const auto* reviewed = call.facts_as<GitPreflightFacts>();
  if (!reviewed)
    return fail(toolkit::nothing_started(toolkit::missing_before_run(call.tool_name, "its destructive Git preflight")));
  return execute_git_rewrite(*reviewed);
}

Result<toolkit::CapturedFacts> capture_rewrite(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  // Absent arguments become JSON null, which leaves the judgement to the request parser.
  auto request = ZORVIK_TRY(destructive_git_request_from_args(call.args ? *call.args : Json(nullptr)));
  auto facts = ZORVIK_TRY(capture_destructive_git_preflight(std::move(request)));
  // The order matters: a braced list is evaluated left to right, so the JSON is written from
  // `facts` before they are moved away. Swapping the two would serialize a moved-from object.
  return toolkit::CapturedFacts{destructive_git_facts_json(facts), std::move(facts)};
}

// Designated initializers must keep the order in which ToolSpec declares its members. The array
// has static storage, so the span from tool_specs stays valid for the whole run of the program.
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "git.status", .read = read_repo, .run = run_status},
    {.name = "git.diff", .read = read_diff, .run = run_diff},
    {.name = "git.init", .read = read_init, .run = run_init},
    {.name = "git.commit", .read = read_commit, .run = run_commit},
    {.name = "git.push", .run = run_push, .admit = admit_push},
    {.name = "git.rewrite", .run = run_rewrite, .capture_material = capture_rewrite},
});

}  // namespace

std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::git
