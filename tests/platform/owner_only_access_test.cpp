// Owner-only files on a real file system: creation, commit and discard, the checks before
// trust on hand-made fixtures, hardening and the durable write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace zorvik::platform;

// The mode is set with chmod after the file is written, since the umask would take bits away from
// a mode given at creation. A fixture of 0664 thus really is 0664.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Sets a whole access list from its text form, replacing the one that was there. On a file system
// without access lists the test fails here rather than being skipped.
void add_acl_entry(const fs::path& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << "file system without access lists";
  acl_free(acl);
}

// Runs the full course of a protected file: create, write, sync, commit. The checks are EXPECT
// because gtest's ASSERT macros need a function that returns void.
fs::path committed_file(const fs::path& path, const std::string& bytes) {
  auto pending = create_protected_pending_file(path);
  EXPECT_TRUE(pending.has_value()) << pending.error().message;
  EXPECT_TRUE(pending_file_write_all(*pending, bytes).has_value());
  EXPECT_TRUE(pending_file_sync(*pending).has_value());
  // Commit hands back an open handle that still keeps readers out, so it is closed at once;
  // otherwise the callers could not open the file they asked for.
  commit_pending_file(std::move(*pending)).close();
  return path;
}

TEST(OwnerOnlyFile, CommittedFileIsOwnerOnlyAndPassesEveryCheck) {
  TempDir dir;
  const fs::path path = committed_file(dir.path() / "identity.json", "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 covers the setuid, setgid and sticky bits as well as the nine permission bits,
  // so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(read_text_file(path), "{\"a\":1}");

  auto opened = open_identity_handle(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_TRUE(verify_owner_only(*opened).has_value());
  // The first handle is still open here. A second reader gets in beside it, while opening for a
  // flush fails at once instead of waiting, and succeeds as soon as the first handle is closed.
  EXPECT_TRUE(open_identity_handle(path).has_value()) << "readers share";
  EXPECT_FALSE(open_protected_for_flush(path).has_value()) << "a writer waits for no reader";
  opened->close();
  EXPECT_TRUE(open_protected_for_flush(path).has_value());
}

TEST(OwnerOnlyFile, CreationIsExactUnderAWideOrNarrowUmask) {
  TempDir dir;
  // This umask would turn a requested 0600 into 0400, so the exact mode below cannot come from the
  // creation mode alone.
  const mode_t old = umask(0277);
  auto pending = create_protected_pending_file(dir.path() / "f");
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early and pass the odd mask on to later tests.
  umask(old);
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  EXPECT_EQ(mode_of(dir.path() / "f"), 0600u);
}

// Folders are made from the first missing one down, each exactly 0700 whatever the umask; folders
// that were there keep their mode; anything but a folder in the way fails the call.
TEST(OwnerOnlyFile, PrivateFoldersAreMadeOnlyWhereMissing) {
  struct Case {
    const char* name;
    const char* existing;    // a folder made 0755 before the call, "" for none
    const char* in_the_way;  // a file made before the call, "" for none
    const char* target;
    std::vector<const char*> made;  // the folders that must be 0700 afterwards
    std::errc error;                // std::errc{} for success
  };
  // The paths are relative to the temporary folder. With "a" there and "a/b/c/d" wanted, three
  // folders are made and must be 0700, while "a" stays 0755.
  const Case cases[] = {
      {"only the last missing", "a/b", "", "a/b/c", {"a/b/c"}, {}},
      {"three missing", "a", "", "a/b/c/d", {"a/b", "a/b/c", "a/b/c/d"}, {}},
      {"a trailing separator", "", "", "a/b/", {"a", "a/b"}, {}},
      {"already there", "a/b", "", "a/b", {}, {}},
      {"a file as the folder", "a", "a/f", "a/f", {}, std::errc::not_a_directory},
      {"a file above it", "a", "a/f", "a/f/b/c", {}, std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (*c.existing != '\0') {
      fs::create_directories(dir.path() / c.existing);
      // Walks from the deepest existing folder up to the first: "a/b", then "a", then the empty
      // path, which ends the loop. Each gets 0755 explicitly, whatever umask the test runs under.
      for (fs::path at = c.existing; !at.empty(); at = at.parent_path())
        ASSERT_EQ(chmod((dir.path() / at).c_str(), 0755), 0);
    }
    if (*c.in_the_way != '\0') write_file(dir.path() / c.in_the_way, "x", 0600);
    // Under this umask a plain mkdir with 0700 gives 0500, a folder its owner cannot write to.
    // Unless the mode is corrected at each level, an ordinary user could not make the next folder
    // inside it.
    const mode_t old = umask(0277);
    const auto made = create_private_directories(dir.path() / c.target);
    umask(old);
    if (c.error != std::errc{}) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), c.error);
      // The failed call must leave the file in the way as a file, neither removed nor replaced by
      // a folder.
      EXPECT_TRUE(fs::is_regular_file(dir.path() / c.in_the_way));
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_TRUE(fs::is_directory(dir.path() / c.target));
    for (const char* folder : c.made) EXPECT_EQ(mode_of(dir.path() / folder), 0700u) << folder;
    // Folders that were there before must still be 0755. In the "already there" case this is the
    // main check, as no folder is listed as made.
    for (fs::path at = c.existing; !at.empty(); at = at.parent_path()) EXPECT_EQ(mode_of(dir.path() / at), 0755u) << at;
  }
}

// A name that is taken makes creation fail with "File exists", whether it is a file or a link that
// leads nowhere.
TEST(OwnerOnlyFile, CreationNeverOpensAnExistingEntry) {
  TempDir dir;
  write_file(dir.path() / "file", "keep", 0600);
  fs::create_symlink(dir.path() / "target", dir.path() / "dangling");
  for (const char* name : {"file", "dangling"}) {
    auto pending = create_protected_pending_file(dir.path() / name);
    ASSERT_FALSE(pending.has_value()) << name;
    EXPECT_EQ(pending.error().message, "create protected identity: File exists (os error 17)");
  }
  EXPECT_EQ(read_text_file(dir.path() / "file"), "keep");
  // An open that creates files but follows links would have made "target" through the dangling
  // link. Its absence shows that the link was refused and not followed.
  EXPECT_FALSE(fs::exists(dir.path() / "target"));

  // A missing parent folder is an error too; creation does not make the folders above the file.
  auto missing = create_protected_pending_file(dir.path() / "no-folder" / "f");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "create protected identity: No such file or directory (os error 2)");
}

