// The undo engine's object checks on real files: the authorised parent folder (a link in its
// place, a file, a missing one), the mutation descriptor (links, hard links, its shared lock),
// recorded objects by identity, the comparison of an open file with a recorded state member by
// member, deletion by descriptor and the bounded content digest of a target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/files/object_checks.h"
#include "core/files/overwrite.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;

using zorvik::test::outcome;

using zorvik::test::write_file;

using zorvik::test::run_ok;

// Fixture for the tests below. GoogleTest builds a new one for every test, so files, links and
// locks left by one test cannot reach the next.
class ObjectChecks : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Built from temp, so temp must stay declared above it: members are initialised in declaration
  // order.
  fs::path dir = temp.path() / "work";
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(ObjectChecks, AuthorizedParentIsTheRealFolderNeverALinkOrAFile) {
  auto opened = open_authorized_parent(dir);
  ASSERT_TRUE(opened) << opened.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The expected identity comes from a separate stat of the path, so the check does not rest on
  // the function's own answer.
  EXPECT_EQ(opened->identity, file_identity_from(st.st_dev, st.st_ino));

  // A link put where the folder was authorised (it resolves to a real folder all the same).
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
  write_file(dir / "plain.txt", "x");
  const std::string not_a_folder = "path_changed: the parent folder is a link or is not a folder";
  EXPECT_EQ(outcome(open_authorized_parent(temp.path() / "linked")), not_a_folder);
  EXPECT_EQ(open_authorized_parent(dir / "plain.txt").error().code, "path_changed");
  EXPECT_EQ(open_authorized_parent(dir / "absent").error().code, "path_not_found");
  // A relative path is refused with a code of its own rather than being resolved against the
  // current folder.
  EXPECT_EQ(open_authorized_parent("relative/dir").error().code, "invalid_authorization_path");
}

TEST_F(ObjectChecks, MutationHandleRefusesLinksAndHardLinksAndKeepsWritersOut) {
  const fs::path file = dir / "a.txt";
  write_file(file, "hello");
  fs::create_symlink(file, dir / "link.txt");
  EXPECT_EQ(open_mutation_handle(dir / "link.txt").error().code, "symlink_refused");
  write_file(dir / "twice.txt", "x");
  // After this both names lead to one inode with a link count of 2, so a change made through
  // twice.txt would also show in second.txt.
  fs::create_hard_link(dir / "twice.txt", dir / "second.txt");
  EXPECT_EQ(open_mutation_handle(dir / "twice.txt").error().code, "hardlink_refused");
  EXPECT_EQ(open_mutation_handle(dir / "absent.txt").error().code, "path_not_found");

  auto handle = open_mutation_handle(file);
  ASSERT_TRUE(handle) << handle.error().message;
  // Readers may still share it; a writer's exclusive lock is kept out.
  FileHandle other(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // flock locks belong to the open file description, so this second open conflicts with the handle
  // as another process would. LOCK_NB makes a conflict return at once instead of hanging the test.
  EXPECT_EQ(::flock(other.fd(), LOCK_SH | LOCK_NB), 0);
  EXPECT_NE(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);

  auto identity = read_file_id_info(*handle, "a.txt");
  ASSERT_TRUE(identity);
  EXPECT_TRUE(open_recorded_object(dir, "a.txt", *identity));
  // The name still exists and opens, but the made-up device and inode pair does not match it, so
  // finding the path is not enough.
  EXPECT_EQ(
      outcome(open_recorded_object(dir, "a.txt", file_identity_from(1, 2))),
      "rollback_recovery_unknown_identity: " + (dir / "a.txt").string() + " does not match its durable FileIdInfo");
}

TEST_F(ObjectChecks, ObjectStateComparisonNamesWhatChanged) {
  const fs::path file = dir / "a.txt";
  write_file(file, "hello");
  auto handle = open_mutation_handle(file);
  ASSERT_TRUE(handle);
  auto state = capture_object_state(*handle, file);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->content_sha256, sha256_hex_text("hello"));
  // The untouched state has to pass first. Otherwise a mismatch in the table below could come from
  // something other than the one member that the case changes.
  ASSERT_EQ(outcome(verify_persisted_object(*handle, file, *state)), "ok");

  const std::string shown = file.string();
  struct Case {
    const char* what;
    WindowsPersistedObjectState expected;
    // Empty means that only the start of the message is compared, because its end carries values
    // that the test does not spell out.
    std::string result;
  };
  // Changes a copy of the captured state, so each case differs from the file in its own members
  // and the original stays usable after the loop.
  auto with = [&](auto change) {
    WindowsPersistedObjectState copy = *state;
    change(copy);
    return copy;
  };
  const std::vector<Case> cases = {
      {"identity", with([](auto& s) { s.identity = file_identity_from(1, 2); }),
       "windows_object_state_mismatch: " + shown + " identity, content, or ADS changed"},
      {"content", with([](auto& s) { s.content_sha256 = sha256_hex_text("other"); }),
       "windows_object_state_mismatch: " + shown + " identity, content, or ADS changed"},
      {"access and change time", with([](auto& s) {
         // These two times move through ordinary reads and metadata changes, so a difference in
         // them alone still counts as the same object.
         s.basic_info.last_access_time += 5;
         s.basic_info.change_time += 5;
       }),
       "ok"},
      {"bits", with([](auto& s) { s.basic_info.file_attributes = 0444; }), ""},
      {"access list", with([](auto& s) { s.dacl_protected = true; }),
       "windows_object_state_mismatch: " + shown + " DACL changed"},
  };
  for (const Case& c : cases) {
    // The file stays as it is and the expected state varies, which lets one open descriptor serve
    // the whole table.
    const std::string got = outcome(verify_persisted_object(*handle, file, c.expected));
    if (c.result.empty()) {
      EXPECT_TRUE(
          got.starts_with("windows_object_state_mismatch: " + shown + " stable basic metadata changed: expected "))
          << got;
    } else {
      EXPECT_EQ(got, c.result) << c.what;
    }
  }

  // A real access-list entry added on disk is a changed access list.
  run_ok({"/usr/bin/setfacl", "-m", "u:65534:r", file.string()});
  EXPECT_EQ(outcome(verify_persisted_object(*handle, file, *state)),
            "windows_object_state_mismatch: " + shown + " DACL changed");
  // The more lenient comparison gives no leeway on the access list: it refuses with the same
  // message as the strict one.
  EXPECT_EQ(outcome(verify_object_allowing_tunnel(*handle, file, *state)),
            "windows_object_state_mismatch: " + shown + " DACL changed");

  // Restoring basic information puts the modification time and bits back and checks them.
  run_ok({"/usr/bin/touch", "-m", "-d", "2001-01-01", file.string()});
  ASSERT_EQ(outcome(restore_basic_info_checked(*handle, file, state->basic_info)), "ok");
  // Read again from the descriptor, so the check covers what is on the file now and not just the
  // "ok" of the restore.
  EXPECT_EQ(read_basic_info(*handle, file)->last_write_time, state->basic_info.last_write_time);
}

