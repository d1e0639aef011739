// The routine push: the gate's refusals on real repositories, its host-fact and remote-branch
// steps with a proving host-facts value against a real remote, the policy check of hand-built
// records, and the push of exactly the captured commit.
#include <gtest/gtest.h>

#include "core/git/git_fixture.h"
#include "core/git/git_remote_fixture.h"
#include "core/git/push.h"
#include "core/git/runner.h"

namespace zorvik::git {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

const std::string kPolicy(64, 'a');

RemoteHostFacts proving(const std::string& reference) {
  return RemoteHostFacts{.default_branch = "main",
                         .policy_sha256 = kPolicy,
                         .policy_ref = reference,
                         .non_deploy_proven = true,
                         .visibility = RemoteVisibility::private_remote};
}

class GitPushGate : public GitRepoTest {
 public:
  test::ScopedEnv host_{"ZORVIK_GIT_CODE_HOST", kTestCodeHost};
  std::string head(const fs::path& repo) const { return trimmed(git(repo, {"rev-parse", "HEAD"})); }
  // A committed repository on a feature branch with one canonical push URL.
  fs::path feature_repo(const std::string& name) const {
    const fs::path repo = committed_repo(name);
    git(repo, {"switch", "-q", "-c", "feature/x"});
    git(repo, {"remote", "add", "origin", "https://code.test/o/" + name});
    return repo;
  }
};

TEST(GitProtectedBranch, NamesAndPrefixesInAnyCase) {
  for (const char* name : {"main", "MAIN", "Trunk", "master", "staging", "production", "release/1", "Release/1",
                           "DEPLOY/x", "preview/a", "environment/prod"})
    EXPECT_TRUE(is_protected_branch(name)) << name;
  for (const char* name : {"", "feature/main", "mainline", "release", "my-release/1", "prod", "deploy"})
    EXPECT_FALSE(is_protected_branch(name)) << name;
}

TEST_F(GitPushGate, LocalRefusalsComeBeforeAnyRemoteIsRead) {
  const struct {
    const char* what;
    std::function<fs::path(GitPushGate&)> repo;
    std::optional<std::string> remote;
    std::string error;
  } cases[] = {
      {"detached",
       [](GitPushGate& t) {
         auto r = t.feature_repo("d");
         t.git(r, {"switch", "-q", "--detach"});
         return r;
       },
       std::nullopt, "detached_head: routine push refuses detached HEAD"},
      {"not a branch",
       [](GitPushGate& t) {
         auto r = t.feature_repo("t");
         t.git(r, {"tag", "v1"});
         t.write(r / ".git/HEAD", "ref: refs/tags/v1\n");
         return r;
       },
       std::nullopt, "protected_ref: routine push accepts only an attached refs/heads/* branch"},
      {"unborn",
       [](GitPushGate& t) {
         auto r = t.new_repo("u");
         t.git(r, {"switch", "-q", "-c", "feature/x"});
         return r;
       },
       std::nullopt, "unborn_head: routine push requires a committed HEAD"},
      {"MAIN",
       [](GitPushGate& t) {
         auto r = t.feature_repo("m");
         t.git(r, {"switch", "-q", "-c", "MAIN"});
         return r;
       },
       std::nullopt,
       "protected_branch: routine push refuses protected or release branch MAIN; this action requires an exact-action "
       "path"},
      {"Release/1",
       [](GitPushGate& t) {
         auto r = t.feature_repo("rel");
         t.git(r, {"switch", "-q", "-c", "Release/1"});
         return r;
       },
       std::nullopt,
       "protected_branch: routine push refuses protected or release branch Release/1; this action requires an "
       "exact-action path"},
      {"bad remote", [](GitPushGate& t) { return t.feature_repo("b"); }, "a..b",
       "invalid_args: remote must be a simple Git remote name, not an option, URL, or refspec"},
      {"no such remote", [](GitPushGate& t) { return t.feature_repo("n"); }, "upstream",
       "remote_not_found: git remote get-url failed with exit code 2; captured output contains the bounded diagnostic"},
      {"two push URLs",
       [](GitPushGate& t) {
         auto r = t.feature_repo("two");
         t.git(r, {"remote", "set-url", "--add", "--push", "origin", "https://code.test/o/two.git"});
         t.git(r, {"remote", "set-url", "--add", "--push", "origin", "https://code.test/o/three.git"});
         return r;
       },
       std::nullopt, "multiple_push_urls: routine push requires exactly one configured push URL"},
      {"SSH URL",
       [](GitPushGate& t) {
         auto r = t.feature_repo("ssh");
         t.git(r, {"remote", "set-url", "origin", "git@code.test:o/ssh.git"});
         return r;
       },
       std::nullopt, "step_up_required: routine push accepts only one canonical credential-free HTTPS GitHub URL"},
      {"user information",
       [](GitPushGate& t) {
         auto r = t.feature_repo("user");
         t.git(r, {"remote", "set-url", "origin", "https://me@code.test/o/user.git"});
         return r;
       },
       std::nullopt, "step_up_required: routine push accepts only one canonical credential-free HTTPS GitHub URL"},
      // Everything local holds: the fixed host facts prove nothing, so the visibility step ends it.
      {"feature/main",
       [](GitPushGate& t) {
         auto r = t.feature_repo("fm");
         t.git(r, {"switch", "-q", "-c", "feature/main"});
         return r;
       },
       std::nullopt,
       "step_up_required: the remote visibility could not be proven private; routine push is limited to known-private "
       "remotes"},
  };
  for (const auto& c : cases) {
    const fs::path repo = c.repo(*this);
    EXPECT_EQ(error_of(capture_routine_push_preflight({repo.string(), c.remote})), c.error) << c.what;
  }
  auto repo = feature_repo("pub");
  RemoteHostFacts pub = proving("refs/heads/feature/x");
  pub.visibility = RemoteVisibility::public_remote;
  EXPECT_EQ(error_of(check_routine_push({repo.string(), std::nullopt}, pub)),
            "step_up_required: the remote is public; routine push is limited to known-private remotes");
}

// The host-fact steps, each with one fact short of proof.
TEST_F(GitPushGate, HostFactsMustProveEveryPoint) {
  const fs::path repo = feature_repo("h");
  const std::string ref = "refs/heads/feature/x";
  const struct {
    std::function<void(RemoteHostFacts&)> weaken;
    std::string error;
  } cases[] = {
      {[](RemoteHostFacts& h) { h.default_branch = "FEATURE/X"; },
       "protected_branch: routine push refuses provider default branch FEATURE/X"},
      {[](RemoteHostFacts& h) { h.policy_sha256.reset(); },
       "step_up_required: deployment impact is unknown; routine push requires a signed per-repository non-deploy "
       "policy"},
      {[](RemoteHostFacts& h) { h.policy_sha256 = std::string(63, 'a'); },
       "step_up_required: deployment impact is unknown; routine push requires a signed per-repository non-deploy "
       "policy"},
      {[](RemoteHostFacts& h) { h.policy_sha256 = std::string(63, 'a') + "g"; },
       "step_up_required: deployment impact is unknown; routine push requires a signed per-repository non-deploy "
       "policy"},
      {[](RemoteHostFacts& h) { h.non_deploy_proven = false; },
       "step_up_required: the signed deployment policy does not prove this exact ref is non-deploy"},
      {[](RemoteHostFacts& h) { h.policy_ref = "refs/heads/feature/X"; },
       "step_up_required: the signed deployment policy does not prove this exact ref is non-deploy"},
      {[](RemoteHostFacts& h) { h.policy_ref.reset(); },
       "step_up_required: the signed deployment policy does not prove this exact ref is non-deploy"},
  };
  for (const auto& c : cases) {
    RemoteHostFacts host = proving(ref);
    c.weaken(host);
    EXPECT_EQ(error_of(check_routine_push({repo.string(), std::nullopt}, host)), c.error);
  }
}

// What the remote lists is read strictly: a second match or a malformed id is refused.
TEST_F(GitPushGate, AnAmbiguousOrMalformedRemoteIdIsRefused) {
  const fs::path repo = feature_repo("amb");
  const std::string ref = "refs/heads/feature/x";
  for (const std::string& listing :
       std::vector<std::string>{std::string(40, 'a') + "\t" + ref + "\n" + std::string(40, 'b') + "\t" + ref + "\n",
                                std::string(39, 'a') + "\t" + ref + "\n", "zz\t" + ref + "\r\n"}) {
    const fs::path script = temp.path() / "git";
    write(script, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = ls-remote ] && { printf '%s' '" + listing +
                      "'; exit 0; }; done\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    set_git_candidates_for_testing({script});
    EXPECT_EQ(error_of(check_routine_push({repo.string(), std::nullopt}, proving(ref))),
              "remote_ref_unverified: remote branch returned an ambiguous or malformed object id")
        << listing;
    reset_git_candidates_for_testing();
  }
}

TEST(GitPushPolicy, HandBuiltRecordsAgainstTheCall) {
  test::ScopedEnv host("ZORVIK_GIT_CODE_HOST", kTestCodeHost);
  const RoutinePushFacts good{.repo_path = "/home/u/r",
                              .git_dir = "/home/u/r/.git",
                              .git_common_dir = "/home/u/r/.git",
                              .branch = "feature/x",
                              .reference = "refs/heads/feature/x",
                              .commit = std::string(40, 'c'),
                              .remote = "origin",
                              .remote_url = "https://code.test/o/r.git",
                              .default_branch = "main",
                              .visibility = RemoteVisibility::private_remote,
                              .policy_sha256 = std::string(64, 'F'),
                              .policy_ref = "refs/heads/feature/x",
                              .non_deploy_proven = true};
  const Json args{{"repoPath", "/home/u/r/"}};
  EXPECT_TRUE(check_git_push_policy(args, good));
  EXPECT_TRUE(check_git_push_policy(Json{{"repoPath", "/home//u/r"}}, good));
  const std::string policy =
      "git_push_policy_invalid: routine Git push requires a valid host-signed policy for this exact non-deploy ref";
  const std::string malformed =
      "git_push_preflight_invalid: captured Git push facts are malformed, describe a different repository than the "
      "call, or have default/deployment impact";
  const struct {
    const char* what;
    std::function<void(RoutinePushFacts&, Json&)> change;
    std::string error;
  } cases[] = {
      {"not proven", [](RoutinePushFacts& f, Json&) { f.non_deploy_proven = false; }, policy},
      {"other ref", [](RoutinePushFacts& f, Json&) { f.policy_ref = "refs/heads/other"; }, policy},
      {"short digest", [](RoutinePushFacts& f, Json&) { f.policy_sha256 = std::string(40, 'a'); }, policy},
      {"relative repo", [](RoutinePushFacts& f, Json&) { f.repo_path = "home/u/r"; }, malformed},
      {"relative git dir", [](RoutinePushFacts& f, Json&) { f.git_dir = ".git"; }, malformed},
      {"reference", [](RoutinePushFacts& f, Json&) { f.reference = f.policy_ref = "refs/heads/other"; }, malformed},
      {"commit", [](RoutinePushFacts& f, Json&) { f.commit = "HEAD"; }, malformed},
      {"other host", [](RoutinePushFacts& f, Json&) { f.remote_url = "https://evil.test/o/r.git"; }, malformed},
      {"user", [](RoutinePushFacts& f, Json&) { f.remote_url = "https://code.test/o@x/r.git"; }, malformed},
      {"no .git", [](RoutinePushFacts& f, Json&) { f.remote_url = "https://code.test/o/r"; }, malformed},
      {"blank remote", [](RoutinePushFacts& f, Json&) { f.remote = " "; }, malformed},
      {"protected",
       [](RoutinePushFacts& f, Json&) {
         f.branch = "release/2";
         f.reference = f.policy_ref = "refs/heads/release/2";
       },
       malformed},
      {"default", [](RoutinePushFacts& f, Json&) { f.default_branch = "Feature/X"; }, malformed},
      {"unknown visibility", [](RoutinePushFacts& f, Json&) { f.visibility = RemoteVisibility::unknown; }, malformed},
      {"public", [](RoutinePushFacts& f, Json&) { f.visibility = RemoteVisibility::public_remote; }, malformed},
      {"other repository", [](RoutinePushFacts&, Json& a) { a["repoPath"] = "/home/u/r2"; }, malformed},
      {"subfolder", [](RoutinePushFacts&, Json& a) { a["repoPath"] = "/home/u/r/sub"; }, malformed},
      {"no repoPath", [](RoutinePushFacts&, Json& a) { a.erase("repoPath"); }, malformed},
      {"defaulted non-origin", [](RoutinePushFacts& f, Json&) { f.remote = "upstream"; },
       "git_push_preflight_invalid: host-defaulted routine Git push must capture the origin remote"},
  };
  for (const auto& c : cases) {
    RoutinePushFacts facts = good;
    Json call = args;
    c.change(facts, call);
    EXPECT_EQ(error_of(check_git_push_policy(call, facts)), c.error) << c.what;
  }
  RoutinePushFacts named = good;
  named.remote = "upstream";
  EXPECT_TRUE(check_git_push_policy(Json{{"repoPath", "/home/u/r"}, {"remote", "upstream"}}, named));
}

class GitPushRemote : public GitPushGate {};

// Steps 16 and 17 against the real remote, then the push itself from hand-built records.
TEST_F(GitPushRemote, TheRemoteBranchMustBeAbsentEqualOrAnAncestorAndOnlyTheCapturedCommitLeaves) {
  ZORVIK_IN_PRIVATE_NETWORK();
  GitRemoteServer remote(*this);
  const fs::path bare = remote.bare("o/p");
  const fs::path repo = feature_repo("p");
  const std::string ref = "refs/heads/feature/x";
  const RoutinePushRequest request{repo.string(), std::nullopt};

  // Absent on the remote: the push will create it.
  auto facts = check_routine_push(request, proving(ref));
  ASSERT_TRUE(facts) << error_of(facts);
  EXPECT_EQ(facts->remote_url, "https://code.test/o/p.git");
  EXPECT_EQ(facts->commit, head(repo));
  EXPECT_EQ(facts->policy_sha256, kPolicy);
  EXPECT_TRUE(check_git_push_policy(Json{{"repoPath", repo.string()}}, *facts));

  // The push takes the captured commit, not a later one; a dirty tree is reported, not pushed.
  const std::string captured = facts->commit;
  git(repo, {"commit", "-q", "--allow-empty", "-m", "after approval"});
  write(repo / "scratch.txt", "dirty");
  auto pushed = execute_git_push(*facts);
  ASSERT_TRUE(pushed) << error_of(pushed);
  EXPECT_EQ((*pushed)["dirty"], true);
  EXPECT_EQ((*pushed)["commit"], captured);
  EXPECT_EQ((*pushed)["visibility"], "private");
  EXPECT_EQ((*pushed)["defaultBranch"], "main");
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "feature/x"})), captured);

  // Equal and ancestor pass.
  git(repo, {"reset", "-q", "--hard", captured});
  fs::remove(repo / "scratch.txt");
  EXPECT_TRUE(check_routine_push(request, proving(ref))) << "equal";
  git(repo, {"commit", "-q", "--allow-empty", "-m", "ahead"});
  auto ahead = check_routine_push(request, proving(ref));
  ASSERT_TRUE(ahead) << error_of(ahead);
  auto clean = execute_git_push(*ahead);
  ASSERT_TRUE(clean) << error_of(clean);
  EXPECT_EQ((*clean)["dirty"], false);
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "feature/x"})), head(repo));

  // Diverged: not a fast-forward.
  git(repo, {"reset", "-q", "--hard", captured});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "diverged"});
  EXPECT_EQ(error_of(check_routine_push(request, proving(ref))),
            "non_fast_forward: routine push refuses a non-fast-forward branch update");

  // A remote commit this repository has never seen cannot be proven an ancestor.
  const fs::path other = committed_repo("other");
  git(other, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
  git(other, {"push", "-q", "--force", bare.string(), "HEAD:" + ref});
  EXPECT_EQ(error_of(check_routine_push(request, proving(ref))),
            "step_up_required: remote branch ancestry could not be proven locally; fetch and retry or use "
            "exact-action review");

  // The remote moved after the capture: the push without force is refused.
  git(repo, {"fetch", "-q", bare.string(), ref});
  git(repo, {"reset", "-q", "--hard", "FETCH_HEAD"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "on top"});
  auto before_move = check_routine_push(request, proving(ref));
  ASSERT_TRUE(before_move) << error_of(before_move);
  git(other, {"commit", "-q", "--allow-empty", "-m", "moved meanwhile"});
  git(other, {"push", "-q", bare.string(), "HEAD:" + ref});
  EXPECT_EQ(error_of(execute_git_push(*before_move)).substr(0, 12), "push_failed:");
  EXPECT_EQ(trimmed(git(bare, {"rev-parse", "feature/x"})), head(other));
}

}  // namespace
}  // namespace zorvik::git