TEST(OwnerOnlyFile, CreationInAFolderWithADefaultAccessListInheritsNothing) {
  TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directory(folder);
  // A default list on a folder is copied to new entries by the system, so without a countermeasure
  // the new file would carry an entry for user 65534.
  add_acl_entry(folder, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT);

  auto pending = create_protected_pending_file(folder / "f");
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  FileHandle committed = commit_pending_file(std::move(*pending));
  committed.close();
  EXPECT_EQ(mode_of(folder / "f"), 0600u);
  // With an access list present, the group bits of the mode show the list's mask, so 0600 alone
  // does not prove that there is no list. A size of 0 asks just for the attribute's length, and a
  // negative result means it could not be found.
  EXPECT_LT(getxattr((folder / "f").c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_TRUE(open_identity_handle(folder / "f").has_value());
}

// A folder's mode bits can say owner-only while an access list says otherwise: a default list
// (what its new entries inherit) or an access list whose mask grants nothing still counts, also
// behind attribute names too long to list in one go; other attributes alone do not.
TEST(OwnerOnlyFile, AFolderIsOwnerOnlyOnlyWithoutAccessListsWhateverElseItCarries) {
  TempDir dir;
  const std::string value = "v";
  struct Case {
    std::string name;
    const char* default_list;
    const char* access_list;
    int user_attributes;
    bool owner_only;
  };
  // The last case puts 40 attributes beside the list. Their names have 32 characters plus a number
  // and a closing zero byte, 34 or 35 bytes each and 1390 bytes together, so a lookup that stops
  // early could miss the list.
  const Case cases[] = {
      {"plain", nullptr, nullptr, 0, true},
      {"user attributes", nullptr, nullptr, 3, true},
      {"default list", "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", nullptr, 0, false},
      {"access list with an empty mask", nullptr, "u::rwx,u:65534:rwx,g::---,m::---,o::---", 0, false},
      {"default list behind many names", "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", nullptr, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    for (int i = 0; i < c.user_attributes; ++i) {
      const std::string name = "user.attribute-with-a-long-name-" + std::to_string(i);
      ASSERT_EQ(setxattr(folder.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
    }
    if (c.default_list) add_acl_entry(folder, c.default_list, ACL_TYPE_DEFAULT);
    if (c.access_list) add_acl_entry(folder, c.access_list);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // This holds for each case before the real check: group and others have no mode bits. The list
    // with the mask "---" also shows as 0700, so a refusal below has to come from the access
    // lists.
    ASSERT_EQ(st.st_mode & 077, 0u);

    auto handle = open_directory(folder);
    ASSERT_TRUE(handle.has_value());
    auto facts = describe(*handle);
    ASSERT_TRUE(facts.has_value());
    // The facts must report the list, and the verdict must follow from it: the two expectations
    // are opposites in each case.
    EXPECT_EQ(facts->extended_acl, !c.owner_only);
    EXPECT_EQ(verify_owner_only(*facts).has_value(), c.owner_only);
  }
}

// A pending file that is never committed must not stay behind. The inner block lets the first one
// go out of scope with part of its text written; the second is given up by an explicit discard.
TEST(OwnerOnlyFile, PendingFileIsRemovedWhenDiscardedOrDropped) {
  TempDir dir;
  {
    auto pending = create_protected_pending_file(dir.path() / "dropped");
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(pending_file_write_all(*pending, "partial").has_value());
    EXPECT_TRUE(fs::exists(dir.path() / "dropped"));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "dropped"));

  auto pending = create_protected_pending_file(dir.path() / "discarded");
  ASSERT_TRUE(pending.has_value());
  discard_pending_file(std::move(*pending));
  EXPECT_FALSE(fs::exists(dir.path() / "discarded"));
  // An empty folder also rules out leftovers under some other name, which the two checks by name
  // would not see.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The pending file is moved away and another file takes its name. Discarding must therefore
// compare the entry with the file it holds; removing by name alone would delete the other file.
TEST(OwnerOnlyFile, DiscardLeavesAnEntryThatReplacedThePendingFile) {
  TempDir dir;
  auto pending = create_protected_pending_file(dir.path() / "f");
  ASSERT_TRUE(pending.has_value());
  fs::rename(dir.path() / "f", dir.path() / "moved");
  write_file(dir.path() / "f", "someone else's", 0600);
  discard_pending_file(std::move(*pending));
  EXPECT_EQ(read_text_file(dir.path() / "f"), "someone else's");
}

// The creator's hold on the file lasts from creation through commit until the handle is closed. A
// reader in that time is turned away at once with error 11 and is not made to wait.
TEST(OwnerOnlyFile, ReadersFailWhileAPendingFileIsOpen) {
  TempDir dir;
  auto pending = create_protected_pending_file(dir.path() / "f");
  ASSERT_TRUE(pending.has_value());
  auto opened = open_identity_handle(dir.path() / "f");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "open identity handle: Resource temporarily unavailable (os error 11)");
  FileHandle committed = commit_pending_file(std::move(*pending));
  // Commit alone does not let readers in: the returned handle keeps the hold, and just closing it
  // ends that.
  EXPECT_FALSE(open_identity_handle(dir.path() / "f").has_value());
  committed.close();
  EXPECT_TRUE(open_identity_handle(dir.path() / "f").has_value());
}

// A reader that opens the name the moment it appears must never get in before the creator
// holds the file: the creator would lose its file and the reader would read nothing.
TEST(OwnerOnlyFile, AReaderNeverGetsInBeforeTheCreator) {
  TempDir dir;
  // Plain integers are enough here. Each reader is joined before the next round starts and before
  // the totals are read, so the threads never use a counter at the same time.
  int creator_failures = 0;
  int empty_reads = 0;
  // Each round uses a new name, so the reader begins before the file exists and tries for the
  // short moment between its appearance and the creator's hold. Many rounds are needed to have a
  // chance of hitting it.
  for (int round = 0; round < 5000; ++round) {
    const fs::path path = dir.path() / ("f" + std::to_string(round));
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        if (auto opened = open_identity_handle(path)) {
          struct stat st {};
          fstat(opened->fd(), &st);
          // The creator writes its byte before it closes the file, so a reader that finds size 0
          // must have got in before the creator was done.
          if (st.st_size == 0) ++empty_reads;
          return;
        }
      }
    });
    auto pending = create_protected_pending_file(path);
    if (pending) {
      (void)pending_file_write_all(*pending, "x");
      commit_pending_file(std::move(*pending)).close();
    } else {
      ++creator_failures;
    }
    // Ends a reader that never managed to open the file. Without it the join below would wait
    // forever if creation had failed.
    done = true;
    reader.join();
  }
  EXPECT_EQ(creator_failures, 0);
  EXPECT_EQ(empty_reads, 0);
}

// One way to spoil a good file, with the message that reading it must give. The message for the
// opening for a flush is worked out from it in the test.
struct UntrustedCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& file)> make;  // `file` exists, owner-only
  std::string error;
  // Ordinary users cannot give a file away, and for them a file without read bits already fails to
  // open, before the access check whose message is expected.
  bool needs_root = false;  // chown to another account; opening a file without read bits
};

