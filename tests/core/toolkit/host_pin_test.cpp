// The executable's identity and its pin: the running program's own identity, a touched or
// rewritten file (also one rewritten in place with its old size and modification time) fails
// the pin, also once its examination is kept, size bounds, links, and the identity digest over
// the framed members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/crypto.h"
#include "core/ledger/pin_bound.h"
#include "core/toolkit/host_pin.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace zorvik::toolkit;

// Exercises the executable's identity and the pin built on it, first on the running test program
// and then on small files that are changed on purpose. A pin is established from a function that
// computes an identity, the file is altered, and verification must then fail with the exact error.
// Computed digests are kept between calls, so the tests clear that cache or wait for change times
// to settle, depending on whether they want a fresh or a kept examination. The helpers here write
// files and move their modification times.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the modification time back to what it was (the change time still moves).
void set_mtime(const std::filesystem::path& path, const struct timespec& mtime) {
  // The first entry is the access time, left as it is; the second is the modification time. The
  // change time cannot be set this way, as the kernel moves it itself.
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  // A fatal assertion cannot be used in a function that returns a value. If stat fails, the test
  // is marked failed and the zeroed structure gives time 0.
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(HostPin, RunningProgramHasAnIdentity) {
  if (this_program_exceeds_the_pin_bound()) GTEST_SKIP() << "this test program is larger than the pin's size bound";
  auto identity = compute_host_identity();
  ASSERT_TRUE(identity) << identity.error().code << ": " << identity.error().message;
  EXPECT_EQ(identity->trust, "content-hash-unattested");
  EXPECT_GT(identity->size, 0u);
  EXPECT_EQ(identity->content_sha256.size(), 64u);
  char path[4096];
  // readlink adds no terminating zero, so the path must be built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  ASSERT_GT(n, 0);
  EXPECT_EQ(identity->path_sha256, sha256_hex_text(std::string(path, static_cast<std::size_t>(n))));
  // Reads the whole program again and hashes it independently, so the identity is not compared
  // with its own code.
  EXPECT_EQ(identity->content_sha256,
            hex_lower(sha256(read_text_file(std::string(path, static_cast<std::size_t>(n))))));
  auto pin = establish_read_only_host_pin();
  ASSERT_TRUE(pin);
  EXPECT_TRUE(verify_read_only_host_pin(*pin));
}

// Gives each test a fresh folder with one small file that plays the executable, and a shortcut for
// pinning it.
class HostPinFileTest : public ::testing::Test {
 protected:
  // Must be declared before exe, whose initializer uses it.
  TempDir dir;
  std::filesystem::path exe = dir.path() / "program";
  void SetUp() override {
    // The digest cache outlives a single test, so it is emptied to keep an earlier test's entry
    // from answering here.
    clear_host_digest_cache();
    write_file(exe, "first build of the program");
  }
  HostPin pin() {
    // The path is copied into the function, because verification later gets nothing but the pin
    // and has to examine the file again.
    auto p = establish_read_only_host_pin([path = exe] { return compute_file_identity(path); });
    EXPECT_TRUE(p);
    // The check above does not stop the test, so a default pin is returned instead of reading a
    // value that is not there.
    return p.value_or(HostPin{});
  }
};

TEST_F(HostPinFileTest, ChangesOfTheFileFailThePin) {
  const Error changed{"host_integrity_failed", "read-only host executable identity changed"};
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"touched",
       [](const auto& p) {
         set_mtime(p, {mtime_of(p).tv_sec + 5, 0});
       }},
      {"rewritten", [](const auto& p) { write_file(p, "second build, other size"); }},
      // Same size, same modification time: only the content and the change time differ, and
      // the kept digest must not hide it.
      {"rewritten in place",
       [](const auto& p) {
         // The time has to be read before the write, which moves it. "first" and "FIRST" have the
         // same length, so the size stays at 26 bytes.
         const auto before = mtime_of(p);
         write_file(p, "FIRST build of the program");
         set_mtime(p, before);
       }},
      // Another file of the same size and time under the name.
      {"replaced by another file",
       [](const auto& p) {
         const auto other = p.parent_path() / "other";
         write_file(other, "FIRST build of the program");
         set_mtime(other, mtime_of(p));
         // The rename puts a different file under the old name in one step, so p is not itself
         // written to.
         std::filesystem::rename(other, p);
       }},
  };
  for (const Case& c : cases) {
    // Every case starts from the original content and a new pin, since the previous case left the
    // file changed.
    write_file(exe, "first build of the program");
    const HostPin pinned = pin();
    // Shows that the pin held just before the change, so the failure below can only come from the
    // change.
    ASSERT_TRUE(verify_read_only_host_pin(pinned)) << c.name;
    c.change(exe);
    auto verified = verify_read_only_host_pin(pinned);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), changed) << c.name;
  }
}

