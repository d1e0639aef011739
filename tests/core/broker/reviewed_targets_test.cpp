// Deleting an approved target only while it is what the owner reviewed: changed contents, a new
// entry or another executable refuse and delete nothing; links are removed, not followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "core/broker/internal/reviewed_targets.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

class ReviewedDeleteTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path home = temp.path() / "home";
  test::ScopedEnv home_env{"HOME", home.string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  fs::path folder = home / "old-project";
  host_pin::HostIdentity identity;
  host_pin::HostPin pin;

  void SetUp() override {
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a.txt") << "abc";
    std::ofstream(folder / "sub" / "b.txt") << "0123456789";
    identity.content_sha256 = sha256_hex_text("program");
    identity.path_sha256 = sha256_hex_text("path");
    identity.trust = std::string(host_pin::kTrustLabel);
    identity.size = 10;
    auto made = host_pin::establish_read_only_host_pin([this] { return Result<host_pin::HostIdentity>(identity); });
    ASSERT_TRUE(made);
    pin = *made;
  }

  DeleteTargetFacts review() {
    auto facts = delete_target::check_delete_target(folder, true);
    EXPECT_TRUE(facts) << facts.error().message;
    return facts.value_or(DeleteTargetFacts{});
  }
  std::string refusal(const Result<Json>& r) { return r ? std::string("deleted") : r.error().code + ": " + r.error().message; }
};

TEST_F(ReviewedDeleteTest, ReviewedFactsDescribeTheWholeTree) {
  const DeleteTargetFacts facts = review();
  EXPECT_EQ(facts.canonical_path, fs::canonical(folder).string());
  EXPECT_EQ(facts.kind, "directory");
  EXPECT_EQ(facts.entries, 4U);
  EXPECT_EQ(facts.bytes, 13U);
  EXPECT_EQ(facts.identity_sha256.size(), 64U);
  EXPECT_EQ(delete_target::check_delete_target(folder, false).error().code, "invalid_args");
  EXPECT_EQ(delete_target::check_delete_target(home, true).error().code, "refused");
  EXPECT_EQ(delete_target::check_delete_target(temp.path(), true).error().code, "refused");
  EXPECT_EQ(delete_target::check_delete_target(home / "missing", false).error().code, "not_found");
}

TEST_F(ReviewedDeleteTest, AChangeAfterReviewRefusesAndDeletesNothing) {
  const std::string changed = fs::canonical(folder).string() +
                              " changed after review (contents or identity differ); the approval was not used and "
                              "nothing was deleted";
  DeleteTargetFacts reviewed = review();
  // Same path, size and entry count; one byte differs.
  std::ofstream(folder / "a.txt") << "abd";
  EXPECT_EQ(refusal(execute_files_delete(pin, reviewed)), "target_changed: " + changed);
  reviewed = review();
  std::ofstream(folder / "sub" / "c.txt") << "";
  EXPECT_EQ(refusal(execute_files_delete(pin, reviewed)), "target_changed: " + changed);
  reviewed = review();
  fs::rename(folder / "sub" / "c.txt", folder / "sub" / "d.txt");
  EXPECT_EQ(refusal(execute_files_delete(pin, reviewed)), "target_changed: " + changed);
  EXPECT_TRUE(fs::exists(folder / "a.txt"));

  reviewed = review();
  identity.size = 11;  // the running program was replaced since the pin was taken
  EXPECT_EQ(refusal(execute_files_delete(pin, reviewed)).substr(0, 22), "host_integrity_failed:");
  EXPECT_TRUE(fs::exists(folder));
  identity.size = 10;
  auto deleted = execute_files_delete(pin, reviewed);
  ASSERT_TRUE(deleted) << deleted.error().message;
  // The folder, a.txt, sub, b.txt and d.txt.
  EXPECT_EQ(*deleted,
            (Json{{"path", fs::canonical(home).string() + "/old-project"}, {"kind", "dir"}, {"entriesRemoved", 5}}));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ReviewedDeleteTest, ALinkIsRemovedNotWhatItPointsTo) {
  fs::create_directory_symlink(folder, home / "shortcut");
  auto facts = delete_target::check_delete_target(home / "shortcut", false);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->kind, "symlink");
  EXPECT_EQ(facts->entries, 1U);
  EXPECT_EQ(refusal(execute_files_delete(pin, *facts)), "deleted");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "shortcut")));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

}  // namespace
}  // namespace zorvik::broker
