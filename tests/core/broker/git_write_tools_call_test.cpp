// git.diff, git.commit and git.init through the broker's typed call entry on real repositories:
// the results as the caller sees them, the ledger's receipts, the refusals of bad input, and an
// emergency stop that starts no Git at all.
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/broker/toolcall_fixture.h"
#include "core/foundation/input_halt.h"
#include "core/git/git_fixture.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

// Drives the writing Git tools and git.diff through the broker's planned-call entry, then checks
// with plain git, the file system and the ledger what really happened. call makes one call in a
// fresh turn; result_of reduces a completed one to its stable members, and error_of turns a
// refusal into one line of text. Plain git run by the fixture bypasses the broker, so it prepares
// or inspects a repository without leaving ledger records. Tests that read the last records do so
// right after the call concerned.
class GitToolsCall : public ToolCallHome {
 protected:
  git::GitRepos repos;
  // Raised before use, so no two calls of a test share a turn id even though the rest of the
  // context is the same.
  int turns = 0;

  void TearDown() override {
    // The stop is held outside the fixture, so one engaged by a test would still refuse the calls
    // of the next. It is released before the base class takes its own state down, with a callback
    // that accepts whatever it is handed.
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
    ToolCallHome::TearDown();
  }

  // Each call in a turn of its own, as separate turns of the loop would make them.
  Result<CallOutcome> call(const std::string& tool, const Json& args) {
    CallContext turn = call_context();
    turn.turn_id = "turn-git-" + std::to_string(++turns);
    return run_planned_call(test::program_broker(), turn, context.expected_sequence, tool, args);
  }
  // The completed call's result; its "output" member keeps only exitCode, stdout and truncated.
  Json result_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    EXPECT_TRUE(outcome) << tool << ": " << outcome.error().code << ": " << outcome.error().message;
    if (!outcome) return Json();
    // A held call is a success of the Result too. get_if turns it into a failure that names the
    // tool, where std::get would throw.
    const auto* done = std::get_if<CallResult>(&*outcome);
    EXPECT_NE(done, nullptr) << tool << " was held";
    if (done == nullptr) return Json();
    Json result = done->output;
    // Taken as a copy because the next statement overwrites the member it is read from. What is
    // left out there includes the duration, which no expectation could fix.
    const Json output = result["output"];
    result["output"] = {
        {"exitCode", output["exitCode"]}, {"stdout", output["stdout"]}, {"truncated", output["truncated"]}};
    return result;
  }
  std::string error_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    // A held call also reads as "ok" here, so a test that expects a refusal fails in either case
    // with readable text.
    return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
  }
  // The first 40 characters are the hash itself; cutting there drops the newline after it.
  std::string head_of(const fs::path& repo) const { return repos.git(repo, {"rev-parse", "HEAD"}).substr(0, 40); }
};