TEST_F(ObjectChecks, DeleteByDescriptorRemovesOnlyTheOpenFileEvenReadOnly) {
  const fs::path file = dir / "ro.txt";
  write_file(file, "x");
  fs::permissions(file, fs::perms::owner_read);
  auto parent = open_authorized_parent(dir);
  ASSERT_TRUE(parent);
  auto handle = open_mutation_handle(file);
  ASSERT_TRUE(handle);

  // The name now holds another file: the open one is not what would be removed.
  fs::rename(file, dir / "moved.txt");
  // The rename kept the inode, so the descriptor still refers to what is now moved.txt, while this
  // write creates a new inode under the old name.
  write_file(file, "newcomer");
  EXPECT_EQ(outcome(delete_by_fixed_handle(*handle, parent->folder, "ro.txt")),
            "io_error: delete the file through its open descriptor: the name in the folder is not the open file");
  EXPECT_EQ(test::read_text_file(file), "newcomer");
  EXPECT_EQ(outcome(delete_by_fixed_handle(*handle, parent->folder, "../x")),
            "io_error: delete the file through its open descriptor: the name is not a single safe leaf name");

  // The same descriptor succeeds once the leaf name given leads to its own inode. Removing a name
  // needs write permission on the folder, not on the file, so the read-only bits do not stand in
  // the way.
  ASSERT_EQ(outcome(delete_by_fixed_handle(*handle, parent->folder, "moved.txt")), "ok");
  EXPECT_FALSE(fs::exists(dir / "moved.txt"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ObjectChecks, ContentDigestIsBoundedAndNoneForAMissingTarget) {
  const fs::path at_cap = dir / "cap.bin";
  write_file(at_cap, "");
  // Growing the file by resizing gives 32 MiB (32 * 1024 * 1024) that read as zeros without
  // writing them. The cap is inclusive: this size is digested, and one byte more is refused below.
  fs::resize_file(at_cap, 33554432);
  auto digest = rollback_content_digest(at_cap);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, sha256_hex_text(std::string(33554432, '\0')));

  fs::resize_file(at_cap, 33554433);
  EXPECT_EQ(outcome(rollback_content_digest(at_cap)),
            "rollback_too_large: " + at_cap.string() + " exceeds the 33554432-byte rollback cap");
  EXPECT_EQ(outcome(rollback_content_digest(dir)), "path_changed: " + dir.string() + " is no longer a regular file");
  fs::create_symlink(at_cap, dir / "link");
  // The link's target is over the cap at this point, so following the link would have given
  // rollback_too_large. The code path_changed shows that the link itself was judged.
  EXPECT_EQ(rollback_content_digest(dir / "link").error().code, "path_changed");
  auto missing = rollback_content_digest(dir / "absent");
  // A missing target is a success that holds no digest, which lets a caller tell "nothing there"
  // from a failed read.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(path_exists(dir / "link"));
  EXPECT_FALSE(path_exists(dir / "absent"));
}

}  // namespace
}  // namespace zorvik::files