TEST_F(HostPinFileTest, KeptDigestIsTheContentDigest) {
  auto cold = compute_file_identity(exe);
  // The second call may be answered from the cache filled by the first, and must not differ from
  // it.
  auto warm = compute_file_identity(exe);
  ASSERT_TRUE(cold && warm);
  EXPECT_EQ(*cold, *warm);
  EXPECT_EQ(cold->content_sha256, sha256_hex_text("first build of the program"));
}

// Once a file's change time has settled, its examination is kept and a later one looks only at
// the path. Every change that fails a fresh examination must fail the kept one too.
TEST_F(HostPinFileTest, KeptExaminationStillCatchesChanges) {
  const Error changed{"host_integrity_failed", "read-only host executable identity changed"};
  // The link case fails differently: the path can no longer be examined as a regular file, so the
  // error carries the identity's code instead of reporting a changed identity.
  const Error linked{"host_integrity_failed", "verify read-only host pin: host_identity_invalid"};
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"touched",
       [](const auto& p) {
         set_mtime(p, {mtime_of(p).tv_sec + 5, 0});
       },
       changed},
      {"rewritten in place",
       [](const auto& p) {
         const auto before = mtime_of(p);
         write_file(p, "FIRST build of the program");
         set_mtime(p, before);
       },
       changed},
      {"replaced by another file",
       [](const auto& p) {
         const auto other = p.string() + ".other";
         write_file(other, "FIRST build of the program");
         set_mtime(other, mtime_of(p));
         std::filesystem::rename(other, p);
       },
       changed},
      // The same file still, reached through a link put where it was.
      {"moved behind a link",
       [](const auto& p) {
         const auto moved = p.string() + ".moved";
         std::filesystem::rename(p, moved);
         std::filesystem::create_symlink(moved, p);
       },
       linked},
  };
  // One file for each case, all written up front, so that a single wait lets every change time
  // settle. Rewriting one file for each case would unsettle it again.
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(dir.path() / ("program-" + std::to_string(i)));
    write_file(files.back(), "first build of the program");
  }
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& file : files) {
          auto facts = platform::describe_path(file, false);
          // A file that cannot be described counts as not settled, so the wait goes on instead of
          // passing by mistake.
          if (!facts || !platform::stamp_is_settled(platform::stamp_of(*facts))) return false;
        }
        return true;
      },
      10))
      << "the files' change times did not settle";
  // A kept examination gives what a fresh one gives.
  auto first = compute_file_identity(files[0]);
  auto kept = compute_file_identity(files[0]);
  // Emptying the cache forces the next call to examine the file anew, which gives the kept result
  // something independent to be compared with.
  clear_host_digest_cache();
  auto fresh = compute_file_identity(files[0]);
  ASSERT_TRUE(first && kept && fresh);
  EXPECT_EQ(*kept, *fresh);
  EXPECT_EQ(*kept, *first);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto path = files[i];
    auto p = establish_read_only_host_pin([path] { return compute_file_identity(path); });
    ASSERT_TRUE(p) << c.name;
    // Besides proving the pin valid, this leaves a kept examination in place right before the
    // change, the state in which a change could be missed.
    ASSERT_TRUE(verify_read_only_host_pin(*p)) << c.name;
    c.change(path);
    auto verified = verify_read_only_host_pin(*p);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.expected) << c.name;
  }
}

