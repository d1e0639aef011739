// git.diff and git.commit bodies on real repositories: the argument vectors Git is given, the
// diff text as Git prints it, the path and message checks that refuse before any repository is
// opened, and commits of listed paths, of every tracked change, on an unborn branch and on a
// detached HEAD, and the failures that leave the index as Git left it.
#include <fstream>

#include <gtest/gtest.h>

#include "core/foundation/input_halt.h"
#include "core/git/commit.h"
#include "core/git/diff.h"
#include "core/git/git_fixture.h"
#include "core/git/tools.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Argv = std::vector<std::string>;

// The hardened commands of the log that begin with `verb`.
std::vector<Argv> commands(const GitArgvLog& log, const std::string& verb) {
  std::vector<Argv> found;
  for (auto& argv : log.hardened_commands())
    if (!argv.empty() && argv.front() == verb) found.push_back(std::move(argv));
  return found;
}

class GitDiffBody : public GitRepoTest {};

TEST_F(GitDiffBody, TheCommandAndTheDiffTextForEachKindOfRequest) {
  const fs::path repo = committed_repo("r");
  write(repo / "-n.txt", "n\n");
  git(repo, {"add", "--", "-n.txt"});
  git(repo, {"commit", "-q", "-m", "second"});
  write(repo / "a.txt", "a\nunstaged\n");
  write(repo / "-n.txt", "n\nstaged\n");
  git(repo, {"add", "--", "-n.txt"});

  const Argv base{"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty"};
  const struct {
    bool staged;
    Argv paths;
    Argv tail;
    std::string shows;  // a line the diff holds
    std::string never;  // a line it must not hold
  } cases[] = {
      {false, {}, {"--"}, "+unstaged", "+staged"},
      {true, {}, {"--cached", "--"}, "+staged", "+unstaged"},
      // After "--" a path that looks like an option is a path.
      {true, {"-n.txt"}, {"--cached", "--", "-n.txt"}, "+staged", "+unstaged"},
      {false, {"-n.txt"}, {"--", "-n.txt"}, "", "+"},
  };
  for (const auto& c : cases) {
    const test::TempDir scratch;
    GitArgvLog log(scratch.path());
    auto diff = git_diff(repo.string(), c.staged, c.paths);
    ASSERT_TRUE(diff) << error_of(diff);
    Argv expected = base;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(commands(log, "diff"), std::vector<Argv>{expected});
    EXPECT_EQ(diff->output.exit_code, 0);
    if (c.shows.empty()) {
      EXPECT_EQ(diff->output.stdout_text, "");
    } else {
      EXPECT_NE(diff->output.stdout_text.find("\n" + c.shows + "\n"), std::string::npos) << diff->output.stdout_text;
    }
    EXPECT_EQ(diff->output.stdout_text.find("\n" + c.never), std::string::npos) << diff->output.stdout_text;
    EXPECT_EQ(diff->staged, c.staged);
    EXPECT_EQ(diff->paths, c.paths);
  }
}

