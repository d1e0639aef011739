// git.init's body on real folders: the branch-name rule, the folder checks that refuse before
// Git runs (or before anything is created), a folder inside another repository, a second init,
// and the result of a new repository.
#include <gtest/gtest.h>

#include "core/git/git_fixture.h"
#include "core/git/init.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;

TEST(GitInitialBranch, PlainNamesPassAndEveryOtherFormIsRefused) {
  const std::string length = "invalid_args: initialBranch must be 1..=128 characters";
  const std::string form =
      "invalid_args: initialBranch must be a plain Git branch name (letters, digits, '.', '_', '-', '/')";
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"main", "ok"},
      {"feature/x-1.2_b", "ok"},
      {std::string(128, 'b'), "ok"},
      {std::string(129, 'b'), length},
      {"", length},
      {"-x", form},
      {"/x", form},
      {"x.", form},
      {"x/", form},
      {"a..b", form},
      {"a//b", form},
      {"a@{b", form},
      {"a@b", form},
      {"x.lock", form},
      {"caf\u00e9", form},
      {"a b", form},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_initial_branch(c.name)), c.error) << c.name;
}

class GitInitBody : public GitRepoTest {
 protected:
  // The path is returned as joined, not resolved, so expectations about results pass it through
  // fs::canonical.
  fs::path folder(const std::string& name) const {
    const fs::path path = temp.path() / name;
    fs::create_directories(path);
    return path;
  }
};

// A missing branch and one of blanks both fall back to "main", and "  dev  " is trimmed to "dev"
// before it is used.
TEST_F(GitInitBody, ANewRepositoryOnTheBranchAsked) {
  const struct {
    std::string name;
    std::optional<std::string> asked;
    std::string branch;
  } cases[] = {
      {"absent", std::nullopt, "main"},
      {"blank", "   ", "main"},
      {"padded", "  dev  ", "dev"},
      {"nested", "feature/x-1.2_b", "feature/x-1.2_b"},
  };
  for (const auto& c : cases) {
    const fs::path repo = folder(c.name);
    auto init = git_init(repo.string(), c.asked);
    // Fatal, because the lines below read through the result, which holds no value after a
    // refusal.
    ASSERT_TRUE(init) << c.name << ": " << error_of(init);
    EXPECT_EQ(init->branch, c.branch);
    // Asks Git itself instead of relying on the returned branch. symbolic-ref also works before
    // the first commit, when HEAD names a branch that has no commit yet.
    EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/" + c.branch + "\n");
    EXPECT_EQ(init->repo_path, fs::canonical(repo).string());
    EXPECT_EQ(init->git_dir, (fs::canonical(repo) / ".git").string());
    EXPECT_EQ(init->output.exit_code, 0);
  }

  // The probe and the init run bare, without the hardened options; then the new repository is
  // opened as every Git tool opens one.
  const fs::path logged = folder("logged");
  {
    const test::TempDir scratch;
    // The inner scope ends the logging before the link case below; the log lives in a folder apart
    // from the repositories.
    GitArgvLog log(scratch.path());
    ASSERT_TRUE(git_init(logged.string(), "dev"));
    const auto invocations = log.invocations();
    // Guards the three indexed reads below; further Git calls after them are allowed.
    ASSERT_GE(invocations.size(), 3u);
    // Whole vectors are compared, so an option put in front would fail the test. The probe asks
    // whether the folder already lies in a repository, and must come before the init, which would
    // itself make the answer yes.
    EXPECT_EQ(invocations[0], (std::vector<std::string>{"rev-parse", "--show-toplevel"}));
    EXPECT_EQ(invocations[1], (std::vector<std::string>{"init", "--quiet", "--initial-branch=dev", "--",
                                                        fs::canonical(logged).string()}));
    EXPECT_EQ(invocations[2],
              (std::vector<std::string>{"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"}));
  }

  // Named through a link: the folder as resolved is what the result shows.
  const fs::path target = folder("target");
  fs::create_directory_symlink(target, temp.path() / "link");
  auto linked = git_init((temp.path() / "link").string(), std::nullopt);
  ASSERT_TRUE(linked) << error_of(linked);
  const Json json = git_init_json(*linked);
  EXPECT_EQ(json["repoPath"], fs::canonical(target).string());
  EXPECT_EQ(json["gitDir"], (fs::canonical(target) / ".git").string());
  EXPECT_EQ(json["branch"], "main");
  EXPECT_EQ(json["actionClass"], "write");
  // Four keys are checked by value above; the size pins the total, so a key added to the result
  // fails here.
  EXPECT_EQ(json.size(), 5u);
  EXPECT_TRUE(fs::is_directory(target / ".git"));
}

