// The two rules both Git push captures apply: the remote-name rule and the canonical push URL of
// the configured code host; and the routine push record's JSON round trip.
#include <gtest/gtest.h>

#include "core/git/preflight.h"
#include "support/test_support.h"

namespace zorvik::git {
namespace {

TEST(GitRemoteName, SimpleNamesPassAndOptionsUrlsAndRefspecsFail) {
  for (const std::string& name :
       std::vector<std::string>{"origin", "upstream/main", "a.b_c-d", "A9", std::string(255, 'r')})
    EXPECT_TRUE(check_remote_name(name)) << name;
  for (const std::string& name :
       std::vector<std::string>{"", "-x", "--upload-pack=evil", "a..b", "a//b", "a@{1}", "a b", "https://h/o/r", "o:r",
                                "r\n", "é", std::string(256, 'r')}) {
    auto checked = check_remote_name(name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().code, "invalid_args");
    EXPECT_EQ(checked.error().message, "remote must be a simple Git remote name, not an option, URL, or refspec");
  }
}

TEST(GitCanonicalPushUrl, OnlyTheCodeHostsOwnerAndRepositoryForm) {
  const struct {
    const char* url;
    std::optional<std::string> canonical;
  } cases[] = {
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"  https://github.com/o/r  \n", "https://github.com/o/r.git"},
      {"HTTPS://GitHub.COM/Owner/Repo", "https://github.com/Owner/Repo.git"},
      {"https://github.com/o/r.git.git", "https://github.com/o/r.git.git"},
      {"https://github.com/o/r.GIT", "https://github.com/o/r.GIT.git"},
      {"Https://github.com/o/r.git", std::nullopt},
      {"http://github.com/o/r.git", std::nullopt},
      {"https://github.com:443/o/r.git", std::nullopt},
      {"https://user@github.com/o/r.git", std::nullopt},
      {"https://user:token@github.com/o/r.git", std::nullopt},
      {"https://github.com/o/r.git?x=1", std::nullopt},
      {"https://github.com/o/r.git#f", std::nullopt},
      {"https://github.com/o/r%2e.git", std::nullopt},
      {"https://github.com/o\\r.git", std::nullopt},
      {"https://github.com/o/.git", std::nullopt},
      {"https://github.com/o/r.git/", std::nullopt},
      {"https://github.com/o/r/x.git", std::nullopt},
      {"https://github.com/o//r.git", std::nullopt},
      {"https://github.com/../r.git", std::nullopt},
      {"https://github.com/./r.git", std::nullopt},
      {"https://github.com/o", std::nullopt},
      {"https://github.com", std::nullopt},
      {"https://github.com/o@x/r.git", std::nullopt},
      {"https://github.example/o/r.git", std::nullopt},
      {"https://evil.com/github.com/o/r.git", std::nullopt},
      {"git@github.com:o/r.git", std::nullopt},
      {"ssh://git@github.com/o/r.git", std::nullopt},
      {"file:///srv/o/r.git", std::nullopt},
      {"git://github.com/o/r.git", std::nullopt},
  };
  test::ScopedEnv no_setting("ZORVIK_GIT_CODE_HOST", std::nullopt);
  for (const auto& c : cases) EXPECT_EQ(canonical_push_url(c.url), c.canonical) << c.url;
}

TEST(GitCanonicalPushUrl, TheCodeHostIsASetting) {
  {
    test::ScopedEnv host("ZORVIK_GIT_CODE_HOST", "Code.Example");
    EXPECT_EQ(canonical_push_url("https://CODE.example/o/r"), "https://code.example/o/r.git");
    EXPECT_EQ(canonical_push_url("https://github.com/o/r.git"), std::nullopt);
  }
  // A value that is no plain host name is not used.
  test::ScopedEnv bad("ZORVIK_GIT_CODE_HOST", "evil.com/x");
  EXPECT_EQ(canonical_push_url("https://github.com/o/r.git"), "https://github.com/o/r.git");
}

TEST(GitRoutinePushFacts, TheRecordSurvivesItsJsonAndThePolicyCanBeLeftOut) {
  RoutinePushFacts facts{.repo_path = "/r",
                         .git_dir = "/r/.git",
                         .git_common_dir = "/r/.git",
                         .branch = "feature/x",
                         .reference = "refs/heads/feature/x",
                         .commit = std::string(40, 'a'),
                         .remote = "origin",
                         .remote_url = "https://github.com/o/r.git",
                         .default_branch = std::nullopt,
                         .visibility = RemoteVisibility::private_remote,
                         .policy_sha256 = std::string(64, 'b'),
                         .policy_ref = "refs/heads/feature/x",
                         .non_deploy_proven = true};
  auto back = read_routine_push_facts(routine_push_facts_json(facts, true));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, facts);
  const Json without = routine_push_facts_json(facts, false);
  EXPECT_FALSE(without.contains("policySha256"));
  EXPECT_TRUE(without["defaultBranch"].is_null());
  auto stripped = read_routine_push_facts(without);
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(stripped->non_deploy_proven);
  EXPECT_EQ(stripped->commit, facts.commit);
  Json broken = without;
  broken.erase("commit");
  EXPECT_EQ(read_routine_push_facts(broken).error().code, "git_push_preflight_invalid");
}

}  // namespace
}  // namespace zorvik::git