TEST_F(GitDiffBody, ACleanWorktreeAndALongDiffAsTheResultShowsThem) {
  const fs::path repo = committed_repo("r");
  auto clean = git_diff(repo.string(), false, {});
  ASSERT_TRUE(clean) << error_of(clean);
  EXPECT_EQ(git_diff_json(*clean).dump(), Json({{"actionClass", "read"},
                                                {"repoPath", fs::canonical(repo).string()},
                                                {"branch", "main"},
                                                {"commit", git(repo, {"rev-parse", "HEAD"}).substr(0, 40)},
                                                {"staged", false},
                                                {"paths", Json::array()},
                                                {"output",
                                                 {{"exitCode", 0},
                                                  {"stdout", ""},
                                                  {"stderr", ""},
                                                  {"truncated", false},
                                                  {"timedOut", false},
                                                  {"halted", false},
                                                  {"approvalPending", false},
                                                  {"durationMs", clean->output.duration_ms}}}})
                                              .dump());

  std::string lines;
  for (int i = 0; lines.size() < 100000; ++i) lines += "line " + std::to_string(i) + "\n";
  write(repo / "a.txt", lines);
  auto long_diff = git_diff(repo.string(), false, {"a.txt"});
  ASSERT_TRUE(long_diff) << error_of(long_diff);
  const auto& text = long_diff->output.stdout_text;
  EXPECT_TRUE(long_diff->output.truncated);
  EXPECT_TRUE(text.starts_with("diff --git a/a.txt b/a.txt\n")) << text.substr(0, 100);
  EXPECT_NE(text.find(" middle bytes omitted ...\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("+" + lines.substr(lines.rfind('\n', lines.size() - 2) + 1)));
}

// The tracked submodule settings may ask for changes inside the submodule's worktree, and plain
// Git then runs the submodule's own clean filter; the tool never sends Git there.
// A repository whose tracked .gitmodules sets `ignore = none` for a submodule with a clean filter
// of its own, which marks a file when it runs. `touch` makes the submodule's file look changed.
class SubmoduleFilter : public GitRepoTest {
 protected:
  fs::path marker;
  fs::path top;

  void SetUp() override {
    GitRepoTest::SetUp();
    const fs::path sub = new_repo("sub");
    write(sub / "a.txt", "a\n");
    write(sub / ".gitattributes", "*.txt filter=mark\n");
    git(sub, {"add", "."});
    git(sub, {"commit", "-q", "-m", "first"});
    top = committed_repo("top");
    git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
    write(top / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = " + sub.string() + "\n\tignore = none\n");
    git(top, {"commit", "-q", "-am", "with sub"});
    marker = temp.path() / "filter-ran";
    git(top / "sub", {"config", "filter.mark.clean", "touch '" + marker.string() + "'; cat"});
  }
  void touch() {
    fs::last_write_time(top / "sub" / "a.txt", fs::last_write_time(top / "sub" / "a.txt") + std::chrono::hours(1));
  }
};

TEST_F(SubmoduleFilter, TrackedSubmoduleSettingsDoNotSendGitIntoTheSubmodule) {
  touch();
  git(top, {"diff"});
  ASSERT_TRUE(fs::exists(marker)) << "plain Git would run the submodule's filter";
  fs::remove(marker);
  touch();
  auto diff = git_diff(top.string(), false, {});
  ASSERT_TRUE(diff) << error_of(diff);
  EXPECT_EQ(diff->output.stdout_text, "");
  EXPECT_FALSE(fs::exists(marker));

  // With nothing left to commit, git commit works out a status, which plain Git takes into the
  // submodule; the tool's commit sets the submodule back to dirty first.
  touch();
  EXPECT_EQ(git_result(top, {"commit", "-m", "m", "--only", "--", "a.txt"}).exit_code, 1);
  ASSERT_TRUE(fs::exists(marker)) << "plain Git would run the submodule's filter";
  fs::remove(marker);
  touch();
  auto commit = git_commit({.repo_path = top.string(), .message = "m", .paths = {"a.txt"}});
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().code, "commit_failed");
  EXPECT_FALSE(fs::exists(marker));
}

// One table for both tools: each refusal comes before the repository is opened, which here is
// no repository at all; a list that passes meets that folder.
TEST_F(GitDiffBody, PathListsAreCheckedBeforeTheRepositoryByBothTools) {
  const fs::path plain = temp.path() / "plain";
  fs::create_directories(plain);
  const std::string not_a_repository =
      "not_a_repository: git rev-parse failed with exit code 128; captured output contains the bounded diagnostic";
  const auto traversal = [](const std::string& quoted) {
    return "invalid_args: path " + quoted + " must stay relative to the repository and cannot contain parent traversal";
  };
  const struct {
    Argv paths;
    std::string error;
  } cases[] = {
      {{""}, "invalid_args: paths cannot be empty or contain NUL bytes"},
      {{"a\0b"s}, "invalid_args: paths cannot be empty or contain NUL bytes"},
      {{std::string(8192, 'p')}, not_a_repository},
      {{std::string(8193, 'p')}, "invalid_args: path is 8193 bytes; the cap is 8192"},
      {Argv(256, "x"), not_a_repository},
      {Argv(257, "x"), "invalid_args: 257 paths exceeds the cap of 256"},
      {{"ok", "..\\x"}, traversal(R"("..\\x")")},
      {{"a/../b"}, traversal(R"("a/../b")")},
      {{"./x"}, not_a_repository},
      {{"./."}, R"(invalid_args: path "./." does not name a scoped repository path)"},
      {{"C:x"}, traversal(R"("C:x")")},
      {{"/etc/passwd"}, traversal(R"("/etc/passwd")")},
  };
  for (const auto& c : cases) {
    const std::string label =
        c.paths.size() > 2 ? std::to_string(c.paths.size()) + " paths" : c.paths.back().substr(0, 20);
    EXPECT_EQ(error_of(git_diff(plain.string(), false, c.paths)), c.error) << "diff " << label;
    EXPECT_EQ(error_of(git_commit({.repo_path = plain.string(), .message = "m", .paths = c.paths})), c.error)
        << "commit " << label;
  }
}

class GitCommitBody : public GitRepoTest {
 protected:
  std::string head(const fs::path& repo) const { return git(repo, {"rev-parse", "HEAD"}).substr(0, 40); }
};

// Emptiness first, then the length as given, then NUL; then the paths and last their conflict
// with `all`. The folder is no repository: a message that passes meets it.
TEST_F(GitCommitBody, MessagesAndTheirOrderAgainstThePathChecks) {
  const fs::path plain = temp.path() / "plain";
  fs::create_directories(plain);
  const std::string not_a_repository =
      "not_a_repository: git rev-parse failed with exit code 128; captured output contains the bounded diagnostic";
  const std::string conflict =
      "invalid_args: all=true cannot be combined with paths; choose the whole tracked worktree or an explicit path "
      "list";
  const struct {
    std::string message;
    Argv paths;
    bool all;
    std::string error;
  } cases[] = {
      {"", {"a"}, false, "invalid_args: commit message cannot be empty"},
      {" \t\n\u3000\u00a0", {"a"}, false, "invalid_args: commit message cannot be empty"},
      {std::string(65537, ' '), {"a"}, false, "invalid_args: commit message cannot be empty"},
      {std::string(65536, 'm'), {"a"}, false, not_a_repository},
      {std::string(65537, 'm'), {"a"}, false, "invalid_args: commit message is 65537 bytes; the cap is 65536"},
      {"\u00e9" + std::string(65535, 'm'),
       {"a"},
       false,
       "invalid_args: commit message is 65537 bytes; the cap is 65536"},
      {"a\0b"s, {"a"}, false, "invalid_args: commit message cannot contain a NUL byte"},
      {"a\0b"s + std::string(65536, 'm'), {}, false, "invalid_args: commit message is 65539 bytes; the cap is 65536"},
      {"m", {}, false, "invalid_args: at least one path is required"},
      {"m", {}, true, not_a_repository},
      {"m", {"a"}, true, conflict},
      {"m",
       {"../a"},
       true,
       R"(invalid_args: path "../a" must stay relative to the repository and cannot contain parent traversal)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(git_commit({.repo_path = plain.string(), .message = c.message, .paths = c.paths, .all = c.all})),
              c.error)
        << c.message.substr(0, 20) << " all=" << c.all;
}

// The listed paths alone are committed, the message exactly as given, after `git add` of them;
// the result carries both runs' output merged.
TEST_F(GitCommitBody, ListedPathsAreStagedAndCommittedAlone) {
  const fs::path repo = committed_repo("r");
  write(repo / "a.txt", "a\nchanged\n");
  write(repo / "b.txt", "b\n");
  write(repo / "c.txt", "c\n");
  // Line-ending conversion makes `git add` warn, so that its output shows in the merged one.
  write(repo / ".git" / "info" / "attributes", "b.txt text eol=crlf\n");
  const std::string message = "  fix: only b\n\n";
  const test::TempDir scratch;
  GitArgvLog log(scratch.path());
  auto commit = git_commit({.repo_path = repo.string(), .message = message, .paths = {"b.txt"}});
  ASSERT_TRUE(commit) << error_of(commit);

  EXPECT_EQ(commands(log, "add"), (std::vector<Argv>{{"add", "--", "b.txt"}}));
  EXPECT_EQ(commands(log, "commit"), (std::vector<Argv>{{"commit", "--message", message, "--only", "--", "b.txt"}}));
  EXPECT_EQ(commit->commit, head(repo));
  EXPECT_EQ(commit->branch, "main");
  EXPECT_EQ(commit->repo_path, fs::canonical(repo).string());
  EXPECT_EQ(git(repo, {"show", "--name-only", "--format=", "HEAD"}), "b.txt\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M a.txt\n?? c.txt\n");
  // `git add` wrote only its warning and the commit its summary and the same warning: the add's
  // text first, one joining line feed, then the commit's.
  EXPECT_TRUE(commit->output.stdout_text.starts_with("[main " + head(repo).substr(0, 7))) << commit->output.stdout_text;
  const std::string warning =
      "warning: in the working copy of 'b.txt', LF will be replaced by CRLF the next time Git touches it\n";
  EXPECT_TRUE(commit->output.stderr_text.starts_with(warning + "\n" + warning)) << commit->output.stderr_text;
  EXPECT_NE(commit->output.stdout_text.find("fix: only b"), std::string::npos);
  EXPECT_EQ(commit->output.exit_code, 0);

  const Json json = git_commit_json(*commit);
  EXPECT_EQ(json["actionClass"], "write");
  EXPECT_EQ(json["paths"], Json::array({"b.txt"}));
  EXPECT_EQ(json["all"], false);
  EXPECT_EQ(json["commit"], head(repo));
}

TEST_F(GitCommitBody, AllCommitsEveryTrackedChangeWithoutAnAdd) {
  const fs::path repo = committed_repo("r");
  write(repo / "a.txt", "a\nchanged\n");
  write(repo / "new.txt", "n\n");
  const test::TempDir scratch;
  GitArgvLog log(scratch.path());
  auto commit = git_commit({.repo_path = repo.string(), .message = "all", .all = true});
  ASSERT_TRUE(commit) << error_of(commit);
  EXPECT_EQ(commands(log, "add"), std::vector<Argv>{});
  EXPECT_EQ(commands(log, "commit"), (std::vector<Argv>{{"commit", "--all", "--message", "all"}}));
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? new.txt\n");
  EXPECT_TRUE(commit->output.stdout_text.starts_with("[main ")) << commit->output.stdout_text;
  EXPECT_TRUE(commit->paths.empty());
  EXPECT_TRUE(commit->all);
}

TEST_F(GitCommitBody, TheFirstCommitOfABranchAndACommitOnADetachedHead) {
  const fs::path unborn = new_repo("unborn");
  write(unborn / "f.txt", "f\n");
  auto first = git_commit({.repo_path = unborn.string(), .message = "first", .paths = {"f.txt"}});
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->branch, "main");
  EXPECT_EQ(first->commit, head(unborn));

  const fs::path detached = committed_repo("detached");
  git(detached, {"checkout", "-q", "--detach"});
  const std::string before = head(detached);
  write(detached / "a.txt", "a\nchanged\n");
  auto commit = git_commit({.repo_path = detached.string(), .message = "on detached", .paths = {"a.txt"}});
  ASSERT_TRUE(commit) << error_of(commit);
  EXPECT_EQ(commit->branch, "HEAD (detached)");
  EXPECT_EQ(commit->commit, head(detached));
  EXPECT_NE(commit->commit, before);
  EXPECT_EQ(git(detached, {"rev-parse", "HEAD~1"}).substr(0, 40), before);
}

TEST_F(GitCommitBody, AFailedCommitLeavesWhatWasStaged) {
  const fs::path repo = committed_repo("r");
  const std::string before = head(repo);
  // Nothing to commit: Git's own refusal, exit code 1.
  auto nothing = git_commit({.repo_path = repo.string(), .message = "m", .paths = {"a.txt"}});
  EXPECT_EQ(error_of(nothing),
            "commit_failed: git commit failed with exit code 1; captured output contains the bounded diagnostic");
  auto nothing_all = git_commit({.repo_path = repo.string(), .message = "m", .all = true});
  EXPECT_EQ(error_of(nothing_all),
            "commit_failed: git commit failed with exit code 1; captured output contains the bounded diagnostic");

  // The commit fails after the add (no author): the listed path stays staged, nothing is undone.
  git(repo, {"config", "--unset", "user.name"});
  git(repo, {"config", "--unset", "user.email"});
  git(repo, {"config", "user.useConfigOnly", "true"});
  write(repo / "a.txt", "a\nchanged\n");
  write(repo / "b.txt", "b\n");
  auto unnamed = git_commit({.repo_path = repo.string(), .message = "m", .paths = {"a.txt", "b.txt"}});
  EXPECT_EQ(error_of(unnamed),
            "commit_failed: git commit failed with exit code 128; captured output contains the bounded diagnostic");
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "a.txt\nb.txt\n");
  EXPECT_EQ(head(repo), before);

  // A path Git cannot add fails the add, and no commit is tried.
  const test::TempDir scratch;
  GitArgvLog log(scratch.path());
  auto missing = git_commit({.repo_path = repo.string(), .message = "m", .paths = {"missing.txt"}});
  EXPECT_EQ(error_of(missing),
            "stage_failed: git add failed with exit code 128; captured output contains the bounded diagnostic");
  EXPECT_EQ(commands(log, "commit"), std::vector<Argv>{});
}

// The executors themselves refuse while the stop is engaged, before any Git starts.
TEST_F(GitCommitBody, AnEngagedStopStartsNoGitFromAnyExecutor) {
  const fs::path repo = committed_repo("r");
  write(repo / "a.txt", "a\nchanged\n");
  const fs::path empty = temp.path() / "empty";
  fs::create_directories(empty);
  const test::TempDir scratch;
  GitArgvLog log(scratch.path());
  foundation::engage_input_halt("test stop", false);
  const std::string halted = "input_halted: the emergency stop is engaged, so no Git operation may start";
  EXPECT_EQ(error_of(execute_git_diff(repo.string(), false, {})), halted);
  EXPECT_EQ(error_of(execute_git_commit({.repo_path = repo.string(), .message = "m", .all = true})), halted);
  EXPECT_EQ(error_of(execute_git_init(empty.string(), std::nullopt)), halted);
  EXPECT_TRUE(log.invocations().empty());
  EXPECT_FALSE(fs::exists(empty / ".git"));
}

}  // namespace
}  // namespace zorvik::git
