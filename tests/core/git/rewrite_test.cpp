// The destructive Git actions on real repositories: what each capture records, the action that
// refuses a repository changed since the capture and changes nothing then, the commands built
// only from the record, and the force push with its lease against a real remote.
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/git/git_fixture.h"
#include "core/git/git_remote_fixture.h"
#include "core/git/rewrite.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;
using Op = DestructiveGitOperation;

class GitRewrite : public GitRepoTest {
 protected:
  std::string head(const fs::path& repo) const { return trimmed(git(repo, {"rev-parse", "HEAD"})); }
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  Result<GitPreflightFacts> capture(const fs::path& repo, Op op, std::optional<std::string> target = std::nullopt,
                                    std::optional<std::string> remote = std::nullopt) const {
    return capture_destructive_git_preflight({repo.string(), op, std::move(target), std::move(remote)});
  }
};

TEST_F(GitRewrite, ResetWithoutTargetGoesToTheHeadCapturedAndDiscardsOnlyUncommittedWork) {
  const fs::path repo = committed_repo("r");
  write(repo / "a.txt", "changed\n");
  auto facts = capture(repo, Op::reset_hard);
  ASSERT_TRUE(facts) << error_of(facts);
  EXPECT_EQ(facts->repo_path, fs::canonical(repo).string());
  EXPECT_EQ(facts->git_dir, fs::canonical(repo / ".git").string());
  EXPECT_EQ(facts->git_common_dir, facts->git_dir);
  EXPECT_EQ(facts->branch, "main");
  EXPECT_EQ(facts->commit, head(repo));
  EXPECT_EQ(facts->target, "HEAD");
  EXPECT_EQ(facts->target_commit, head(repo));
  EXPECT_EQ(facts->reference, std::nullopt);
  EXPECT_TRUE(facts->paths.empty());
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "changed\n") << "the capture changes nothing";

  auto done = execute_git_rewrite(*facts);
  ASSERT_TRUE(done) << error_of(done);
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "a\n");
  EXPECT_EQ((*done)["operation"], "reset_hard");
  EXPECT_EQ((*done)["actionClass"], "write");
  EXPECT_EQ((*done)["commit"], head(repo));
  EXPECT_EQ((*done)["output"]["exitCode"], 0);

  // A target that names no commit is refused at capture.
  EXPECT_EQ(error_of(capture(repo, Op::reset_hard, "no-such-rev")).substr(0, 18), "target_unverified:");
}

