// The owner's files by descriptor on real files: error mapping and the missing-path message,
// opening without following links (FIFOs, devices, folders, hard links, a protected folder
// reached through a linked one, a file replaced after the open), link components, the access
// descriptor with real access lists, basic information and identity against stat(2), bounded
// hashing, flushing, creation beside a folder descriptor and the durable owner-only write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/files/file_ops.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

using zorvik::test::outcome;
using zorvik::test::write_file;

// Opens with a bare open(2) that follows links and makes none of the checks under test, so a test
// can hold a descriptor the checked opener might refuse. A failed open is only recorded by
// EXPECT_TRUE: the test goes on with an invalid handle. O_CLOEXEC keeps the descriptor out of the
// commands run later.
FileHandle open_plain(const fs::path& path, int flags = O_RDONLY) {
  FileHandle file(::open(path.c_str(), flags | O_CLOEXEC));
  EXPECT_TRUE(file.valid()) << path << ": " << std::strerror(errno);
  return file;
}

using zorvik::test::run_ok;

// Lowest byte first, each cast keeping only the low eight bits: 0640 is 0x1A0, so the result is A0
// 01 00 00. Written out by shifts, the expected bytes do not depend on the machine's byte order.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Takes two digits at a time, so "0200" gives the bytes 2 and 0. An odd last digit is dropped by
// the loop bound, and empty input gives an empty vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// GoogleTest builds a new fixture for every test, so files made in one are not seen by another.
// Members are initialised in the order written: both paths need temp, and home_env needs home.
// Moving temp below them would read it before it exists.
class FileOps : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path dir = temp.path() / "work";
  // HOME points inside the temporary folder, so a .ssh folder made under home is what counts as
  // protected, and the real user's home plays no part.
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv fixed_env{"CFFIXED_USER_HOME", std::nullopt};

  // Up to here home and dir are only computed paths; the folders themselves come into being now,
  // before the test body runs.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(dir);
  }
};