TEST_F(GitToolsCall, InitThenCommitThenDiffOnANewRepository) {
  // The folder has to exist first: git.init refuses a missing directory, as the test of bad input
  // shows.
  const fs::path folder = repos.temp.path() / "project";
  fs::create_directories(folder);
  const std::string root = fs::canonical(folder).string();

  // Asking for trunk instead of main shows that the branch in the result comes from the argument.
  EXPECT_EQ(result_of("git.init", Json{{"repoPath", folder.string()}, {"initialBranch", "trunk"}}),
            (Json{{"actionClass", "write"},
                  {"repoPath", root},
                  {"branch", "trunk"},
                  {"gitDir", root + "/.git"},
                  {"output", {{"exitCode", 0}, {"stdout", ""}, {"truncated", false}}}}));
  EXPECT_EQ(last_records(3),
            "attempted:dispatch_attempted,intent_persisted:dispatch_authorized,completed:dispatch_completed\n");

  // The author goes into the repository's own configuration, which exists only once git.init has
  // run.
  repos.git(folder, {"config", "user.name", "Test Author"});
  repos.git(folder, {"config", "user.email", "author@example.invalid"});
  repos.write(folder / "a.txt", "a\n");
  repos.write(folder / "b.txt", "b\n");
  // b.txt is left out of paths on purpose, so that the commit can be seen to take nothing but what
  // was named.
  Json commit =
      result_of("git.commit", Json{{"repoPath", folder.string()}, {"message", "first"}, {"paths", {"a.txt"}}});
  const std::string head = head_of(folder);
  // Git abbreviates the hash to seven digits or more, so the check stops after seven and does not
  // look for the closing bracket.
  EXPECT_TRUE(commit["output"]["stdout"].get<std::string>().starts_with("[trunk (root-commit) " + head.substr(0, 7)))
      << commit.dump();
  // The text was checked above; without it the remaining members can be compared exactly.
  commit.erase("output");
  EXPECT_EQ(commit, (Json{{"actionClass", "write"},
                          {"repoPath", root},
                          {"branch", "trunk"},
                          {"commit", head},
                          {"paths", {"a.txt"}},
                          {"all", false}}));
  // b.txt is still untracked, so the commit neither staged nor took it.
  EXPECT_EQ(repos.git(folder, {"status", "--porcelain"}), "?? b.txt\n");
  EXPECT_EQ(ledger_sql("SELECT tool_name, terminal_outcome FROM executions ORDER BY rowid;"),
            "git.init|completed\ngit.commit|completed\n");

  repos.write(folder / "a.txt", "a\nmore\n");
  // The path ends in "/." here, and repoPath must still come back as the plain root.
  const Json diff = result_of("git.diff", Json{{"repoPath", (folder / ".").string()}});
  EXPECT_EQ(diff["repoPath"], root);
  EXPECT_EQ(diff["branch"], "trunk");
  EXPECT_EQ(diff["commit"], head);
  EXPECT_EQ(diff["staged"], false);
  EXPECT_EQ(diff["paths"], Json::array());
  // The newlines on both sides make sure that "+more" is a whole added line of the diff and not
  // part of another.
  EXPECT_NE(diff["output"]["stdout"].get<std::string>().find("\n+more\n"), std::string::npos) << diff.dump();
  EXPECT_EQ(diff["actionClass"], "read");
}

TEST_F(GitToolsCall, BadInputIsRefusedAndChangesNothing) {
  const fs::path repo = repos.committed_repo("r");
  // The edit gives git.commit something to commit, so its refusals come from the arguments and not
  // from an unchanged worktree.
  repos.write(repo / "a.txt", "a\nchanged\n");
  const fs::path inner = repo / "inner";
  fs::create_directories(inner);
  // A message of nothing but blanks counts as empty, and a null paths without all counts as no
  // path at all. The missing directory stays last, because the ledger check at the end reads the
  // record of the final case.
  const struct {
    std::string tool;
    Json args;
    std::string error;
  } cases[] = {
      {"git.diff", Json{{"repoPath", repo.string()}, {"paths", {"../outside"}}},
       R"(local_tool_invalid_args: path "../outside" must stay relative to the repository and cannot contain parent traversal)"},
      {"git.commit", Json{{"repoPath", repo.string()}, {"message", " \n "}, {"paths", {"a.txt"}}},
       "local_tool_invalid_args: commit message cannot be empty"},
      {"git.commit", Json{{"repoPath", repo.string()}, {"message", "m"}, {"paths", {"a.txt"}}, {"all", true}},
       "local_tool_invalid_args: all=true cannot be combined with paths; choose the whole tracked worktree or an "
       "explicit path list"},
      {"git.commit", Json{{"repoPath", repo.string()}, {"message", "m"}, {"paths", nullptr}},
       "local_tool_invalid_args: at least one path is required"},
      {"git.init", Json{{"repoPath", inner.string()}},
       "local_tool_already_a_repository: that directory is inside the existing repository at " +
           fs::canonical(repo).string() + "; git.init only creates a new repository outside every other one"},
      {"git.init", Json{{"repoPath", (repos.temp.path() / "missing").string()}},
       "local_tool_directory_not_found: repoPath must name an existing directory (create it with files.mkdir "
       "first): No such file or directory"},
  };
  const std::string head = head_of(repo);
  for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
  EXPECT_EQ(head_of(repo), head);
  // The blank first column shows that the edit was not even staged; the empty inner directory is
  // not listed by Git.
  EXPECT_EQ(repos.git(repo, {"status", "--porcelain"}), " M a.txt\n");
  EXPECT_FALSE(fs::exists(inner / ".git"));
  EXPECT_FALSE(fs::exists(repos.temp.path() / "missing"));
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:directory_not_found\n");
}