// A commit, a branch switch or a replaced repository folder between capture and action: the
// action refuses before any change.
TEST_F(GitRewrite, ARepositoryChangedAfterCaptureIsStaleAndLeftAlone) {
  const struct {
    const char* what;
    std::function<void(GitRewrite&, const fs::path&)> change;
  } cases[] = {
      {"commit",
       [](GitRewrite& t, const fs::path& repo) {
         t.git(repo, {"commit", "-q", "--allow-empty", "-m", "later"});
       }},
      {"branch switch",
       [](GitRewrite& t, const fs::path& repo) {
         t.git(repo, {"switch", "-q", "-c", "other"});
       }},
      {"folder replaced by a link",
       [](GitRewrite& t, const fs::path& repo) {
         const fs::path elsewhere = t.committed_repo(repo.filename().string() + "-elsewhere");
         t.write(elsewhere / "a.txt", "keep me\n");
         fs::rename(repo, repo.string() + "-old");
         fs::create_directory_symlink(elsewhere, repo);
       }},
      {"new repository in the same folder",
       [](GitRewrite& t, const fs::path& repo) {
         fs::rename(repo, repo.string() + "-old");
         t.committed_repo(repo.filename().string());
         t.git(repo, {"commit", "-q", "--allow-empty", "-m", "not the reviewed history"});
         t.write(repo / "a.txt", "keep me\n");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const Op op : {Op::reset_hard, Op::clean_untracked}) {
      const fs::path repo = committed_repo("stale" + std::to_string(n++));
      write(repo / "a.txt", "keep me\n");
      auto facts = capture(repo, op);
      ASSERT_TRUE(facts) << error_of(facts);
      c.change(*this, repo);
      write(repo / "untracked.txt", "u");
      EXPECT_EQ(error_of(execute_git_rewrite(*facts)),
                "preflight_stale: repository identity, branch, or commit changed after material preflight")
          << c.what;
      EXPECT_EQ(test::read_text_file(repo / "a.txt"), "keep me\n") << c.what;
      EXPECT_TRUE(fs::exists(repo / "untracked.txt")) << c.what;
    }
  }
}

TEST_F(GitRewrite, BranchDeletionNamesTheCapturedIdAndRefusesBadTargets) {
  const fs::path repo = committed_repo("r");
  git(repo, {"branch", "feature"});
  EXPECT_EQ(error_of(capture(repo, Op::delete_branch)), "invalid_args: delete_branch requires target");
  {
    GitArgvLog log(temp.path());
    for (const char* bad : {"-x", "--force", "   ", ""})
      EXPECT_EQ(error_of(capture(repo, Op::delete_branch, std::string(bad))), "invalid_args: invalid branch target")
          << bad;
    // Refused before the target is looked up.
    for (const auto& argv : log.hardened_commands())
      EXPECT_FALSE(argv.back().ends_with("^{commit}")) << testing::PrintToString(argv);
  }
  // Blanks around a name are kept in the reference, which then resolves to nothing.
  EXPECT_EQ(error_of(capture(repo, Op::delete_branch, " feature ")).substr(0, 18), "target_unverified:");

  auto facts = capture(repo, Op::delete_branch, "feature");
  ASSERT_TRUE(facts) << error_of(facts);
  EXPECT_EQ(facts->reference, "refs/heads/feature");
  EXPECT_EQ(facts->target_commit, head(repo));
  ASSERT_TRUE(execute_git_rewrite(*facts));
  EXPECT_NE(git_result(repo, {"rev-parse", "--verify", "refs/heads/feature"}).exit_code, 0);

  // A branch moved after the capture: update-ref refuses, and the branch stays.
  git(repo, {"branch", "moving"});
  auto moving = capture(repo, Op::delete_branch, "moving");
  ASSERT_TRUE(moving);
  git(repo, {"commit", "-q", "--allow-empty", "-m", "on main"});
  git(repo, {"branch", "-f", "moving", "HEAD"});
  git(repo, {"reset", "-q", "--hard", "HEAD~1"});
  EXPECT_EQ(error_of(execute_git_rewrite(*moving)).substr(0, 23), "destructive_git_failed:");
  EXPECT_EQ(git_result(repo, {"rev-parse", "--verify", "refs/heads/moving"}).exit_code, 0);
}

TEST_F(GitRewrite, CleanRemovesExactlyTheCapturedUntrackedPaths) {
  const fs::path repo = committed_repo("r");
  write(repo / ".gitignore", "*.log\n");
  git(repo, {"add", ".gitignore"});
  git(repo, {"commit", "-q", "-m", "ignore logs"});
  write(repo / "u1.txt", "1");
  write(repo / "dir/u2.txt", "2");
  write(repo / "name with space.txt", "3");
  write(repo / "kept.log", "ignored");
  write(repo / "a.txt", "tracked change\n");
  auto facts = capture(repo, Op::clean_untracked);
  ASSERT_TRUE(facts) << error_of(facts);
  std::vector<std::string> paths = facts->paths;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"dir/u2.txt", "name with space.txt", "u1.txt"}));
  write(repo / "later.txt", "made after the capture");
  ASSERT_TRUE(execute_git_rewrite(*facts));
  for (const char* gone : {"u1.txt", "dir/u2.txt", "name with space.txt"})
    EXPECT_FALSE(fs::exists(repo / gone)) << gone;
  for (const char* kept : {"later.txt", "kept.log", "a.txt"}) EXPECT_TRUE(fs::exists(repo / kept)) << kept;
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "tracked change\n");

  // Nothing untracked: the action runs no Git command to clean.
  fs::remove(repo / "later.txt");
  auto empty = capture(repo, Op::clean_untracked);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->paths.empty());
  GitArgvLog log(temp.path());
  auto done = execute_git_rewrite(*empty);
  ASSERT_TRUE(done) << error_of(done);
  for (const auto& argv : log.hardened_commands()) EXPECT_NE(argv.front(), "clean");
  EXPECT_EQ((*done)["output"]["exitCode"], 0);
  EXPECT_EQ((*done)["output"]["durationMs"], 0);
}

TEST(GitRewriteCommand, ARecordWithoutWhatItsOperationNeedsIsRefused) {
  GitPreflightFacts facts{.repo_path = "/r", .commit = std::string(40, 'c')};
  facts.operation = Op::reset_hard;
  EXPECT_EQ(error_of(destructive_git_command(facts)), "preflight_invalid: missing reset target object id");
  facts.operation = Op::delete_branch;
  facts.target_commit = std::string(40, 'a');
  EXPECT_EQ(error_of(destructive_git_command(facts)), "preflight_invalid: missing branch reference");
  facts.operation = Op::force_push_with_lease;
  facts.reference = "refs/heads/f";
  EXPECT_EQ(error_of(destructive_git_command(facts)), "preflight_invalid: missing captured push URL");
  facts.remote_url = "https://code.test/o/r.git";
  EXPECT_EQ(*destructive_git_command(facts),
            (std::vector<std::string>{"push", "--porcelain", "--force-with-lease=refs/heads/f:",
                                      "https://code.test/o/r.git", std::string(40, 'c') + ":refs/heads/f"}));
  facts.remote_commit = std::string(40, 'b');
  EXPECT_EQ((*destructive_git_command(facts))[2], "--force-with-lease=refs/heads/f:" + std::string(40, 'b'));
  facts.commit.reset();
  EXPECT_EQ(error_of(destructive_git_command(facts)), "preflight_invalid: missing force-push commit");
}