TEST_F(HostPinFileTest, SizeBoundsAndNonRegularFilesAreRefused) {
  const Error bounded{"host_identity_invalid", "current executable must be a bounded regular file"};
  // An empty file is refused, so the lower bound is one byte.
  write_file(exe, "");
  EXPECT_EQ(compute_file_identity(exe).error(), bounded);
  // One byte over the limit is refused, while the exact limit below is accepted: the upper bound
  // is inclusive.
  std::filesystem::resize_file(exe, kMaxExecutableBytes + 1);
  EXPECT_EQ(compute_file_identity(exe).error(), bounded);
  std::filesystem::resize_file(exe, kMaxExecutableBytes);  // sparse: cheap to make, read as zeros
  auto largest = compute_file_identity(exe);
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(largest->size, kMaxExecutableBytes);

  const Error not_regular{"host_identity_invalid", "current executable descriptor is not a regular file"};
  const auto link = dir.path() / "link";
  // The link points at a file that was just accepted, so the refusal is about the link itself,
  // which is not followed. A folder gets the same error, a missing path another code.
  std::filesystem::create_symlink(exe, link);
  EXPECT_EQ(compute_file_identity(link).error(), not_regular);
  EXPECT_EQ(compute_file_identity(dir.path()).error(), not_regular);
  EXPECT_EQ(compute_file_identity(dir.path() / "missing").error().code, "host_identity_unavailable");

  // A pin whose file disappeared names the identity error's code.
  write_file(exe, "x");
  const HostPin pinned = pin();
  std::filesystem::remove(exe);
  // The outer code stays host_integrity_failed for every pin failure, and the inner cause appears
  // only in the message. Establishing a pin on the missing file follows the same pattern with its
  // own verb.
  EXPECT_EQ(verify_read_only_host_pin(pinned).error(),
            (Error{"host_integrity_failed", "verify read-only host pin: host_identity_unavailable"}));
  EXPECT_EQ(establish_read_only_host_pin([this] { return compute_file_identity(exe); }).error(),
            (Error{"host_integrity_failed", "establish read-only host pin: host_identity_unavailable"}));
}

// Rebuilds the digest's input by hand from chosen members, so that a change of their order or
// framing is noticed.
TEST(HostIdentityDigest, IsSha256OfTheFramedMembers) {
  HostIdentity identity;
  identity.content_sha256 = std::string(64, 'c');
  identity.path_sha256 = std::string(64, 'p');
  identity.size = 1234;
  identity.modified_ns = static_cast<Uint128>(1700000000) * 1000000000u + 5;
  identity.trust = "content-hash-unattested";
  // Each member is preceded by its length as eight bytes, highest first: "1234" becomes seven zero
  // bytes, a byte of value 4 and the text. Writing only the last byte is enough here, as the
  // longest member has 64 bytes. The lengths keep neighbouring members from running into each
  // other.
  auto framed = [](const std::string& s) { return std::string(7, '\0') + static_cast<char>(s.size()) + s; };
  // Numbers go in as decimal text; the time is 1700000000 seconds in nanoseconds plus 5.
  const std::string payload = framed(std::string(64, 'c')) + framed(std::string(64, 'p')) + framed("1234") +
                              framed("1700000000000000005") + framed("content-hash-unattested");
  EXPECT_EQ(host_identity_digest(identity), sha256_hex_text(payload));
  HostIdentity moved = identity;
  moved.path_sha256 = std::string(64, 'q');
  EXPECT_NE(host_identity_digest(moved), host_identity_digest(identity));
  // Two to the power of 100 does not fit in 64 bits, so this shows that the decimal conversion
  // keeps the upper half.
  EXPECT_EQ(decimal(static_cast<Uint128>(1) << 100), "1267650600228229401496703205376");
}

}  // namespace
}  // namespace zorvik::test
