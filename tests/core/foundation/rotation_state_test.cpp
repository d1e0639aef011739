// The rotation's state files: their size bound and path checks, the integrity key, and a writer
// killed at any point (or at any moment) leaving the old record or the new one whole.
#include "core/foundation/rotation_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/device_rotation.h"
#include "core/foundation/state_file.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty home of its own, so no state carries over between tests. The member
// order matters: home is built first because home_env reads its path, and it is destroyed last,
// after both environment guards.
class RotationStateTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  // Only builds the path. The folder stays absent until a write, a key load or a test creates it,
  // and the missing-folder check depends on that.
  fs::path folder() const { return home.path() / ".zorvik-studio" / "security-rotation"; }
  fs::path file() const { return folder() / "device-rotation-journal-v1.json"; }

  static std::string code_of(const Result<std::optional<std::string>>& r) { return r ? "" : r.error().code; }
  static std::string code_of(const Result<void>& r) { return r ? "" : r.error().code; }
};

TEST_F(RotationStateTest, ReadsAndWritesUpToTheBoundAndRefusesOneByteMore) {
  // The bound is inclusive: exactly kRotationStateMaxBytes bytes are written and read back, and
  // one more is refused on either side.
  const std::string full(kRotationStateMaxBytes, 'x');
  ASSERT_TRUE(write_rotation_state_file(file(), full).has_value());
  auto read = read_rotation_state_file(file());
  // The Result says that the read did not fail, and the optional inside it that a file was there.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, full);
  EXPECT_EQ(test::mode_of(file()), 0600u);
  EXPECT_EQ(test::mode_of(folder()), 0700u);

  auto too_large = write_rotation_state_file(file(), full + "y");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "rotation_state_too_large");
  // The refusal must come before the old record is touched, so the earlier content is still there
  // in full.
  EXPECT_EQ(**read_rotation_state_file(file()), full);

  // The helper plants the oversized file directly, since the writer would refuse it. The reader
  // must therefore check the size for itself, and it answers with its own code, untrusted instead
  // of too large.
  test::write_private_file(file(), full + "y");
  auto refused = read_rotation_state_file(file());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "rotation_state_untrusted");
  EXPECT_EQ(refused.error().message, "rotation state must be a bounded regular non-link file");
}

TEST_F(RotationStateTest, AReplacementLeavesOnlyTheNewFile) {
  ASSERT_TRUE(write_rotation_state_file(file(), "first").has_value());
  ASSERT_TRUE(write_rotation_state_file(file(), "second").has_value());
  EXPECT_EQ(**read_rotation_state_file(file()), "second");
  std::vector<std::string> names;
  // Lists the whole folder, so that a leftover pending file or backup would show up as an extra
  // name.
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"device-rotation-journal-v1.json"});
  // A backup left by a crash between the two renames is removed by the next write.
  test::write_private_file(rotation_backup_path(file()), "stale");
  // A target exists, so this write makes a backup of its own and has to get the stale one out of
  // the way first.
  ASSERT_TRUE(write_rotation_state_file(file(), "third").has_value());
  EXPECT_FALSE(fs::exists(rotation_backup_path(file())));
  EXPECT_EQ(rotation_backup_path(file()).filename(), "device-rotation-journal-v1.json.backup");
}

