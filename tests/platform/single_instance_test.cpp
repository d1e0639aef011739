// One instance per user: the lock, the owner-only socket and the hand-over of a second start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "platform/single_instance.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

TEST(SingleInstance, SecondClaimHandsOverToTheFirst) {
  TempDir dir;
  // The test never creates this folder, so the mode checked below is the one the claim gave it.
  const auto folder = dir.path() / "data";
  auto first = platform::claim_single_instance(folder);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->server);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / platform::kInstanceSocketName).c_str(), &st), 0);
  // Only the group and other bits are masked: 0600 and 0700 would both pass, 0660 would leave 0060
  // and fail.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // Made while `first` still holds the folder: losing is no error, but a claim whose server is
  // empty.
  auto second = platform::claim_single_instance(folder);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->server);

  std::string received;
  // Reads on its own thread because the hand-over below runs on this one; `received` may be looked
  // at only after the join.
  std::jthread reader([&](std::stop_token stop) { received = first->server->next_message(stop).value_or("none"); });
  auto sent = platform::hand_over_to_running_instance(folder, R"({"args":["zs","zorvik://summon"]})");
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
  reader.join();
  EXPECT_EQ(received, R"({"args":["zs","zorvik://summon"]})");
}

TEST(SingleInstance, LockReleasedWithTheServerAndStaleSocketReplaced) {
  TempDir dir;
  {
    // The inner scope destroys the first claim, and its server with it, before the folder is
    // claimed again.
    auto first = platform::claim_single_instance(dir.path());
    ASSERT_TRUE(first && first->server);
  }
  // The socket file stays behind; the next claim takes over.
  auto again = platform::claim_single_instance(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->server);
}

TEST(SingleInstance, NobodyListeningFailsAfterPatience) {
  TempDir dir;
  // No claim was made on this folder, so the 200 ms patience runs without a listener.
  auto sent = platform::hand_over_to_running_instance(dir.path(), "x", std::chrono::milliseconds(200));
  EXPECT_FALSE(sent);
}

TEST(SingleInstance, LinkedDataFolderRefused) {
  TempDir dir;
  // The link's target exists, so the refusal cannot come from a dangling link.
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto claim = platform::claim_single_instance(dir.path() / "link");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().code, "refused");
}

}  // namespace
}  // namespace zorvik::test
