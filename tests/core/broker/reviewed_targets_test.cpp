// Deleting an approved target only while it is what the owner reviewed: changed contents, a new
// entry or another executable refuse and delete nothing; links are removed, not followed. The
// description and the deletion are bounded: the kernel's files and special files are refused at
// once, and the turn's stop, the emergency stop and the time limit end them as they go.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>

#include "base/crypto.h"
#include "core/broker/internal/reviewed_targets.h"
#include "core/foundation/input_halt.h"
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
  toolkit::HostIdentity identity;
  toolkit::HostPin pin;

  void SetUp() override {
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a.txt") << "abc";
    std::ofstream(folder / "sub" / "b.txt") << "0123456789";
    identity.content_sha256 = sha256_hex_text("program");
    identity.path_sha256 = sha256_hex_text("path");
    identity.trust = std::string(toolkit::kTrustLabel);
    identity.size = 10;
    auto made = toolkit::establish_read_only_host_pin([this] { return Result<toolkit::HostIdentity>(identity); });
    ASSERT_TRUE(made);
    pin = *made;
  }

  DeleteTargetFacts review() {
    auto facts = foundation::check_delete_target(folder, true);
    EXPECT_TRUE(facts) << facts.error().message;
    return facts.value_or(DeleteTargetFacts{});
  }
  template <typename T>
  std::string refusal(const Result<T>& r) {
    return r ? std::string("deleted") : r.error().code + ": " + r.error().message;
  }
};

TEST_F(ReviewedDeleteTest, ReviewedFactsDescribeTheWholeTree) {
  const DeleteTargetFacts facts = review();
  EXPECT_EQ(facts.canonical_path, fs::canonical(folder).string());
  EXPECT_EQ(facts.kind, "directory");
  // a.txt, sub and sub/b.txt: the folder itself is not among its entries.
  EXPECT_EQ(facts.entries, 3U);
  EXPECT_EQ(facts.bytes, 13U);
  EXPECT_EQ(facts.identity_sha256.size(), 64U);

  const std::string whole_home =
      "invalid_args: refusing to delete the whole home directory. Name the directory you mean.";
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {"/", "invalid_args: refusing to delete the filesystem root. Name the directory you mean."},
      {home, whole_home},
      {home / "." / "", whole_home},
      {temp.path(), whole_home},  // it holds the home folder
      {home / "missing", "path_not_found: " + fs::canonical(home).string() + "/missing does not exist"},
  };
  for (const auto& [path, expected] : refused)
    EXPECT_EQ(refusal(foundation::check_delete_target(path, true)), expected) << path;
  EXPECT_EQ(refusal(foundation::check_delete_target(folder, false)),
            "not_empty: " + fs::canonical(folder).string() +
                " is not empty. Pass recursive to delete it and everything in it.");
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
  auto facts = foundation::check_delete_target(home / "shortcut", false);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->kind, "symlink");
  EXPECT_EQ(facts->entries, 0U);
  EXPECT_EQ(facts->bytes, 0U);
  EXPECT_EQ(refusal(execute_files_delete(pin, *facts)), "deleted");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "shortcut")));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