// gtest finds this by its name and argument type and uses it to print the parameter; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const UntrustedCase& c, std::ostream* out) { *out << c.name; }

class UntrustedFile : public ::testing::TestWithParam<UntrustedCase> {};

// Starts from a valid committed file, lets the case spoil it or put a "probe" entry beside it, and
// expects both ways of opening to refuse.
TEST_P(UntrustedFile, IsRefusedByBothOpenings) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "fixture needs root";
  TempDir dir;
  const fs::path file = committed_file(dir.path() / "good.json", "{}");
  const fs::path probe = dir.path() / "probe";
  GetParam().make(dir.path(), file);
  // The probe is used if the case made one, else the spoiled file. symlink_status looks at the
  // entry itself, so a link counts as present without being followed.
  const fs::path target = fs::exists(fs::symlink_status(probe)) ? probe : file;
  auto read = open_identity_handle(target);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, GetParam().error);
  auto flush = open_protected_for_flush(target);
  ASSERT_FALSE(flush.has_value());
  std::string flush_error = GetParam().error;
  // Just failures of the open call itself name the operation, in a prefix of 22 characters, and
  // that part is swapped for the other opening's text. Messages from the checks, such as the one
  // about more than one link, are the same for both.
  if (flush_error.starts_with("open identity handle: ")) {
    flush_error.replace(0, 22, "open protected evidence for flush: ");
  }
  EXPECT_EQ(flush.error().message, flush_error);
}