TEST_F(RotationStateTest, PathsThatCannotBeTrustedAreRefusedForReadAndWrite) {
  struct Case {
    const char* what;
    // Builds the obstacle just before the case runs, after the loop has cleared both folders. The
    // lambdas refer to data and elsewhere, so those must outlive the table.
    std::function<void()> arrange;
    fs::path path;
    std::string code;
    std::string message;
  };
  test::TempDir elsewhere;
  const fs::path data = home.path() / ".zorvik-studio";
  // A link above the file and a wrong thing in place of the file share a code, so the message
  // tells which check refused. The climbing path starts with the home folder's own name and leaves
  // it through "..", so a plain prefix comparison would let it pass.
  const std::vector<Case> cases = {
      {"symlinked data folder", [&] { fs::create_directory_symlink(elsewhere.path(), data); }, file(),
       "rotation_state_untrusted", "rotation state path must not traverse a symbolic link"},
      {"symlinked state folder",
       [&] {
         fs::create_directories(data);
         fs::create_directory_symlink(elsewhere.path(), folder());
       },
       file(), "rotation_state_untrusted", "rotation state path must not traverse a symbolic link"},
      {"folder in place of the file", [&] { fs::create_directories(file()); }, file(), "rotation_state_untrusted",
       "rotation state must be a bounded regular non-link file"},
      {"link in place of the file",
       [&] {
         fs::create_directories(folder());
         test::write_private_file(elsewhere.path() / "real", "x");
         fs::create_symlink(elsewhere.path() / "real", file());
       },
       file(), "rotation_state_untrusted", "rotation state must be a bounded regular non-link file"},
      {"outside the home folder", [] {}, elsewhere.path() / "journal.json", "rotation_state_path_invalid",
       "rotation state is outside the trusted home state root"},
      {"climbing out of the home folder", [] {}, home.path() / ".." / "journal.json", "rotation_state_path_invalid",
       "rotation state is outside the trusted home state root"},
      {"no parent", [] {}, fs::path("journal.json"), "rotation_state_path_invalid", "rotation state has no parent"},
  };
  for (const auto& c : cases) {
    // remove_all deletes a symbolic link itself and does not follow it, so the previous case's
    // link goes and its target stays. The next line clears the target's contents.
    fs::remove_all(data);
    for (const auto& entry : fs::directory_iterator(elsewhere.path())) fs::remove_all(entry.path());
    c.arrange();
    auto read = read_rotation_state_file(c.path);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().code, c.code) << c.what;
    EXPECT_EQ(read.error().message, c.message) << c.what;
    auto written = write_rotation_state_file(c.path, "new");
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error().code, c.code) << c.what;
    // Nothing was written through the link or in the refused place.
    EXPECT_FALSE(fs::exists(elsewhere.path() / "security-rotation")) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere.path() / "journal.json")) << c.what;
    // Only the case with a link in place of the file creates this one. Its unchanged content shows
    // that the write did not go through the link.
    if (fs::exists(elsewhere.path() / "real")) {
      EXPECT_EQ(test::read_text_file(elsewhere.path() / "real"), "x") << c.what;
    }
  }

  fs::remove_all(data);
  EXPECT_EQ(code_of(read_rotation_state_file(file())), "") << "a missing folder is no state";
  EXPECT_FALSE(*read_rotation_state_file(file()));
  // A file where the folder belongs is no absence: what lies below it cannot be looked at.
  fs::create_directories(folder().parent_path());
  test::write_private_file(folder(), "not a folder");
  auto blocked = read_rotation_state_file(file());
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("inspect rotation state"), std::string::npos) << blocked.error().message;
  fs::remove(folder());
  // Hides the fixture's HOME for the rest of the test. Being local, it is destroyed before the
  // fixture's own guard, so the two are undone in reverse order.
  test::ScopedEnv no_home("HOME", std::nullopt);
  auto unset = read_rotation_state_file(file());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code, "rotation_state_unavailable");
  EXPECT_EQ(unset.error().message, "HOME is unset");
  EXPECT_EQ(rotation_state_dir().error().code, "rotation_state_unavailable");
}

