// `git.status` through the broker's typed call entry on real repositories: each repository state
// as the result shows it, the result's bytes, the ledger's receipt, and the refusals of the
// repository checks as the caller sees them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/broker/toolcall_fixture.h"
#include "core/git/git_fixture.h"
#include "support/program_tools.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

// Runs git.status calls through the broker's planned-call entry against repositories built on disk
// and compares the answers with expected JSON, bytes and ledger text. status_call makes one call;
// status_of unwraps a success into JSON that can be compared whole. A test that needs the raw
// output or the error goes to status_call directly. The calls of a test write to one ledger, so a
// check of the last records is about whichever call ran just before it.
class GitStatusCall : public ToolCallHome {
 protected:
  git::GitRepos repos;
  // Raised before use, so the first call of a test runs as turn-git-1. A loop over cases needs it
  // because status_call passes the same context for each case and changes nothing but the turn id.
  int turns = 0;

  // Each call in a turn of its own, as separate turns of the loop would make them.
  Result<CallOutcome> status_call(const std::string& repo_path) {
    CallContext turn = call_context();
    turn.turn_id = "turn-git-" + std::to_string(++turns);
    return run_planned_call(test::program_broker(), turn, context.expected_sequence, "git.status",
                            Json{{"repoPath", repo_path}});
  }
  // The result without its "output" member, whose duration varies.
  Json status_of(const fs::path& repo) {
    // The message operands run only when the expectation fails, so error() is not touched on a
    // success. The fixture uses EXPECT here because ASSERT cannot return from a function that has
    // a return value.
    auto outcome = status_call(repo.string());
    EXPECT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    // A failed call yields null JSON, so the caller's comparison fails as well instead of reading
    // a result that is not there.
    if (!outcome) return Json();
    // std::get throws if the call was held rather than completed; a status read is expected to
    // complete.
    Json result = std::get<CallResult>(*outcome).output;
    EXPECT_EQ(result["output"]["exitCode"], 0) << result.dump();
    result.erase("output");
    return result;
  }
  std::string head_of(const fs::path& repo) const {
    const std::string head = repos.git(repo, {"rev-parse", "HEAD"});
    // Git ends the hash with a newline, which has to go before the hash can equal the result's
    // commit.
    return head.substr(0, head.size() - 1);
  }
};

TEST_F(GitStatusCall, EachRepositoryStateAsTheResultShowsIt) {
  const fs::path clean = repos.committed_repo("clean");
  const fs::path untracked = repos.committed_repo("untracked");
  repos.write(untracked / "new.txt", "n\n");
  const fs::path renamed = repos.committed_repo("renamed");
  // git mv stages the rename, so the R stands in the index column and the worktree column stays
  // blank.
  repos.git(renamed, {"mv", "a.txt", "b.txt"});
  const fs::path detached = repos.committed_repo("detached");
  repos.git(detached, {"checkout", "-q", "--detach"});
  // A file is staged but nothing is committed: the branch already has its name, while there is no
  // commit to report, hence main with a null commit below.
  const fs::path unborn = repos.new_repo("unborn");
  repos.write(unborn / "first.txt", "f\n");
  repos.git(unborn, {"add", "first.txt"});
  // Git does not report empty directories, so this one leaves the repository clean and still gives
  // a path below its root to ask from.
  fs::create_directories(clean / "sub");

  // The result names the resolved root, while the call is given the path as built. The two differ
  // where the temporary directory lies behind a symbolic link.
  const auto root = [](const fs::path& repo) { return fs::canonical(repo).string(); };
  const Json entry_untracked = {{"indexStatus", "?"}, {"worktreeStatus", "?"}, {"path", "new.txt"}};
  const Json entry_renamed = {
      {"indexStatus", "R"}, {"worktreeStatus", " "}, {"path", "b.txt"}, {"originalPath", "a.txt"}};
  const Json entry_added = {{"indexStatus", "A"}, {"worktreeStatus", " "}, {"path", "first.txt"}};
  const struct {
    fs::path given;
    Json expected;
  } cases[] = {
      {clean,
       {{"actionClass", "read"},
        {"repoPath", root(clean)},
        {"branch", "main"},
        {"commit", head_of(clean)},
        {"clean", true},
        {"entries", Json::array()}}},
      {clean / "sub",
       {{"actionClass", "read"},
        {"repoPath", root(clean)},
        {"branch", "main"},
        {"commit", head_of(clean)},
        {"clean", true},
        {"entries", Json::array()}}},
      {untracked,
       {{"actionClass", "read"},
        {"repoPath", root(untracked)},
        {"branch", "main"},
        {"commit", head_of(untracked)},
        {"clean", false},
        {"entries", {entry_untracked}}}},
      {renamed,
       {{"actionClass", "read"},
        {"repoPath", root(renamed)},
        {"branch", "main"},
        {"commit", head_of(renamed)},
        {"clean", false},
        {"entries", {entry_renamed}}}},
      {detached,
       {{"actionClass", "read"},
        {"repoPath", root(detached)},
        {"branch", nullptr},
        {"commit", head_of(detached)},
        {"clean", true},
        {"entries", Json::array()}}},
      {unborn,
       {{"actionClass", "read"},
        {"repoPath", root(unborn)},
        {"branch", "main"},
        {"commit", nullptr},
        {"clean", false},
        {"entries", {entry_added}}}},
  };
  // The objects are compared whole, so a member too many fails as surely as one missing. The case
  // given as clean/sub must come back with the root of clean.
  for (const auto& c : cases) EXPECT_EQ(status_of(c.given), c.expected) << c.given;
}