// The last argument turns each case's name into part of the test's name. gtest allows just
// letters, digits and underscores there and needs the names to be unique, so new cases must keep
// to that.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, UntrustedFile,
    ::testing::Values(
        UntrustedCase{"missing", [](const fs::path&, const fs::path& f) { fs::remove(f); },
                      "open identity handle: No such file or directory (os error 2)"},
        UntrustedCase{"symlink_to_valid_file",
                      [](const fs::path& d, const fs::path& f) { fs::create_symlink(f, d / "probe"); },
                      "identity handle resolves to a reparse point"},
        UntrustedCase{"fifo", [](const fs::path& d, const fs::path&) { mkfifo((d / "probe").c_str(), 0600); },
                      "identity handle resolves to a reparse point"},
        UntrustedCase{"folder", [](const fs::path& d, const fs::path&) { fs::create_directory(d / "probe"); },
                      "open identity handle: Is a directory (os error 21)"},
        UntrustedCase{"group_readable", [](const fs::path&, const fs::path& f) { chmod(f.c_str(), 0640); },
                      "identity DACL grants access to an untrusted trustee"},
        UntrustedCase{"other_writable", [](const fs::path&, const fs::path& f) { chmod(f.c_str(), 0602); },
                      "identity DACL grants access to an untrusted trustee"},
        UntrustedCase{
            "extra_acl_entry",
            [](const fs::path&, const fs::path& f) { add_acl_entry(f, "u::rw-,u:65534:r--,g::---,m::r--,o::---"); },
            "identity DACL grants access to an untrusted trustee"},
        UntrustedCase{"second_hard_link",
                      [](const fs::path& d, const fs::path& f) { fs::create_hard_link(f, d / "other-name"); },
                      "identity file has more than one link"},
        UntrustedCase{"no_owner_read", [](const fs::path&, const fs::path& f) { chmod(f.c_str(), 0200); },
                      "identity DACL does not grant current-user read access", true},
        UntrustedCase{"other_owner", [](const fs::path&, const fs::path& f) { (void)chown(f.c_str(), 65534, -1); },
                      "identity file owner is not the current user", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(OwnerOnlyFile, APreparedDatabaseFileIsTheOwnersAlone) {
  TempDir dir;
  // With a umask of 0 nothing is taken from the creation mode, so the 0600 below must come from
  // the call itself and not from a strict umask.
  const mode_t old_mask = umask(0);
  const fs::path fresh = dir.path() / "fresh.sqlite3";
  ASSERT_TRUE(platform::prepare_private_file(fresh).has_value());
  umask(old_mask);
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);

  // A file an older build left readable keeps its content and loses the extra access.
  const fs::path old = dir.path() / "old.sqlite3";
  write_file(old, "data", 0664);
  // The mode bits and the access list are two separate sources of extra access. Both are set here,
  // and both must be gone afterwards with the content unchanged.
  add_acl_entry(old, "u::rw-,u:65534:r--,g::r--,m::r--,o::r--");
  ASSERT_TRUE(platform::prepare_private_file(old).has_value());
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(read_text_file(old), "data");
  EXPECT_LT(getxattr(old.c_str(), "system.posix_acl_access", nullptr, 0), 0);

  // Whatever is not a plain file of ours is refused at once and left as it was.
  fs::create_symlink(old, dir.path() / "link");
  // The link's target is loosened again first. If the call followed the link, the target would be
  // tightened to 0600, which the mode check after the refusal would show.
  ASSERT_EQ(chmod(old.c_str(), 0644), 0);
  EXPECT_FALSE(platform::prepare_private_file(dir.path() / "link").has_value());
  EXPECT_EQ(mode_of(old), 0644u);
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  // Opening a fifo for reading normally waits for a writer, and there is none here, so a call that
  // did not guard against this would hang the test.
  EXPECT_FALSE(platform::prepare_private_file(dir.path() / "fifo").has_value());
  fs::create_directory(dir.path() / "folder");
  EXPECT_FALSE(platform::prepare_private_file(dir.path() / "folder").has_value());
}

// Takes a file and a folder that both grant too much and expects the same call to bring each to
// its own mode: 0600 for the file, 0700 for the folder.
TEST(OwnerOnlyFile, HardeningMakesFilesAndFoldersOwnerOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "audit.log";
  write_file(file, "line\n", 0664);
  add_acl_entry(file, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
  const fs::path folder = dir.path() / "logs";
  fs::create_directory(folder);
  chmod(folder.c_str(), 0755);
  add_acl_entry(folder, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x", ACL_TYPE_DEFAULT);

  for (const auto& [path, mode] : {std::pair{file, 0600u}, std::pair{folder, 0700u}}) {
    auto handle = open_for_hardening(path);
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    // The check must fail before hardening; otherwise the fixture would be harmless and the
    // success afterwards would prove nothing.
    EXPECT_FALSE(verify_owner_only(*handle).has_value());
    auto hardened = harden_owner_only(*handle);
    EXPECT_TRUE(hardened.has_value()) << hardened.error().message;
    EXPECT_EQ(mode_of(path), mode);
  }
  EXPECT_LT(getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  // The folder's own mode does not show its default list. If the list stayed, files made later in
  // the folder could still receive its entry for user 65534.
  EXPECT_LT(getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0), 0);
  // A file made later in the folder inherits nothing.
  EXPECT_TRUE(open_identity_handle(committed_file(folder / "new", "x")).has_value());
  EXPECT_EQ(read_text_file(file), "line\n");
}

// Hardening through a link would change a file elsewhere. The open is refused, and the target must
// still have its 0644.
TEST(OwnerOnlyFile, HardeningRefusesALink) {
  TempDir dir;
  write_file(dir.path() / "real", "x", 0644);
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  auto handle = open_for_hardening(dir.path() / "link");
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message, "identity handle resolves to a reparse point");
  EXPECT_EQ(mode_of(dir.path() / "real"), 0644u);
}

}  // namespace
}  // namespace zorvik::test

namespace zorvik::test {
namespace {

// A reader that finds a file its creator is still writing waits for the whole text.
TEST(OwnerOnlyFile, AWholeFileReadWaitsForItsWriter) {
  TempDir dir;
  const fs::path path = dir.path() / "identity.json";
  // The file is created before the thread starts, so the name exists and is held by its creator
  // when the read below begins.
  auto pending = platform::create_protected_pending_file(path);
  ASSERT_TRUE(pending.has_value());
  std::thread writer([&] {
    // The pause gives the reader time to meet the file while it is still empty and held. A read
    // that did not wait would fail or return no text.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(platform::pending_file_write_all(*pending, "{\"whole\":true}").has_value());
    // The handle from the commit lives until the end of the thread's function. Its end releases
    // the file, and that lets the waiting read go on.
    platform::FileHandle kept = platform::commit_pending_file(std::move(*pending));
  });
  auto text = platform::read_whole_file(path);
  // The thread is joined before the first ASSERT on the result. Leaving the test early with a
  // thread not yet joined would end the whole program.
  writer.join();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "{\"whole\":true}");
}

}  // namespace
}  // namespace zorvik::test