// Feeds raw errno values straight to the mapping, so no system call has to fail for real. ENOENT
// and ENOTDIR both end in the missing-path message; since report.txt exists and only its case
// differs from the name asked for, that message offers the right spelling. EIO gets the general
// form, with the system's text and number.
TEST_F(FileOps, IoErrorsMapToToolErrorsNamingThePath) {
  write_file(dir / "report.txt", "x");
  struct Case {
    int error;
    std::string expected;
  };
  const fs::path p = dir / "Report.TXT";
  const std::vector<Case> cases = {
      {ENOENT, "path_not_found: " + p.string() + " does not exist. " + (dir / "report.txt").string() +
                   " does — use that exact spelling."},
      {ENOTDIR, "path_not_found: " + p.string() + " does not exist. " + (dir / "report.txt").string() +
                    " does — use that exact spelling."},
      {EACCES, "permission_denied: " + p.string() + " cannot be opened with this user's permissions."},
      {EPERM, "permission_denied: " + p.string() + " cannot be opened with this user's permissions."},
      {EEXIST, "already_exists: " + p.string() + " already exists"},
      {EIO, "io_error: " + p.string() + ": Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(io_error_to_tool_error(p, std::error_code(c.error, std::system_category()))), c.expected);
  }
}

// Each folder is built to reach one branch of the message: a name differing only in case, nothing
// visible, more than twelve names, exactly twelve, no parent folder, and a parent reached through
// a link.
TEST_F(FileOps, MissingPathMessageNamesTheSpellingTheEmptyFolderOrTheFirstTwelveNames) {
  write_file(dir / "cased" / "report.txt", "x");
  write_file(dir / "cased" / ".hidden", "x");
  // A dot file alone leaves the folder reported as empty, so hidden names are neither listed nor
  // counted.
  write_file(dir / "hidden-only" / ".hidden", "x");
  // Creates n100 down to n86, so creation order is the reverse of what a numeric sort would give.
  // Sorted as text, n100 comes first because '1' precedes '8'; with n86 to n96 that makes twelve
  // names, and n97, n98 and n99 become the "3 more".
  for (int i = 0; i < 15; ++i) write_file(dir / "fifteen" / ("n" + std::to_string(100 - i)), "x");
  // n10 to n21 is exactly twelve names, the edge at which the list is complete and no "and more"
  // tail may follow.
  for (int i = 0; i < 12; ++i) write_file(dir / "twelve" / ("n" + std::to_string(10 + i)), "x");
  // This name must not turn up in a message: the folder is asked about only through links, and
  // listing it would reveal what lies behind them.
  write_file(dir / "elsewhere" / "secret-name.txt", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  // Points back at the parent, so cased/up/elsewhere has its link in the middle while its last
  // folder is a real one. Checking only the last folder would miss it.
  fs::create_directory_symlink(dir, dir / "cased" / "up");
  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::string d = dir.string();
  const std::vector<Case> cases = {
      {dir / "cased" / "Report.TXT",
       d + "/cased/Report.TXT does not exist. " + d + "/cased/report.txt does — use that exact spelling."},
      {dir / "hidden-only" / "x", d + "/hidden-only/x does not exist, and " + d + "/hidden-only is empty"},
      {dir / "fifteen" / "x", d + "/fifteen/x does not exist. " + d +
                                  "/fifteen contains: n100, n86, n87, n88, n89, n90, n91, n92, n93, n94, n95, n96, "
                                  "and 3 more"},
      {dir / "twelve" / "x", d + "/twelve/x does not exist. " + d +
                                 "/twelve contains: n10, n11, n12, n13, n14, n15, n16, n17, n18, n19, n20, n21"},
      {dir / "gone" / "x", d + "/gone/x does not exist"},
      // A folder reached through a link, at the end or on the way, is never listed.
      {dir / "linked" / "x", d + "/linked/x does not exist"},
      {dir / "cased" / "up" / "elsewhere" / "x", d + "/cased/up/elsewhere/x does not exist"},
      {"/", "/ does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_missing_path(c.path), c.expected) << c.path;
}

// Every refusal has its own code, so a caller can tell a link from a folder, a special file or a
// file with a second name.
TEST_F(FileOps, OpeningRefusesLinksFoldersSpecialFilesAndHardLinksWithoutBlocking) {
  write_file(dir / "plain.txt", "hello");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  fs::create_directories(dir / "folder");
  // Opening a FIFO for reading normally waits until a writer appears. No writer ever comes here,
  // so an opener that waits would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / "twice.txt", "x");
  // Both names now share one inode whose link count is 2, the number quoted in the refusal.
  fs::create_hard_link(dir / "twice.txt", dir / "twice-again.txt");
  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::string d = dir.string();
  const std::vector<Case> cases = {
      {dir / "plain.txt", "ok"},
      {dir / "link.txt", "symlink_refused: refusing to follow link or reparse point " + d + "/link.txt"},
      {dir / "folder", "is_a_directory: " + d + "/folder is a directory. Use files.list."},
      // A FIFO with no writer and a device that never ends are refused at once.
      {dir / "pipe", "not_a_file: " + d + "/pipe is not a regular file"},
      {"/dev/zero", "not_a_file: /dev/zero is not a regular file"},
      {dir / "twice.txt",
       "hardlink_refused: " + d + "/twice.txt has 2 hard links; generic reads require unique file identity"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(open_no_follow_checked(c.path)), c.expected) << c.path;
  // The hint lists names whatever their type, so the link and the pipe appear although opening
  // them is refused. In text order '-' sorts before '.', which puts twice-again.txt ahead of
  // twice.txt.
  EXPECT_EQ(outcome(open_no_follow_checked(dir / "nope.txt")),
            "path_not_found: " + d + "/nope.txt does not exist. " + d +
                " contains: folder, link.txt, pipe, plain.txt, twice-again.txt, twice.txt");
  // An accepted file comes back ready to read from its start: the buffer holds 8 bytes, and the
  // read returns the 5 of "hello".
  auto opened = open_no_follow_checked(dir / "plain.txt");
  ASSERT_TRUE(opened);
  char buffer[8] = {};
  EXPECT_EQ(::read(opened->fd(), buffer, sizeof buffer), 5);
}

// The last component, config, is a regular file and only the folder before it is a link, so
// refusing a link at the end of the path is not enough. The refusal has to come from where the
// file really lies.
TEST_F(FileOps, AProtectedFolderReachedThroughALinkedFolderIsRefusedByItsFinalPath) {
  write_file(home / ".ssh" / "config", "Host *");
  fs::create_directory_symlink(home / ".ssh", dir / "notes");
  // The message names the resolved location rather than the path asked for, so the expected text
  // is built from the canonical path.
  const fs::path real = fs::canonical(home / ".ssh" / "config");
  EXPECT_EQ(outcome(open_no_follow_checked(dir / "notes" / "config")),
            "protected_path: " + real.string() +
                " is protected host credential, browser, keychain, or authority state (ssh_credentials); generic file "
                "tools cannot access it");
  // Worked out once for a walk, the same locations refuse it the same way.
  const auto locations = foundation::SensitiveLocations::current();
  // Taken after the fixture has set HOME, so the locations include the test's own .ssh. They are
  // passed by pointer and must outlive the call.
  EXPECT_EQ(open_no_follow_checked(dir / "notes" / "config", &locations).error().code, "protected_path");
  // The first 15 characters are exactly "protected_path:", which checks the code without repeating
  // the whole message.
  EXPECT_EQ(outcome(guard_protected_path(dir / "notes" / "config")).substr(0, 15), "protected_path:");
  // A relative path is refused outright, since what it names would depend on the current folder.
  EXPECT_EQ(outcome(guard_protected_path("relative/x")),
            "invalid_authorization_path: authorization paths must be absolute");
}

// A descriptor stays tied to the file it opened, while a path can come to name another one. The
// two blocks cover both ways that happens: the old file loses its last name, or keeps living under
// a new one.
TEST_F(FileOps, AFileReplacedAfterItWasOpenedNoLongerMatchesItsPath) {
  write_file(dir / "a.txt", "old");
  write_file(dir / "b.txt", "new");
  // Messages give resolved paths, so the expected text needs the canonical folder in case the
  // temporary folder itself lies behind a link.
  const std::string d = fs::canonical(dir).string();
  {
    FileHandle held = open_plain(dir / "a.txt");
    EXPECT_EQ(outcome(check_opened_identity(held, dir / "a.txt")), "ok");
    // The last argument is false for a file and true for the folder further down.
    EXPECT_EQ(*open_identified_file(held, dir / "a.txt", false), true);
    // Renamed over: the held file has no name left.
    fs::rename(dir / "b.txt", dir / "a.txt");
    // Linux adds " (deleted)" to the path it reports for a descriptor whose file has no name left,
    // and that text reaches the message unchanged.
    EXPECT_EQ(outcome(check_opened_identity(held, dir / "a.txt")),
              "file_identity_changed: opened file identity " + d + "/a.txt (deleted) does not match requested target " +
                  d + "/a.txt");
  }
  {
    // Moved aside and replaced: the held file lives on under another name.
    FileHandle held = open_plain(dir / "a.txt");
    // Renaming keeps the inode, so the path reported for the held descriptor follows the file to
    // aside.txt. The next write then puts a different file at the old name.
    fs::rename(dir / "a.txt", dir / "aside.txt");
    write_file(dir / "a.txt", "planted");
    EXPECT_EQ(outcome(check_opened_identity(held, dir / "a.txt")), "file_identity_changed: opened file identity " + d +
                                                                       "/aside.txt does not match requested target " +
                                                                       d + "/a.txt");
    // A mismatch is an ordinary false here, in a result that itself succeeded, whereas
    // check_opened_identity reports the same mismatch as an error.
    EXPECT_EQ(*open_identified_file(held, dir / "a.txt", false), false);
  }
  {
    FileHandle folder = open_plain(dir, O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(*open_identified_file(folder, dir, true), true);
  }
}

// The path is examined component by component from the front, and the message names the link that
// stopped it, not just the full path. "ok" means no link was met; it does not mean that the path
// exists.
TEST_F(FileOps, LinkComponentsAreRefusedWhereverTheyAreUntilAComponentIsMissing) {
  fs::create_directories(dir / "real" / "sub");
  write_file(dir / "real" / "sub" / "f.txt", "x");
  fs::create_directory_symlink(dir / "real", dir / "middle");
  fs::create_symlink(dir / "real" / "sub" / "f.txt", dir / "real" / "sub" / "last.txt");
  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::string d = dir.string();
  // The last component counts as well, as last.txt shows. A component below a regular file cannot
  // exist, so under-a-file ends the walk just as a missing folder does.
  const std::vector<Case> cases = {
      {dir / "real" / "sub" / "f.txt", "ok"},
      {dir / "real" / "sub" / "last.txt", "symlink_refused: " + d +
                                              "/real/sub/last.txt contains link or reparse-point component " + d +
                                              "/real/sub/last.txt"},
      {dir / "middle" / "sub" / "f.txt",
       "symlink_refused: " + d + "/middle/sub/f.txt contains link or reparse-point component " + d + "/middle"},
      // Nothing past a missing component is looked at.
      {dir / "missing" / "middle" / "f.txt", "ok"},
      {dir / "real" / "sub" / "f.txt" / "under-a-file", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(refuse_link_components(c.path)), c.expected) << c.path;
}

// The expected descriptor is built by hand: four header bytes, then owner, group, permission bits
// and access-list length as 32-bit little-endian numbers at offsets 4, 8, 12 and 16. That makes 20
// bytes, followed by the access list if there is one.
TEST_F(FileOps, AccessDescriptorHoldsOwnerGroupBitsAndTheKernelsAccessList) {
  const fs::path file = dir / "shared.txt";
  write_file(file, "x");
  fs::permissions(file, static_cast<fs::perms>(0640));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  FileHandle handle = open_plain(file);

  auto plain = read_dacl_by_handle(handle, file);
  ASSERT_TRUE(plain) << outcome(plain.error());
  std::vector<std::uint8_t> expected{'l', 'x', 'd', 1};
  for (std::uint32_t v : {static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid), 0640u, 0u}) {
    const auto bytes = le32(v);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(plain->descriptor, expected);
  EXPECT_FALSE(plain->is_protected);
  // The digest covers one byte for the protected flag and then the descriptor, so the same bytes
  // with the flag set hash differently. The byte is built by count because the literal "\0" would
  // convert to an empty string.
  std::string protected_byte_and_descriptor(1, '\0');
  protected_byte_and_descriptor.append(expected.begin(), expected.end());
  const std::string plain_digest = hex_lower(sha256(protected_byte_and_descriptor));
  EXPECT_EQ(dacl_digest(plain->descriptor, false), plain_digest);
  EXPECT_NE(dacl_digest(plain->descriptor, true), plain_digest);

  // A user attribute is not access: the descriptor stays.
  run_ok({"/usr/bin/setfattr", "-n", "user.note", "-v", "hello", file.string()});
  EXPECT_EQ(read_dacl_by_handle(handle, file)->descriptor, expected);

  // An access-list entry is: the kernel's value follows the header byte for byte.
  run_ok({"/usr/bin/setfacl", "-m", "u:65534:r", file.string()});
  auto extended = read_dacl_by_handle(handle, file);
  ASSERT_TRUE(extended);
  // getfattr prints the attribute as name=0x followed by hex digits. Skipping the three characters
  // of "=0x" and stopping at the line end leaves only the digits, an independent copy of the
  // kernel's value to compare with.
  const std::string shown =
      run_ok({"/usr/bin/getfattr", "--absolute-names", "-e", "hex", "-n", "system.posix_acl_access", file.string()});
  const std::size_t value_at = shown.find("=0x");
  ASSERT_NE(value_at, std::string::npos) << shown;
  const std::vector<std::uint8_t> kernel_value =
      from_hex(shown.substr(value_at + 3, shown.find('\n', value_at) - value_at - 3));
  ASSERT_FALSE(kernel_value.empty());
  // 20 bytes of fixed part come first, so the length field sits at 16 to 19 and the list begins at
  // 20.
  ASSERT_EQ(extended->descriptor.size(), 20 + kernel_value.size());
  EXPECT_EQ(std::vector<std::uint8_t>(extended->descriptor.begin() + 16, extended->descriptor.begin() + 20),
            le32(static_cast<std::uint32_t>(kernel_value.size())));
  EXPECT_EQ(std::vector<std::uint8_t>(extended->descriptor.begin() + 20, extended->descriptor.end()), kernel_value);
  EXPECT_NE(dacl_digest(extended->descriptor, false), plain_digest);

  // Restoring the first descriptor takes the entry away and puts the bits back.
  fs::permissions(file, static_cast<fs::perms>(0600));
  // The handle was opened read-only and that is enough: changing bits and access lists depends on
  // owning the file, not on write access to its content.
  ASSERT_EQ(outcome(restore_dacl_by_handle(handle, plain->descriptor, false)), "ok");
  EXPECT_EQ(test::mode_of(file), 0640u);
  EXPECT_EQ(run_ok({"/usr/bin/getfacl", "--omit-header", "--absolute-names", file.string()}).find("65534"),
            std::string::npos);
  // Equality with the first descriptor also shows that the length field is back to 0, so no access
  // list remains.
  EXPECT_EQ(read_dacl_by_handle(handle, file)->descriptor, expected);
  // And restoring the extended one brings the entry back.
  ASSERT_EQ(outcome(restore_dacl_by_handle(handle, extended->descriptor, false)), "ok");
  EXPECT_EQ(read_dacl_by_handle(handle, file)->descriptor, extended->descriptor);
}

// Starts from one well-formed 20-byte descriptor and spoils a single property at a time. Digest
// and restore must refuse the same inputs, so bytes that cannot be restored do not get a digest
// either.
TEST_F(FileOps, DescriptorBytesThatAreNotADescriptorHaveNoDigestAndAreNeverRestored) {
  std::vector<std::uint8_t> good{'l', 'x', 'd', 1};
  for (std::uint32_t v : {1000u, 1000u, 0644u, 0u}) {
    const auto bytes = le32(v);
    good.insert(good.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(dacl_digest(good, false));
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  // Overwrites the length field at offset 16 and appends the tail, keeping the two separate so
  // that a case can state a length its tail does not have.
  auto grown = [&](std::vector<std::uint8_t> tail, std::uint32_t stated) {
    auto copy = good;
    const auto length = le32(stated);
    std::copy(length.begin(), length.end(), copy.begin() + 16);
    copy.insert(copy.end(), tail.begin(), tail.end());
    return copy;
  };
  // Offset 13 is the second byte of the permission bits: 0x10 there turns 0x01A4 into 0x10A4,
  // which sets a bit above 07777. An access list is a 4-byte version followed by 8-byte entries,
  // so a 7-byte tail ends 3 bytes into its first entry.
  const std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(good.begin(), good.begin() + 19),  // 19 bytes
      with(3, 2),                                                  // another version
      with(0, 'w'),                                                // another tag
      with(13, 0x10),                                              // bits beyond 07777
      grown({2, 0, 0, 0}, 5),                                      // stated length disagrees
      grown({3, 0, 0, 0}, 4),                                      // another access-list version
      grown({2, 0, 0, 0, 1, 0, 7}, 7),                             // a partial entry
      std::vector<std::uint8_t>(65537, 0),
  };
  FileHandle handle = open_plain(temp.path());
  for (const auto& bytes : bad) {
    EXPECT_FALSE(dacl_digest(bytes, false)) << bytes.size();
    EXPECT_EQ(outcome(restore_dacl_by_handle(handle, bytes, false)),
              "unsafe_security_descriptor: durable access descriptor is not a bounded descriptor of this platform");
  }
  // The counterpart to the partial entry: 4 bytes of version and one whole 8-byte entry make 12,
  // matching the stated length, so a digest is given.
  EXPECT_TRUE(dacl_digest(grown({2, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0}, 12), false));
}

// Times are counted in units of 100 nanoseconds since 1601, which lies 11644473600 seconds before
// 1970. Adding that offset before scaling keeps a time before 1970 positive.
TEST_F(FileOps, BasicInformationAndIdentityFollowStatAndRestoreTimesAndBits) {
  const fs::path file = dir / "dated.txt";
  write_file(file, "x");
  // 2021-03-04 05:06:07.123456789 UTC and a moment before 1970.
  run_ok({"/usr/bin/touch", "-m", "-d", "2021-03-04 05:06:07.123456789 UTC", file.string()});
  run_ok({"/usr/bin/touch", "-a", "-d", "1969-07-20 20:17:40.5 UTC", file.string()});
  fs::permissions(file, static_cast<fs::perms>(0444));
  FileHandle handle = open_plain(file);
  auto info = read_basic_info(handle, file);
  ASSERT_TRUE(info) << outcome(info.error());
  // The fraction .123456789 becomes 1234567 units; the last 89 nanoseconds are cut off, not
  // rounded.
  EXPECT_EQ(info->last_write_time, (1614834367LL + 11644473600LL) * 10000000LL + 1234567);
  // For a time before 1970 the fraction still counts forward from the whole second: 20:17:40.5 is
  // -14182940 seconds plus 5000000 units.
  EXPECT_EQ(info->last_access_time, (-14182940LL + 11644473600LL) * 10000000LL + 5000000);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Change time is set by the kernel and cannot be chosen with touch, so it is compared with what
  // stat reports.
  EXPECT_EQ(info->change_time, (st.st_ctim.tv_sec + 11644473600LL) * 10000000LL + st.st_ctim.tv_nsec / 100);
  EXPECT_EQ(info->file_attributes, 0444u);
  EXPECT_TRUE(basic_info_readonly(*info));

  auto identity = read_file_identity(handle, file);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->volume_serial_number, st.st_dev);
  // The inode number fills the first 8 of 16 bytes, lowest first, and the rest are zero. Inode
  // 0x1234 would give 34 12 and then zeros.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(identity->file_id[i], i < 8 ? static_cast<std::uint8_t>(st.st_ino >> (8 * i)) : 0) << i;
  }

  // Changed, then put back: modification time, access time and bits are what they were.
  fs::permissions(file, static_cast<fs::perms>(0600));
  // Without a date, touch sets both times to now, so the restore has both to put back.
  run_ok({"/usr/bin/touch", file.string()});
  ASSERT_EQ(outcome(restore_basic_info(handle, *info, file)), "ok");
  auto again = read_basic_info(handle, file);
  ASSERT_TRUE(again);
  // Restoring moves the change time again, so this comparison cannot depend on it. Access time is
  // checked on its own in the next line.
  EXPECT_TRUE(same_stable_basic_info(*again, *info)) << basic_info_text(*again);
  EXPECT_EQ(again->last_access_time, info->last_access_time);
  EXPECT_EQ(test::mode_of(file), 0444u);
}

// 33554432 bytes is 32 * 1024 * 1024, the largest size still hashed; one byte more is refused.
TEST_F(FileOps, ContentIsHashedFromTheStartUpTo32MiB) {
  const fs::path file = dir / "big.bin";
  write_file(file, "");
  FileHandle writable = open_plain(file, O_RDWR);
  // Growing the file with ftruncate gives zeros without writing them, hence the comparison with a
  // string of that many zero bytes. It needs a descriptor open for writing.
  ASSERT_EQ(::ftruncate(writable.fd(), 33554432), 0);
  char skip[3];
  ASSERT_EQ(::read(writable.fd(), skip, sizeof skip), 3);  // the digest starts from offset 0 anyway
  EXPECT_EQ(outcome(hash_handle_content_bounded(writable, file)), "ok");
  EXPECT_EQ(*hash_handle_content_bounded(writable, file), hex_lower(sha256(std::string(33554432, '\0'))));
  ASSERT_EQ(::ftruncate(writable.fd(), 33554433), 0);
  EXPECT_EQ(outcome(hash_handle_content_bounded(writable, file)),
            "rollback_too_large: transaction target exceeds rollback bounds");
  EXPECT_EQ(read_windows_streams(writable, file)->size(), 0u);
}

TEST_F(FileOps, FlushingToleratesWhatCannotBeSynced) {
  write_file(dir / "f.txt", "x");
  FileHandle file = open_plain(dir / "f.txt", O_RDWR);
  EXPECT_EQ(outcome(flush_handle_tolerant(file, dir / "f.txt")), "ok");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // With O_RDWR the open does not wait for another end to appear. Linux rejects fsync on a FIFO
  // with EINVAL, and the flush must count that as success.
  FileHandle pipe = open_plain(dir / "pipe", O_RDWR | O_NONBLOCK);
  EXPECT_EQ(outcome(flush_handle_tolerant(pipe, dir / "pipe")), "ok");
}

// The name is resolved against the open folder descriptor, so it has to be a single component: a
// separator or ".." could lead out of that folder.
TEST_F(FileOps, SiblingsAreCreatedBesideTheFolderHandleNeverOverAName) {
  FileHandle folder = open_plain(dir, O_RDONLY | O_DIRECTORY);
  struct Case {
    std::string leaf;
    std::string expected;
  };
  const std::string unsafe = "invalid_leaf_name: transaction path must be a single safe leaf name";
  // The embedded NUL case gives its length explicitly, since a plain literal would stop at "a" and
  // be a valid name. The byte 0xff cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"a:b", unsafe},
      {"..", unsafe},
      {".", unsafe},
      {"", unsafe},
      {"x/y", unsafe},
      {"a\\b", unsafe},
      {std::string("a\0b", 3), unsafe},
      {"bad\xff", "invalid_leaf_name: transaction leaf names must be valid Unicode"},
      {std::string(32768, 'a'), "invalid_leaf_name: transaction leaf name is too long"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(create_sibling_by_parent_handle(folder, c.leaf)), c.expected);
  // A refused name must leave nothing behind, so the folder is still empty.
  EXPECT_TRUE(fs::is_empty(dir));

  auto created = create_sibling_by_parent_handle(folder, ".staging-1");
  ASSERT_TRUE(created) << outcome(created.error());
  EXPECT_EQ(test::mode_of(dir / ".staging-1"), 0600u);
  EXPECT_EQ(fs::file_size(dir / ".staging-1"), 0u);
  // Writable through the handle, and locked against this system's other openers.
  EXPECT_EQ(::write(created->fd(), "abc", 3), 3);
  // flock locks belong to the open file description, so a second open of the same file conflicts
  // even within one process. LOCK_NB makes the attempt fail at once instead of waiting.
  FileHandle other = open_plain(dir / ".staging-1");
  EXPECT_NE(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // An existing name, a dangling link included, is never replaced.
  fs::create_symlink(dir / "nowhere", dir / "planted");
  for (const char* taken : {".staging-1", "planted"}) {
    EXPECT_EQ(outcome(create_sibling_by_parent_handle(folder, taken)),
              "io_error: create sibling by parent handle failed: File exists (os error 17)");
  }
  EXPECT_EQ(test::read_text_file(dir / ".staging-1"), "abc");
  EXPECT_TRUE(fs::is_symlink(dir / "planted"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// The writer only creates and does not overwrite: a second call for the same path fails with the
// first content intact.
TEST_F(FileOps, ProtectedFilesAreWrittenDurablyOnceAndOwnerOnly) {
  const fs::path file = dir / "state.json";
  ASSERT_EQ(outcome(durably_write_protected_file(file, "{\"a\":1}")), "ok");
  EXPECT_EQ(test::read_text_file(file), "{\"a\":1}");
  EXPECT_EQ(test::mode_of(file), 0600u);
  const auto again = durably_write_protected_file(file, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "io_error");
  // Only the start of the message is fixed here; the system's own error text follows it.
  EXPECT_TRUE(again.error().message.starts_with("create " + file.string() + ": ")) << again.error().message;
  EXPECT_EQ(test::read_text_file(file), "{\"a\":1}");
  // Exactly one entry in the folder means that neither the successful write nor the failed one
  // left a temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zorvik::files