// Refusals that come before Git runs: none of them starts a process or creates anything.
TEST_F(GitInitBody, FolderRefusalsStartNoGit) {
  const fs::path with_file = folder("with-file");
  // A .git file is how Git marks linked worktrees and submodules, so a check for a .git directory
  // alone would miss this case.
  write(with_file / ".git", "gitdir: /elsewhere\n");
  const fs::path with_link = folder("with-link");
  // The link's target does not exist. A check that follows links would find nothing here, so the
  // refusal has to come from the link itself.
  fs::create_symlink(temp.path() / "nowhere", with_link / ".git");
  write(temp.path() / "file", "f\n");
  const fs::path missing = temp.path() / "missing";
  const fs::path ok = folder("ok");
  const std::string contains_git =
      "already_a_repository: that directory already contains .git; git.init never re-initializes an existing "
      "repository";
  // A path of blanks counts as missing, but other paths are not trimmed: the leading space in " "
  // + ok makes the path relative, and it is refused. The last two rows pair a good folder with a
  // bad branch, so only the branch can cause the refusal.
  const struct {
    std::string path;
    std::optional<std::string> branch;
    std::string error;
  } cases[] = {
      {with_file.string(), std::nullopt, contains_git},
      {with_link.string(), std::nullopt, contains_git},
      {"  ", std::nullopt, "invalid_args: repoPath is required"},
      {"relative/x", std::nullopt, "invalid_args: repoPath must be an explicit absolute path"},
      {" " + ok.string(), std::nullopt, "invalid_args: repoPath must be an explicit absolute path"},
      {missing.string(), std::nullopt,
       "directory_not_found: repoPath must name an existing directory (create it with files.mkdir first): No such "
       "file or directory"},
      {(temp.path() / "file").string(), std::nullopt, "not_a_directory: repoPath must name a directory"},
      {ok.string(), "a..b",
       "invalid_args: initialBranch must be a plain Git branch name (letters, digits, '.', '_', '-', '/')"},
      {ok.string(), std::string(129, 'b'), "invalid_args: initialBranch must be 1..=128 characters"},
  };
  const test::TempDir scratch;
  GitArgvLog log(scratch.path());
  for (const auto& c : cases) EXPECT_EQ(error_of(git_init(c.path, c.branch)), c.error) << c.path;
  // One log spans the whole table, so a Git start by any row would show here. The checks after it
  // cover the disk: the missing folder was not created, and the good folder got no .git from the
  // refused branches.
  EXPECT_TRUE(log.invocations().empty());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(ok / ".git"));
  EXPECT_TRUE(fs::is_regular_file(with_file / ".git"));
}

TEST_F(GitInitBody, NeverInsideAnotherRepositoryNorTwice) {
  const fs::path outer = committed_repo("outer");
  // The inner folder has no .git of its own and sits two levels down, so the refusal depends on
  // Git's search upwards, and the message names the outer root.
  const fs::path inner = outer / "deep" / "inner";
  fs::create_directories(inner);
  EXPECT_EQ(error_of(git_init(inner.string(), std::nullopt)),
            "already_a_repository: that directory is inside the existing repository at " +
                fs::canonical(outer).string() + "; git.init only creates a new repository outside every other one");
  EXPECT_FALSE(fs::exists(inner / ".git"));

  const fs::path fresh = folder("fresh");
  ASSERT_TRUE(git_init(fresh.string(), std::nullopt));
  // Asks for a different branch on purpose: HEAD still naming "main" afterwards shows that the
  // refused call left the first repository's branch alone.
  EXPECT_EQ(error_of(git_init(fresh.string(), "other")),
            "already_a_repository: that directory already contains .git; git.init never re-initializes an existing "
            "repository");
  EXPECT_EQ(git(fresh, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
}

}  // namespace
}  // namespace zorvik::git