// The refusals come in their order (root, home, this system's state, the kernel), the data
// folder is off limits except the assistant's workspace, and each kind is described and removed
// as reviewed: a link alone, an empty folder as one entry, a file by its size.
TEST_F(ReviewedDeleteTest, EachKindIsDescribedAndRemovedAsReviewed) {
  const fs::path data = home / ".zorvik-studio";
  fs::create_directories(data / "workspace" / "notes");
  std::ofstream(data / "ledger.sqlite3") << "ledger";
  std::ofstream(data / "workspace" / "notes" / "draft.txt") << "draft";
  fs::create_directory(home / "empty");
  fs::create_directory(home / "empty-too");
  const std::string real_home = fs::canonical(home).string();
  const std::string state = " because Quillmere state at " + real_home +
                            "/.zorvik-studio and everything inside it requires an explicit governed maintenance "
                            "operation";
  struct Case {
    fs::path path;
    bool recursive;
    std::string described;  // "kind entries bytes", or the refusal
    std::string deleted;    // the outcome's JSON, or the refusal
  };
  const std::vector<Case> cases = {
      {"/", true, "invalid_args: refusing to delete the filesystem root. Name the directory you mean.",
       "invalid_args: refusing to delete the filesystem root. Name the directory you mean."},
      {data, true, "protected_path: refusing to delete " + real_home + "/.zorvik-studio" + state,
       "protected_path: refusing to delete " + real_home + "/.zorvik-studio" + state},
      {data / "ledger.sqlite3", false,
       "protected_path: refusing to delete " + real_home + "/.zorvik-studio/ledger.sqlite3" + state,
       "protected_path: refusing to delete " + real_home + "/.zorvik-studio/ledger.sqlite3" + state},
      {data / "workspace" / "notes", true, "directory 1 5",
       R"({"entriesRemoved":2,"kind":"dir","path":")" + real_home + R"(/.zorvik-studio/workspace/notes"})"},
      {home / "empty", false, "directory 0 0",
       R"({"entriesRemoved":1,"kind":"dir","path":")" + real_home + R"(/empty"})"},
      {home / "empty-too", true, "directory 0 0",
       R"({"entriesRemoved":1,"kind":"dir","path":")" + real_home + R"(/empty-too"})"},
      {folder / "a.txt", false, "file 1 3",
       R"({"entriesRemoved":1,"kind":"file","path":")" + real_home + R"(/old-project/a.txt"})"},
  };
  for (const Case& c : cases) {
    auto facts = foundation::check_delete_target(c.path, c.recursive);
    EXPECT_EQ(facts ? facts->kind + " " + std::to_string(facts->entries) + " " + std::to_string(facts->bytes)
                    : refusal(facts),
              c.described)
        << c.path;
    auto deleted = foundation::serialize_delete_outcome(c.path, c.recursive);
    EXPECT_EQ(deleted ? deleted->dump() : refusal(deleted), c.deleted) << c.path;
  }
  EXPECT_TRUE(fs::exists(data / "ledger.sqlite3"));
  EXPECT_TRUE(fs::exists(data / "workspace"));
  EXPECT_FALSE(fs::exists(home / "empty"));

  // The fingerprint is the path, the kind and the two counts (64-bit little-endian) and nothing
  // else: a same-size edit keeps it, and only the tree digest tells the two reviews apart.
  auto before = foundation::check_delete_target(folder / "sub" / "b.txt", false);
  ASSERT_TRUE(before) << refusal(before);
  std::string fields = fs::canonical(folder).string() + "/sub/b.txtfile";
  fields += std::string("\x01\0\0\0\0\0\0\0\x0a\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(before->fingerprint, sha256_hex_text(fields));
  std::ofstream(folder / "sub" / "b.txt") << "9876543210";
  auto after = foundation::check_delete_target(folder / "sub" / "b.txt", false);
  ASSERT_TRUE(after) << refusal(after);
  EXPECT_EQ(after->fingerprint, before->fingerprint);
  EXPECT_NE(after->identity_sha256, before->identity_sha256);
}

// A size change between review and execution changes the fingerprint; the approval then deletes
// nothing. The same road serves files.delete, which resolves the path as the call wrote it.
TEST_F(ReviewedDeleteTest, ASizeChangeAfterReviewRefusesAndTheDirectRoadSharesTheBody) {
  const DeleteTargetFacts reviewed = review();
  std::ofstream(folder / "a.txt", std::ios::app) << "more";
  auto fresh = foundation::check_delete_target(folder, true);
  ASSERT_TRUE(fresh) << refusal(fresh);
  EXPECT_NE(fresh->fingerprint, reviewed.fingerprint);
  EXPECT_EQ(refusal(execute_files_delete(pin, reviewed)).substr(0, 15), "target_changed:");
  EXPECT_TRUE(fs::exists(folder / "a.txt"));

  EXPECT_EQ(refusal(execute_files_delete_direct(pin, "~/.zorvik-studio", true)).substr(0, 15), "protected_path:");
  EXPECT_EQ(refusal(execute_files_delete_direct(pin, "~/", true)),
            "invalid_args: refusing to delete the whole home directory. Name the directory you mean.");
  auto deleted = execute_files_delete_direct(pin, "~/old-project", true);
  ASSERT_TRUE(deleted) << refusal(deleted);
  EXPECT_EQ((*deleted)["entriesRemoved"], 4);  // the folder, a.txt, sub and sub/b.txt
  EXPECT_FALSE(fs::exists(folder));
}

// The kernel's own files are views of the kernel, not stored files: reading /proc/self/pagemap
// whole takes many minutes, and a FIFO blocks whoever opens it. Each is refused before anything
// is opened, also when a link in the home folder leads there; the link itself may go.
TEST_F(ReviewedDeleteTest, KernelFilesAndSpecialFilesAreRefusedAtOnce) {
  fs::create_directory_symlink("/proc/self", home / "self");
  ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
  const std::string kernel =
      " is on one of the kernel's own file systems (such as /proc, /sys or /dev), not a "
      "stored file; it cannot be deleted";
  const std::string pagemap = (fs::canonical("/proc/self") / "pagemap").string();
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/proc/self/pagemap", "protected_path: " + pagemap + kernel},
      {home / "self" / "pagemap", "protected_path: " + pagemap + kernel},
      {"/sys/kernel", "protected_path: /sys/kernel" + kernel},
      {"/dev/null", "protected_path: /dev/null" + kernel},
      {home / "pipe", "unsupported_file_type: " + fs::canonical(home).string() +
                          "/pipe is a FIFO, socket or device; only files, folders and links can be deleted"},
  };
  for (const auto& [path, expected] : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal(foundation::check_delete_target(path, true)), expected);
    EXPECT_EQ(refusal(foundation::serialize_delete_outcome(path, true)), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
  }
  auto link = foundation::check_delete_target(home / "self", false);
  ASSERT_TRUE(link) << refusal(link);
  EXPECT_EQ(link->kind, "symlink");
  EXPECT_TRUE(fs::exists(home / "pipe"));
}