TEST_F(RotationStateTest, TheIntegrityKeyIsMadeOnceAndAgreedOnByConcurrentFirstUses) {
  // Sized before the threads start and not resized afterwards, so each thread can fill its own
  // slot through a reference without a lock.
  std::vector<std::string> keys(8);
  {
    // A jthread joins when it is destroyed, so closing this scope guarantees that the slots are
    // filled before the checks read them.
    std::vector<std::jthread> threads;
    for (auto& key : keys)
      threads.emplace_back([&key] {
        auto loaded = load_rotation_integrity_key();
        key = loaded ? loaded->view() : "error: " + loaded.error().message;
      });
  }
  EXPECT_EQ(keys[0].size(), 32u) << keys[0];
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  const fs::path key_file = folder() / std::string(kRotationIntegrityKeyFile);
  EXPECT_EQ(test::read_text_file(key_file), keys[0]);
  EXPECT_EQ(test::mode_of(key_file), 0600u);
  EXPECT_EQ(load_rotation_integrity_key()->view(), keys[0]);

  test::write_private_file(key_file, std::string(31, 'k'));
  auto short_key = load_rotation_integrity_key();
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().code, "rotation_integrity_key_invalid");

  // A key another user could read or have written is no key: records sealed with it prove nothing.
  test::write_private_file(key_file, keys[0]);
  // The content is the valid key again and only the group's read bit is added, so the refusal can
  // come from the mode alone.
  fs::permissions(key_file, fs::perms::group_read, fs::perm_options::add);
  auto shared_key = load_rotation_integrity_key();
  ASSERT_FALSE(shared_key);
  EXPECT_EQ(shared_key.error().code, "rotation_state_untrusted");
  EXPECT_EQ(test::read_text_file(key_file), keys[0]) << "never replaced";
}

TEST(RotationHex, DecodesPairsOfEitherCaseAndNothingElse) {
  EXPECT_EQ(decode_hex_bytes(""), std::string());
  // The expected value is given with its length because it begins with a zero byte, which would
  // otherwise end it at once. "00" gives 0x00, "fF" gives 0xff and "a0" gives 0xa0.
  EXPECT_EQ(decode_hex_bytes("00fFa0"), std::string("\x00\xff\xa0", 3));
  EXPECT_EQ(decode_hex_bytes("abc"), std::nullopt);
  EXPECT_EQ(decode_hex_bytes("0g"), std::nullopt);
  EXPECT_EQ(decode_hex_bytes(" 0"), std::nullopt);
}

// A journal with the given phase, as the rotation writes it.
RotationJournal crash_journal(RotationPhase phase) {
  RotationJournal j;
  j.transactionId = "6f1f2a8e-8a47-4a43-9d55-1c0b7c7f2e10";
  j.tenantId = "tenant-7f3a";
  j.principalId = "owner-1";
  j.oldDeviceId = std::string(64, 'a');
  // Derived from the device ID so that the two fields agree. The other digests are just 64
  // repeated characters, the length of a SHA-256 in hex.
  j.oldDeviceSha256 = hex_digest_text(j.oldDeviceId);
  j.latchProofSha256 = std::string(64, 'b');
  j.argsSha256 = std::string(64, 'c');
  j.expiresAtMs = 1'800'000'000'000;
  j.phase = phase;
  j.updatedAtMs = 1'800'000'000'001;
  return j;
}

// The phase a reader sees now, or the error's code.
std::string visible_phase() {
  // Folds three outcomes into one string (an error, no record, or the phase), so that a failed
  // comparison prints what the reader saw.
  auto read = device_rotation_journal_codec();
  if (!read) return read.error().code + ": " + read.error().message;
  if (!*read) return "none";
  return std::string(rotation_phase_text((*read)->phase));
}