// Keys in byte order at every level, the entry without a source path without the member, and
// the ledger's three records of a completed read.
TEST_F(GitStatusCall, TheResultsBytesAndTheLedgersReceipt) {
  const fs::path repo = repos.committed_repo("r");
  // One rename and one untracked file put both shapes of an entry, with and without originalPath,
  // into a single result.
  repos.git(repo, {"mv", "a.txt", "b.txt"});
  repos.write(repo / "c.txt", "c\n");
  auto outcome = status_call(repo.string());
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto& result = std::get<CallResult>(*outcome);
  Json output = result.output["output"];
  ASSERT_TRUE(output["durationMs"].is_number_unsigned());
  const std::string stdout_text = output["stdout"];
  // The length is explicit because the text holds NUL bytes, at the first of which a plain literal
  // would end: 9 + 6 + 9 = 24 with the terminators. The new name comes before the old one.
  EXPECT_EQ(stdout_text, std::string("R  b.txt\0a.txt\0?? c.txt\0", 24));
  // The duration differs from run to run, so the measured value is spliced into the expected text,
  // as the commit and the root are.
  const std::string duration = std::to_string(output["durationMs"].get<std::uint64_t>());
  EXPECT_EQ(json_text(result.output),
            R"({"actionClass":"read","branch":"main","clean":false,"commit":")" + head_of(repo) +
                R"(","entries":[{"indexStatus":"R","originalPath":"a.txt","path":"b.txt","worktreeStatus":" "},)"
                R"({"indexStatus":"?","path":"c.txt","worktreeStatus":"?"}],)"
                R"("output":{"approvalPending":false,"durationMs":)" +
                duration +
                R"(,"exitCode":0,"halted":false,"stderr":"","stdout":"R  b.txt\u0000a.txt\u0000?? c.txt\u0000",)"
                R"("timedOut":false,"truncated":false},"repoPath":")" +
                fs::canonical(repo).string() + R"("})");
  // The note repeats the path as the caller gave it, whereas repoPath in the result is the
  // resolved one.
  EXPECT_EQ(result.note, "Read Git status in " + repo.string());
  EXPECT_EQ(last_records(3),
            "attempted:dispatch_attempted,intent_persisted:dispatch_authorized,completed:dispatch_completed\n");
  // One call was made in this test, so one row is expected.
  EXPECT_EQ(ledger_sql("SELECT tool_name, terminal_outcome FROM executions;"), "git.status|completed\n");
}

TEST_F(GitStatusCall, RepositoryRefusalsReachTheCaller) {
  const fs::path repo = repos.committed_repo("r");
  // An alias in the repository's own configuration is enough for the refusal, although git.status
  // has no use for it.
  repos.git(repo, {"config", "alias.st", "status"});
  fs::create_directories(repos.temp.path() / "plain");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"relative", "local_tool_invalid_args: repoPath must be an explicit absolute path"},
      {"",
       "local_tool_invalid_args: git.status rejected: an argument value was the wrong type or out of range. It "
       "accepts only 'repoPath'."},
      {(repos.temp.path() / "plain").string(),
       "local_tool_not_a_repository: git rev-parse failed with exit code 128; captured output contains the bounded "
       "diagnostic"},
      {repo.string(),
       "local_tool_git_config_untrusted: --local Git configuration contains executable, credential, include, "
       "rewrite, filter, hook, proxy, or transport settings"},
  };
  for (const auto& c : cases) {
    auto outcome = status_call(c.path);
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_EQ(outcome.error().code + ": " + outcome.error().message, c.error) << c.path;
  }
  // This record belongs to the last case, so the repository with the alias must stay at the end of
  // the list. The ledger holds the code without its local_tool_ prefix.
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:git_config_untrusted\n");
}

}  // namespace
}  // namespace zorvik::broker