class DeleteBoundsTest : public ReviewedDeleteTest {
 protected:
  fs::path big = home / "big";

  void SetUp() override {
    ReviewedDeleteTest::SetUp();
    for (int d = 0; d < 20; ++d) {
      fs::create_directories(big / std::to_string(d));
      for (int f = 0; f < 100; ++f) std::ofstream(big / std::to_string(d) / std::to_string(f)) << f;
    }
  }
  void TearDown() override {
    foundation::test_seams::set_entry_observer(nullptr);
    foundation::input_halt_release(nullptr);
  }
  // Describes the big tree, calling `engage` once 500 entries are counted; the count reached
  // when the description ended, its refusal and how long it ran after the stop.
  struct Ended {
    std::string refusal;
    std::uint64_t counted = 0;
    std::chrono::steady_clock::duration after_stop{};
  };
  Ended describe_stopping_at_500(const std::function<void()>& engage, std::stop_token stop = {}) {
    Ended ended;
    std::chrono::steady_clock::time_point stopped_at{};
    foundation::test_seams::set_entry_observer([&](std::uint64_t counted) {
      ended.counted = counted;
      if (counted == 500) {
        stopped_at = std::chrono::steady_clock::now();
        engage();
      }
    });
    ended.refusal = refusal(foundation::check_delete_target(big, true, foundation::Bounds{std::move(stop)}));
    ended.after_stop = std::chrono::steady_clock::now() - stopped_at;
    foundation::test_seams::set_entry_observer(nullptr);
    return ended;
  }
};

TEST_F(DeleteBoundsTest, TheTurnsStopAndTheEmergencyStopEndADescriptionAsItGoes) {
  auto whole = foundation::check_delete_target(big, true);
  ASSERT_TRUE(whole) << refusal(whole);
  EXPECT_EQ(whole->entries, 2020U);

  std::stop_source turn;
  Ended ended = describe_stopping_at_500([&] { turn.request_stop(); }, turn.get_token());
  EXPECT_EQ(ended.refusal, "cancelled: Stopped by user while reading " + fs::canonical(big).string() + ".");
  EXPECT_EQ(ended.counted, 500U);
  EXPECT_LT(ended.after_stop, std::chrono::seconds(1));

  ended = describe_stopping_at_500([] { foundation::engage_input_halt("you pressed STOP ALL", false); });
  EXPECT_EQ(ended.refusal.substr(0, 13), "input_halted:");
  EXPECT_EQ(ended.counted, 500U);
  // A deletion under the engaged stop removes nothing.
  EXPECT_EQ(refusal(foundation::serialize_delete_outcome(big, true)).substr(0, 13), "input_halted:");
  foundation::input_halt_release(nullptr);

  EXPECT_EQ(refusal(foundation::check_delete_target(big, true, foundation::Bounds{{}, std::chrono::milliseconds(0)})),
            "timeout: reading " + fs::canonical(big).string() + " ran past its time limit; name a smaller folder");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(
      refusal(foundation::serialize_delete_outcome(big, true, foundation::Bounds{stopped.get_token()})).substr(0, 10),
      "cancelled:");
  EXPECT_EQ(foundation::check_delete_target(big, true)->entries, 2020U) << "nothing was removed";
}

// Past 100000 entries a listing stops and counts one more for the rest; the deletion still
// removes everything, the folder included.
TEST_F(DeleteBoundsTest, AFolderPastTheEntryBoundIsCountedToTheBoundPlusOne) {
  const fs::path wide = home / "wide";
  fs::create_directory(wide);
  for (int i = 0; i < 100005; ++i) std::ofstream(wide / std::to_string(i));
  auto facts = foundation::check_delete_target(wide, true);
  ASSERT_TRUE(facts) << refusal(facts);
  EXPECT_EQ(facts->entries, 100001U);
  auto deleted = foundation::serialize_delete_outcome(wide, true);
  ASSERT_TRUE(deleted) << refusal(deleted);
  EXPECT_EQ((*deleted)["entriesRemoved"], 100006);
  EXPECT_FALSE(fs::exists(wide));
}

}  // namespace
}  // namespace zorvik::broker
