// Opening a repository from a caller's path on real repositories: the canonical root from a
// subfolder or a link, each refusal with its code, branch and HEAD in their states, and the path
// lists the Git tools accept.
#include <gtest/gtest.h>

#include "core/git/git_fixture.h"
#include "core/git/repository.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;

class GitRepository_ : public GitRepoTest {};

TEST_F(GitRepository_, AnyFolderOfTheRepositoryOpensItsCanonicalRoot) {
  const fs::path repo = committed_repo("r");
  fs::create_directories(repo / "sub" / "deeper");
  fs::create_directory_symlink(repo, temp.path() / "link");
  const fs::path root = fs::canonical(repo);
  for (const std::string& given : {repo.string(), repo.string() + "/", (repo / "sub" / "deeper").string(),
                                   (temp.path() / "link" / "sub").string(), repo.string() + "/sub/../sub"}) {
    auto opened = open_git_repository(given);
    ASSERT_TRUE(opened) << given << ": " << error_of(opened);
    EXPECT_EQ(opened->root, root) << given;
    EXPECT_EQ(opened->git_dir, root / ".git") << given;
    EXPECT_EQ(opened->common_dir, root / ".git") << given;
  }
}

TEST_F(GitRepository_, RefusalsNameWhatIsWrong) {
  const fs::path repo = committed_repo("r");
  write(temp.path() / "file", "x");
  fs::create_directories(temp.path() / "plain");
  // A worktree whose Git directory lies elsewhere, and a linked worktree of another checkout.
  fs::create_directories(temp.path() / "separate");
  git(temp.path() / "separate", {"init", "-q", "--separate-git-dir", (temp.path() / "elsewhere.git").string()});
  git(repo, {"worktree", "add", "-q", (temp.path() / "linked").string()});
  const fs::path aliased = committed_repo("aliased");
  git(aliased, {"config", "alias.st", "status"});

  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "invalid_args: repoPath is required"},
      {" \t", "invalid_args: repoPath is required"},
      {"relative/r", "invalid_args: repoPath must be an explicit absolute path"},
      {"~/r", "invalid_args: repoPath must be an explicit absolute path"},
      {(temp.path() / "missing").string(),
       "repo_not_found: repository path cannot be opened: No such file or directory"},
      {(temp.path() / "file").string(), "not_a_directory: repoPath must name a directory"},
      {(temp.path() / "plain").string(),
       "not_a_repository: git rev-parse failed with exit code 128; captured output contains the bounded diagnostic"},
      {(temp.path() / "separate").string(),
       "git_metadata_outside_repository: Git metadata must remain inside the canonical authorized repository boundary"},
      {(temp.path() / "linked").string(),
       "git_metadata_outside_repository: Git metadata must remain inside the canonical authorized repository boundary"},
      {aliased.string(),
       "git_config_untrusted: --local Git configuration contains executable, credential, include, rewrite, filter, "
       "hook, proxy, or transport settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(open_git_repository(c.path)), c.error) << c.path;
}

TEST_F(GitRepository_, BranchAndHeadInEachState) {
  const fs::path fresh = new_repo("fresh");
  EXPECT_EQ(*git_current_branch(fresh), "main");
  EXPECT_EQ(*git_head_commit(fresh), std::nullopt);

  const fs::path repo = committed_repo("r");
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(*git_current_branch(repo), "main");
  EXPECT_EQ(*git_head_commit(repo), head.substr(0, head.size() - 1));
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(*git_current_branch(repo), std::nullopt);
  EXPECT_EQ(*git_head_commit(repo), head.substr(0, head.size() - 1));

  // HEAD naming something that is no branch: Git fails with neither 0 nor 1.
  write(repo / ".git" / "HEAD", "ref: refs/bad..name\n");
  EXPECT_EQ(error_of(git_current_branch(repo)), "branch_failed: could not derive the current Git branch");
}

TEST(GitCommitPaths, ListsAndPathsAreChecked) {
  const std::string long_path(8192, 'a');
  const struct {
    std::vector<std::string> paths;
    bool all;
    std::string error;
  } cases[] = {
      {{}, true, "ok"},
      {{}, false, "invalid_args: at least one path is required"},
      {std::vector<std::string>(257, "a"), false, "invalid_args: 257 paths exceeds the cap of 256"},
      {std::vector<std::string>(256, "a"), false, "ok"},
      {{"a", ""}, false, "invalid_args: paths cannot be empty or contain NUL bytes"},
      {{std::string("a\0b", 3)}, false, "invalid_args: paths cannot be empty or contain NUL bytes"},
      {{long_path}, false, "ok"},
      {{long_path + "a"}, false, "invalid_args: path is 8193 bytes; the cap is 8192"},
      {{"..\\x"},
       false,
       "invalid_args: path \"..\\\\x\" must stay relative to the repository and cannot contain parent traversal"},
      {{"a/../b"},
       false,
       "invalid_args: path \"a/../b\" must stay relative to the repository and cannot contain parent traversal"},
      {{"/etc/passwd"},
       false,
       "invalid_args: path \"/etc/passwd\" must stay relative to the repository and cannot contain parent traversal"},
      {{"C:x"},
       false,
       "invalid_args: path \"C:x\" must stay relative to the repository and cannot contain parent traversal"},
      {{"./a"}, false, "ok"},
      {{"a..b/c.d"}, false, "ok"},
      {{"./."}, false, "invalid_args: path \"./.\" does not name a scoped repository path"},
      {{"/\t\x01\"\xC3\xA9"},
       false,
       "invalid_args: path \"/\\t\\u{1}\\\"\xC3\xA9\" must stay relative to the repository and cannot contain "
       "parent traversal"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(check_commit_paths(c.paths, c.all)), c.error) << testing::PrintToString(c.paths).substr(0, 80);
}

}  // namespace
}  // namespace zorvik::git
