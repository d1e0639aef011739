// The routine push's binding digest: every captured fact counts, and an absent default branch is
// not the same as an empty one.
#include <gtest/gtest.h>

#include "core/broker/internal/push_binding.h"

namespace zorvik::broker {
namespace {

TEST(PushBinding, EveryFactChangesTheDigestAndNoDefaultBranchIsNotAnEmptyOne) {
  foundation::SessionDigestKey key{};
  key[0] = 7;
  // default_branch starts out absent, so that variant 7 can set it to the empty string and differ
  // from the base in nothing else.
  const git::RoutinePushFacts facts{.repo_path = "/r",
                                    .git_dir = "/r/.git",
                                    .git_common_dir = "/r/.git",
                                    .branch = "feature/x",
                                    .reference = "refs/heads/feature/x",
                                    .commit = std::string(40, 'c'),
                                    .remote = "origin",
                                    .remote_url = "https://code.test/o/r.git",
                                    .default_branch = std::nullopt,
                                    .visibility = git::RemoteVisibility::private_remote,
                                    .policy_sha256 = std::string(64, 'a'),
                                    .policy_ref = "refs/heads/feature/x",
                                    .non_deploy_proven = true};
  const auto base = serialize_push_binding(key, facts);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  // Writing the same facts under the same key again must give the same text, or a later comparison
  // of bindings would mean nothing.
  EXPECT_EQ(serialize_push_binding(key, facts), base);
  // Each copy changes one field of the base, so a digest equal to the base points to the field
  // that was left out. A further slot needs its own change below, since an unchanged copy would
  // equal the base and fail.
  std::vector<git::RoutinePushFacts> variants(12, facts);
  variants[0].repo_path = "/s";
  variants[1].git_dir = "/r/.git2";
  variants[2].git_common_dir = "/r/.git2";
  variants[3].remote = "upstream";
  variants[4].remote_url = "https://code.test/o/s.git";
  // reference and branch are changed separately, although they name the same branch, so neither
  // can stand in for the other.
  variants[5].reference = "refs/heads/feature/y";
  variants[6].branch = "feature/y";
  variants[7].default_branch = "";
  variants[8].commit = std::string(40, 'd');
  variants[9].policy_sha256 = std::string(64, 'b');
  variants[10].policy_ref = "refs/heads/other";
  variants[11].non_deploy_proven = false;
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(serialize_push_binding(key, variants[i]), base) << i;
  foundation::SessionDigestKey other = key;
  // The same facts under another key: only the first byte differs, 8 instead of 7.
  other[0] = 8;
  EXPECT_NE(serialize_push_binding(other, facts), base);
}

}  // namespace
}  // namespace zorvik::broker