// The push URL is checked before the remote is reached.
TEST_F(GitRewrite, AForcePushNeedsOneCanonicalCredentialFreeUrl) {
  test::ScopedEnv host("ZORVIK_GIT_CODE_HOST", kTestCodeHost);
  const fs::path repo = committed_repo("r");
  EXPECT_EQ(error_of(capture(repo, Op::force_push_with_lease)).substr(0, 17), "remote_not_found:");
  EXPECT_EQ(error_of(capture(repo, Op::force_push_with_lease, std::nullopt, "-x")),
            "invalid_args: remote must be a simple Git remote name, not an option, URL, or refspec");
  git(repo, {"remote", "add", "origin", "https://code.test/o/r.git"});
  git(repo, {"remote", "set-url", "--add", "--push", "origin", "https://code.test/o/r.git"});
  git(repo, {"remote", "set-url", "--add", "--push", "origin", "https://code.test/o/other.git"});
  EXPECT_EQ(error_of(capture(repo, Op::force_push_with_lease)),
            "remote_unbound: material force push requires exactly one captured push URL");
  for (const char* url : {"https://user@code.test/o/r.git", "https://code.test:443/o/r.git", "file:///srv/r.git",
                          "git://code.test/o/r.git"}) {
    git(repo, {"remote", "add", "other", url});
    EXPECT_EQ(error_of(capture(repo, Op::force_push_with_lease, std::nullopt, "other")),
              "remote_unbound: material force push requires a canonical credential-free captured URL")
        << url;
    git(repo, {"remote", "remove", "other"});
  }
  git(repo, {"switch", "-q", "--detach"});
  EXPECT_EQ(error_of(capture(repo, Op::force_push_with_lease)), "detached_head: force-with-lease requires a branch");
}

class GitForcePush : public GitRewrite {};

TEST_F(GitForcePush, TheLeaseHoldsOnlyWhileTheRemoteIsAsCaptured) {
  ZORVIK_IN_PRIVATE_NETWORK();
  GitRemoteServer remote(*this);
  const fs::path bare = remote.bare("o/r");
  const fs::path repo = committed_repo("r");
  git(repo, {"push", "-q", bare.string(), "main"});
  const std::string published = head(repo);
  git(repo, {"remote", "add", "origin", "HTTPS://CODE.test/o/r"});

  // History rewritten locally; the force push replaces the remote branch captured.
  git(repo, {"commit", "-q", "--amend", "-m", "rewritten"});
  auto facts = capture(repo, Op::force_push_with_lease);
  ASSERT_TRUE(facts) << error_of(facts);
  EXPECT_EQ(facts->remote, "origin");
  EXPECT_EQ(facts->remote_url, "https://code.test/o/r.git");
  EXPECT_EQ(facts->reference, "refs/heads/main");
  EXPECT_EQ(facts->remote_commit, published);
  auto pushed = execute_git_rewrite(*facts);
  ASSERT_TRUE(pushed) << error_of(pushed);
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "main"})), head(repo));

  // The remote moves after the capture: the lease no longer holds and the remote keeps its branch.
  git(repo, {"commit", "-q", "--amend", "-m", "rewritten again"});
  auto stale = capture(repo, Op::force_push_with_lease);
  ASSERT_TRUE(stale) << error_of(stale);
  const fs::path other = committed_repo("other");
  git(other, {"commit", "-q", "--allow-empty", "-m", "someone else"});
  git(other, {"push", "-q", "--force", bare.string(), "main"});
  const std::string theirs = head(other);
  EXPECT_EQ(error_of(execute_git_rewrite(*stale)).substr(0, 23), "destructive_git_failed:");
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "main"})), theirs);

  // A branch the remote does not have: created while it still has none, refused once it has one.
  git(repo, {"switch", "-q", "-c", "fresh"});
  auto create = capture(repo, Op::force_push_with_lease);
  ASSERT_TRUE(create) << error_of(create);
  EXPECT_EQ(create->remote_commit, std::nullopt);
  ASSERT_TRUE(execute_git_rewrite(*create));
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "fresh"})), head(repo));

  git(repo, {"switch", "-q", "-c", "late"});
  auto late = capture(repo, Op::force_push_with_lease);
  ASSERT_TRUE(late) << error_of(late);
  git(other, {"push", "-q", bare.string(), "main:late"});
  EXPECT_EQ(error_of(execute_git_rewrite(*late)).substr(0, 23), "destructive_git_failed:");
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "late"})), theirs);
}

}  // namespace
}  // namespace zorvik::git