TEST_F(GitToolsCall, AnEngagedStopStartsNoGit) {
  const fs::path repo = repos.committed_repo("r");
  repos.write(repo / "a.txt", "a\nchanged\n");
  const fs::path empty = repos.temp.path() / "empty";
  // A directory git.init could use, so that the stop is what refuses the call.
  fs::create_directories(empty);
  const test::TempDir scratch;
  // Set up after committed_repo, whose own Git runs would otherwise be in the log. scratch is
  // declared first and so outlives the log that uses its path.
  git::GitArgvLog log(scratch.path());
  foundation::engage_input_halt("test stop", false);
  const std::pair<std::string, Json> calls[] = {
      {"git.diff", Json{{"repoPath", repo.string()}}},
      {"git.commit", Json{{"repoPath", repo.string()}, {"message", "m"}, {"all", true}}},
      {"git.init", Json{{"repoPath", empty.string()}}},
  };
  for (const auto& [tool, args] : calls)
    EXPECT_EQ(error_of(tool, args), "local_tool_input_halted: " + foundation::halted_refusal_message()) << tool;
  EXPECT_TRUE(log.invocations().empty());
  EXPECT_FALSE(fs::exists(empty / ".git"));
}

// git.push is bound at admission: with the fixed host facts, which prove nothing about the
// remote, a push that passes every local check is refused at the visibility step and nothing runs.
TEST_F(GitToolsCall, RoutinePushStopsAtTheUnprovenVisibility) {
  // Matches the host in the remote's address below, so that the push gets past the host check and
  // on to the visibility step.
  test::ScopedEnv host("ZORVIK_GIT_CODE_HOST", "code.test");
  const fs::path repo = repos.committed_repo("r");
  // main is a protected branch and would be refused earlier, as the second half of this test
  // shows.
  repos.git(repo, {"switch", "-q", "-c", "feature/x"});
  repos.git(repo, {"remote", "add", "origin", "https://code.test/o/r.git"});
  EXPECT_EQ(error_of("git.push", Json{{"repoPath", repo.string()}}),
            "local_tool_step_up_required: the remote visibility could not be proven private; routine push is "
            "limited to known-private remotes");
  // There is no intent_persisted record between the two: the call was rejected before its dispatch
  // was authorized.
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,rejected:step_up_required:step_up_required\n");
  // The remote's visibility is as unproven as before, yet the refusal now names the branch, so the
  // branch check comes first.
  repos.git(repo, {"switch", "-q", "main"});
  EXPECT_EQ(error_of("git.push", Json{{"repoPath", repo.string()}}),
            "local_tool_protected_branch: routine push refuses protected or release branch main; this action requires "
            "an exact-action path");
}

// git.rewrite is material: the call is held with the captured facts, and nothing changes.
TEST_F(GitToolsCall, ARewriteIsHeldWithItsCapturedFacts) {
  const fs::path repo = repos.committed_repo("r");
  // A hard reset would discard this edit, so finding it intact afterwards proves that the reset
  // did not run.
  repos.write(repo / "a.txt", "uncommitted\n");
  auto outcome = call("git.rewrite", Json{{"repoPath", repo.string()}, {"operation", "reset_hard"}});
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  // Being held is a success that carries a HeldCall, not an error.
  ASSERT_TRUE(std::holds_alternative<HeldCall>(*outcome));
  EXPECT_EQ(last_records(1), "awaiting_approval:approval_required\n");
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "uncommitted\n");
  // Arguments that do not fit the operation fail at once instead of being held for approval.
  EXPECT_EQ(call("git.rewrite", Json{{"repoPath", repo.string()}, {"operation", "delete_branch"}}).error().message,
            "delete_branch requires target");
}

}  // namespace
}  // namespace zorvik::broker