#ifdef ZORVIK_TEST_SEAMS
TEST_F(RotationStateTest, AWriterKilledAtEveryNumberedPointLeavesTheOldOrTheNewRecord) {
  // What the killed writer finds: no record, a record in place, or a record only under the backup
  // name, as a crash between the two renames leaves it.
  enum class Before { nothing, target, only_backup };
  for (int round = 0; round < 3; ++round) {
    for (const Before before : {Before::nothing, Before::target, Before::only_backup}) {
      for (int point = 1; point <= kRotationWriteCrashPoints; ++point) {
        // The backup steps run only when a target exists.
        const bool backs_up = point == static_cast<int>(RotationCrashPoint::stale_backup_removed) ||
                              point == static_cast<int>(RotationCrashPoint::target_backed_up);
        // In the other two states the child would never reach this point. It would run on to
        // _Exit(0), and the expected SIGKILL would not come.
        if (backs_up && before != Before::target) continue;
        fs::remove_all(home.path() / ".zorvik-studio");
        // The key exists already, so that every point the child reaches is one of the journal's write.
        ASSERT_TRUE(load_rotation_integrity_key().has_value());
        auto old_journal = crash_journal(RotationPhase::journal_created);
        if (before != Before::nothing) {
          ASSERT_TRUE(write_rotation_journal(old_journal).has_value());
          if (before == Before::only_backup) fs::rename(file(), rotation_backup_path(file()));
        }
        // The statement runs in a child process, so the observer and the kill do not touch the
        // parent. SIGKILL cannot be caught, so no destructor or cleanup runs in the writer.
        EXPECT_EXIT(
            {
              test_seams::set_rotation_crash_observer([point](RotationCrashPoint at) {
                if (static_cast<int>(at) == point) std::raise(SIGKILL);
              });
              auto next = crash_journal(RotationPhase::old_device_denied);
              (void)write_rotation_journal(next);
              std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const std::string what = "round " + std::to_string(round) + ", before " +
                                 std::to_string(static_cast<int>(before)) + ", point " + std::to_string(point);
        // The points are numbered in the order of the write, so publishing divides them: before it
        // a reader sees the old state, from it on the new record. With only_backup the old state
        // is journal_created, found although the target name is empty.
        const bool published = point >= static_cast<int>(RotationCrashPoint::published);
        const std::string old_phase = before == Before::nothing ? "none" : "journal_created";
        EXPECT_EQ(visible_phase(), published ? "old_device_denied" : old_phase) << what;
        // The pending file of a writer killed before it published stays behind and is never read.
        const bool pending_left = !published;
        int pending = 0;
        for (const auto& entry : fs::directory_iterator(folder())) {
          const std::string name = entry.path().filename().string();
          if (!name.starts_with(".device-rotation-journal-v1.json.") || !name.ends_with(".tmp")) continue;
          ++pending;
          // Named as every state file's temporary is, so that the next start removes it.
          EXPECT_TRUE(temporary_name_process(name).has_value()) << name;
        }
        EXPECT_EQ(pending, pending_left ? 1 : 0) << what;
        // A later writer must succeed over whatever the killed one left, be it a pending file, a
        // backup or a missing target.
        auto after = crash_journal(RotationPhase::profile_disabled);
        ASSERT_TRUE(write_rotation_journal(after).has_value()) << what;
        EXPECT_EQ(visible_phase(), "profile_disabled") << what;
        EXPECT_FALSE(fs::exists(rotation_backup_path(file()))) << what;
      }
    }
  }
}
#endif

TEST_F(RotationStateTest, AWriterKilledAtAnyMomentNeverLeavesATornOrMissingRecord) {
  auto first = crash_journal(RotationPhase::journal_created);
  // Puts a record in place before the first kill, so "none" is never an acceptable answer in the
  // loop.
  ASSERT_TRUE(write_rotation_journal(first).has_value());
  std::mt19937 random(20261216);
  // The rounds share one home, so each child starts from what the one before it left behind.
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes until it is killed. A failed write leaves with status 3, which the parent sees as
      // an ordinary exit and not as a signal.
      for (int i = 0;; ++i) {
        auto next = crash_journal(i % 2 == 0 ? RotationPhase::old_device_denied : RotationPhase::journal_created);
        next.updatedAtMs += static_cast<std::uint64_t>(i);
        if (!write_rotation_journal(next)) std::_Exit(3);
      }
    }
    // Waits 500 to 20,499 microseconds. The fixed seed repeats the delays from run to run, but
    // where in a write the kill lands still depends on scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20'000));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the record is read, or a last write could still be under way.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own in round " << round;
    const std::string phase = visible_phase();
    EXPECT_TRUE(phase == "journal_created" || phase == "old_device_denied") << "round " << round << ": " << phase;
  }
}

}  // namespace
}  // namespace zorvik::foundation
