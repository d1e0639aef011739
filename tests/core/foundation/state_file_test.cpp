// State files: a process killed between any two steps of a write leaves the old file or the new
// one complete; the failures of each step keep the target as it was and leave no temporary file.
// The durable steps beside them (a backup kept while publishing, a file archived aside or
// removed, a new output file) leave what their flags say, sync the folder after each rename or
// unlink, and change nothing when they fail.
#include "core/foundation/state_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/owner_only_access.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names in the folder other than the target's.
std::vector<std::string> others(const fs::path& folder, const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path() != target) names.push_back(entry.path().filename().string());
  return names;
}

#ifdef ZORVIK_TEST_SEAMS
TEST(StateFileCrash, AKillAfterAnyStepLeavesTheOldFileOrTheNewOneComplete) {
  using test_seams::Step;
  struct Case {
    Step step;
    bool is_new;  // whether the target holds the new bytes afterwards
  };
  const Case cases[] = {{Step::temporary_created, false},
                        {Step::piece_written, false},
                        {Step::temporary_synced, false},
                        {Step::published, true},
                        {Step::folder_synced, true}};
  enum class Verb { replace, replace_syncing_folder_later, create_once };
  for (const Verb verb : {Verb::replace, Verb::replace_syncing_folder_later, Verb::create_once}) {
    const bool once = verb == Verb::create_once;
    const bool folder_later = verb == Verb::replace_syncing_folder_later;
    for (const auto& [step, is_new] : cases) {
      test::TempDir dir;
      const fs::path target = dir.path() / "state.json";
      if (!once) {
        ASSERT_TRUE(replace(target, "old and complete").has_value());
      }
      // A write that leaves its folder for later never reaches the folder's sync: it ends on its own.
      const bool reaches_step = !(folder_later && step == Step::folder_synced);
      EXPECT_EXIT(
          {
            test_seams::set_step_observer([at = step](Step now) {
              if (now == at) std::raise(SIGKILL);
            });
            // Two pieces, so that the kill after the first leaves a half-written temporary file.
            if (verb == Verb::create_once)
              (void)create_once(target, "new and complete");
            else if (verb == Verb::replace)
              (void)replace(target, {"new and ", "complete"});
            else
              (void)replace_syncing_folder_later(target, "new and complete");
            std::_Exit(0);
          },
          [reaches_step](int status) {
            return reaches_step ? ::testing::KilledBySignal(SIGKILL)(status) : ::testing::ExitedWithCode(0)(status);
          },
          "");
      const auto what =
          "verb " + std::to_string(static_cast<int>(verb)) + " at step " + std::to_string(static_cast<int>(step));
      if (is_new) {
        EXPECT_EQ(test::read_text_file(target), "new and complete") << what;
        EXPECT_EQ(test::mode_of(target), 0600u) << what;
      } else if (once) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << what;
      } else {
        EXPECT_EQ(test::read_text_file(target), "old and complete") << what;
      }
      // What the killed process left is a dot-name ending in ".tmp", never in the target's way;
      // a file made once is written with no name, so nothing at all is left of it.
      for (const auto& name : others(dir.path(), target)) {
        EXPECT_FALSE(once) << what << ": " << name;
        EXPECT_TRUE(name.starts_with(".state.json.") && name.ends_with(".tmp")) << what << ": " << name;
      }
      ASSERT_TRUE(replace(target, "after").has_value()) << what;
      EXPECT_EQ(test::read_text_file(target), "after") << what;
    }
  }
}
#endif

TEST(StateFile, EachFailingStepKeepsTheTargetAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const fs::path file = dir.path() / "taken";
  put(file, "first");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory(dir.path() / "folder");

  struct Case {
    const char* name;
    bool once;
    fs::path target;
    std::string_view code;
  };
  const Case cases[] = {
      {"create_once over a file", true, file, kExists},
      {"create_once over a dangling link", true, dir.path() / "dangling", kExists},
      {"replace in a missing folder", false, dir.path() / "missing" / "file", kCreateFailed},
      {"replace over a folder", false, dir.path() / "folder", kPublishFailed},
  };
  for (const auto& c : cases) {
    auto written = c.once ? create_once(c.target, "second") : replace(c.target, "second");
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().code, c.code) << c.name << ": " << written.error().message;
  }
  {
    // A file size limit makes the write itself fail (EFBIG) instead of raising SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = replace(file, "more than four bytes");
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, kWriteFailed) << written.error().message;
  }
  EXPECT_EQ(test::read_text_file(file), "first");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  std::vector<std::string> names = others(dir.path(), file);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "folder"}));
}

#ifdef ZORVIK_TEST_SEAMS
// The steps every verb passes, as the step observer reports them, so that a test sees the folder
// synced after each rename and unlink.
class StepLog {
 public:
  StepLog() {
    test_seams::set_step_observer([this](test_seams::Step step) { steps_.push_back(step); });
  }
  ~StepLog() { test_seams::set_step_observer(nullptr); }
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;
  std::vector<test_seams::Step> take() { return std::exchange(steps_, {}); }

 private:
  std::vector<test_seams::Step> steps_;
};

// A program started by another thread while a write is under way keeps a copy of the temporary
// file's descriptor until its exec. The writer's lock must not stay on the published file with
// it: every reader of the new file would fail until then.
TEST(StateFile, APublishedFileOpensAtOnceWhileAForkedChildStillHoldsTheWritersDescriptor) {
  for (const bool once : {false, true}) {
    test::TempDir dir;
    const fs::path target = dir.path() / "state.json";
    if (!once) put(target, "old");
    std::optional<test::ForkedDescriptorHolder> holder;
    test_seams::set_step_observer([&holder](test_seams::Step step) {
      if (step == test_seams::Step::temporary_synced && !holder) holder.emplace();
    });
    const auto written = once ? create_once(target, "new") : replace(target, "new");
    test_seams::set_step_observer(nullptr);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    ASSERT_TRUE(holder.has_value());
    auto opened = platform::open_identity_handle(target);
    ASSERT_TRUE(opened.has_value()) << "create_once " << once << ": " << opened.error().message;
    EXPECT_EQ(platform::read_at_most(*opened, 16), "new");
  }
}

// The folder removed and made anew at its path while a file made once is written: the write
// fails, and nothing lands in the new folder.
TEST(StateFile, AFileMadeOnceIsNotWrittenAgainIntoAFolderMadeAnewMeanwhile) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "chat";
  fs::create_directory(folder);
  const fs::path target = folder / "record.json";
  bool swapped = false;
  test_seams::set_step_observer([&](test_seams::Step step) {
    if (step != test_seams::Step::temporary_synced || swapped) return;
    swapped = true;
    fs::remove_all(folder);
    fs::create_directory(folder);
  });
  const auto written = create_once(target, "new");
  test_seams::set_step_observer(nullptr);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(written.has_value());
  EXPECT_FALSE(fs::exists(target));
}

TEST(StateFileSteps, EveryRenameAndUnlinkIsFollowedByItsFoldersSync) {
  using enum test_seams::Step;
  test::TempDir dir;
  const fs::path target = dir.path() / "record.json";
  const fs::path backup = dir.path() / "record.json.backup";
  fs::create_directory(dir.path() / "archive");
  StepLog log;

  ASSERT_TRUE(write(target, "first", {.publish = Publish::with_backup, .backup = backup}));
  EXPECT_EQ(log.take(), (std::vector{temporary_created, piece_written, temporary_synced, published, folder_synced}))
      << "no target yet: nothing to keep";
  put(backup, "left by a write that was cut short");
  ASSERT_TRUE(write(target, "second", {.publish = Publish::with_backup, .backup = backup}));
  EXPECT_EQ(log.take(), (std::vector{temporary_created, piece_written, temporary_synced, removed, folder_synced,
                                     backup_cleared, backed_up, folder_synced, published, folder_synced}));
  ASSERT_TRUE(archive_aside(backup, dir.path() / "record.old"));
  EXPECT_EQ(log.take(), (std::vector{moved, folder_synced}));
  ASSERT_TRUE(archive_aside(dir.path() / "record.old", dir.path() / "archive" / "record.old"));
  EXPECT_EQ(log.take(), (std::vector{moved, folder_synced, folder_synced})) << "both folders";
  ASSERT_EQ(remove_durably(dir.path() / "archive" / "record.old"), Result<bool>(true));
  EXPECT_EQ(log.take(), (std::vector{removed, folder_synced}));
  ASSERT_TRUE(write(target, "third", {.sync_folder_later = true}));
  EXPECT_EQ(log.take(), (std::vector{temporary_created, piece_written, temporary_synced, published}));
}

TEST(StateFileCrash, AKillAtAnyStepOfABackupWriteLeavesTheRecordOrItsBackupWhole) {
  using test_seams::Step;
  // The steps this write passes once (folder_synced follows each of its three renames and unlinks).
  for (const Step step :
       {Step::temporary_synced, Step::removed, Step::backup_cleared, Step::backed_up, Step::published}) {
    test::TempDir dir;
    const fs::path target = dir.path() / "record.json";
    const fs::path backup = dir.path() / "record.json.backup";
    put(target, "old and complete");
    put(backup, "stale");
    EXPECT_EXIT(
        {
          test_seams::set_step_observer([at = step](Step now) {
            if (now == at) std::raise(SIGKILL);
          });
          (void)write(target, "new and complete", {.publish = Publish::with_backup, .backup = backup});
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const auto what = "step " + std::to_string(static_cast<int>(step));
    // What a reader sees: the record, else its backup.
    const fs::path seen = fs::exists(target) ? target : backup;
    const std::string text = test::read_text_file(seen);
    EXPECT_TRUE(text == "old and complete" || text == "new and complete") << what << ": " << text;
    EXPECT_EQ(text == "new and complete", step == Step::published) << what;
  }
}
#endif

TEST(StateFileFlags, EachFlagLeavesWhatItSaysOnDisk) {
  test::TempDir dir;
  const fs::path target = dir.path() / "record.json";
  const fs::path backup = dir.path() / "record.json.backup";

  // A first write with a backup has nothing to keep.
  ASSERT_TRUE(write(target, "one", {.publish = Publish::with_backup, .backup = backup}));
  EXPECT_FALSE(fs::exists(backup));
  // The earlier record waits under the backup name, an earlier backup replaced by it.
  put(backup, "stale");
  ASSERT_TRUE(write(target, {"tw", "o"}, {.publish = Publish::with_backup, .backup = backup}));
  EXPECT_EQ(test::read_text_file(target), "two");
  EXPECT_EQ(test::read_text_file(backup), "one");
  EXPECT_EQ(test::mode_of(target), 0600u);

  // A new output file takes the user's usual mode, and never a name that is taken.
  const fs::path output = dir.path() / "picture.png";
  const mode_t old_mask = ::umask(027);
  auto created = write(output, "pixels", {.publish = Publish::create_new, .mode = FileMode::usual});
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(test::mode_of(output), 0640u);
  auto again = write(output, "other pixels", {.publish = Publish::create_new, .mode = FileMode::usual});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kExists);
  EXPECT_EQ(test::read_text_file(output), "pixels");

  // Archived aside: the file under its new name, in this folder or another one.
  fs::create_directory(dir.path() / "archive");
  ASSERT_TRUE(archive_aside(backup, dir.path() / "record.archived"));
  ASSERT_TRUE(archive_aside(dir.path() / "record.archived", dir.path() / "archive" / "record.archived"));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(test::read_text_file(dir.path() / "archive" / "record.archived"), "one");

  // Removed: there, then gone; nothing there and no folder are no failure.
  EXPECT_EQ(remove_durably(target), Result<bool>(true));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(remove_durably(target), Result<bool>(false));
  EXPECT_EQ(remove_durably(dir.path() / "missing" / "file"), Result<bool>(false));

  std::vector<std::string> names = others(dir.path(), target);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"archive", "picture.png"})) << "no temporary file stays";
}

TEST(StateFileFlags, AFailingStepChangesNothingAndSaysWhichStepFailed) {
  test::TempDir dir;
  const fs::path target = dir.path() / "record.json";
  const fs::path taken = dir.path() / "taken";
  put(target, "old");
  put(taken, "theirs");
  // A backup name held by a folder with something in it cannot be cleared.
  fs::create_directories(dir.path() / "record.json.backup" / "inside");
  fs::create_directory(dir.path() / "full");
  put(dir.path() / "full" / "file", "x");

  struct Case {
    const char* name;
    Result<void> outcome;
    std::string_view code;
  };
  const auto removed = [](Result<bool> r) { return r ? Result<void>() : Result<void>(fail(r.error())); };
  const Case cases[] = {
      {"backup name held by a folder",
       write(target, "new", {.publish = Publish::with_backup, .backup = dir.path() / "record.json.backup"}),
       kRemoveFailed},
      {"archive over a taken name", archive_aside(target, taken), kExists},
      {"archive of nothing", archive_aside(dir.path() / "absent", dir.path() / "elsewhere"), kMoveFailed},
      {"output in a missing folder",
       write(dir.path() / "missing" / "out.png", "x", {.publish = Publish::create_new, .mode = FileMode::usual}),
       kCreateFailed},
      {"removal of a folder", removed(remove_durably(dir.path() / "full")), kRemoveFailed},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << c.name;
    EXPECT_EQ(c.outcome.error().code, c.code) << c.name << ": " << c.outcome.error().message;
  }
  EXPECT_EQ(test::read_text_file(target), "old");
  EXPECT_EQ(test::read_text_file(taken), "theirs");
  EXPECT_TRUE(fs::exists(dir.path() / "record.json.backup" / "inside"));
  EXPECT_EQ(test::read_text_file(dir.path() / "full" / "file"), "x");
  std::vector<std::string> names = others(dir.path(), target);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"full", "record.json.backup", "taken"})) << "no temporary file stays";
}

TEST(StateFile, ReplacesAndCreatesOwnerOnlyFilesWhoseNamesFillTheFileSystemsLimit) {
  test::TempDir dir;
  // 252 bytes of two-byte characters and three one-byte ones: the temporary name must be cut,
  // and not inside a character.
  std::string name;
  for (int i = 0; i < 126; ++i) name += "\xC3\xA9";
  name += "abc";
  const fs::path long_target = dir.path() / name;
  const fs::path temporary = temporary_path_for(long_target);
  EXPECT_LE(temporary.filename().string().size(), 255u);
  EXPECT_TRUE(unicode::is_valid_utf8(temporary.filename().string()));
  EXPECT_TRUE(temporary.filename().string().ends_with(".tmp"));

  ASSERT_TRUE(create_once(long_target, "one").has_value());
  ASSERT_TRUE(replace(long_target, "two").has_value());
  EXPECT_EQ(test::read_text_file(long_target), "two");
  EXPECT_EQ(test::mode_of(long_target), 0600u);
  EXPECT_EQ(others(dir.path(), long_target), std::vector<std::string>{});
}

// The records other areas keep in their own folders go through a fixed sibling name, and their
// failures are worded for the caller: "write <temporary>" before the rename, "rename <target>" at it.
TEST(StateFileFixedTemporary, TheTemporaryNameReplacesTheExtensionOrAddsOne) {
  struct Case {
    const char* target;
    const char* temporary;
  };
  for (const Case& c : {Case{"/d/state.json", "/d/state.tmp"}, Case{"/d/source.py", "/d/source.tmp"},
                        Case{"/d/a.b.json", "/d/a.b.tmp"}, Case{"/d/notes", "/d/notes.tmp"},
                        Case{"/d/.config", "/d/.config.tmp"}, Case{"/d/.config.json", "/d/.config.tmp"}}) {
    EXPECT_EQ(fixed_temporary_path(c.target), fs::path(c.temporary)) << c.target;
  }
}

TEST(StateFileFixedTemporary, ALongerOldTargetIsReplacedWholeAndNoTemporaryFileStays) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  put(target, std::string(4096, 'x'));
  ASSERT_TRUE(replace_with_fixed_temporary(target, R"({"a":1})"));
  EXPECT_EQ(test::read_text_file(target), R"({"a":1})");
  EXPECT_EQ(test::mode_of(target) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StateFileFixedTemporary, AMissingFolderFailsNamingTheTemporaryFileAndCreatesNothing) {
  test::TempDir dir;
  const fs::path target = dir.path() / "absent" / "state.json";
  auto written = replace_with_fixed_temporary(target, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io");
  EXPECT_TRUE(written.error().message.starts_with("write " + (dir.path() / "absent" / "state.tmp").string() + ": "))
      << written.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(StateFileFixedTemporary, ALeftoverTemporaryFileOrLinkDoesNotDisturbTheNextWrite) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  std::ofstream(dir.path() / "state.tmp") << "stale and much longer than the new content";
  ASSERT_TRUE(replace_with_fixed_temporary(target, "new"));
  EXPECT_EQ(test::read_text_file(target), "new");
  // A link left at the temporary name is removed, never written through.
  fs::create_symlink(outside, dir.path() / "state.tmp");
  ASSERT_TRUE(replace_with_fixed_temporary(target, "newer"));
  EXPECT_EQ(test::read_text_file(target), "newer");
  EXPECT_EQ(test::read_text_file(outside), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "state.tmp")));
}

TEST(StateFileFixedTemporary, EmptyContentGivesAnEmptyFileAndANameWithoutExtensionWorks) {
  test::TempDir dir;
  ASSERT_TRUE(replace_with_fixed_temporary(dir.path() / "notes", ""));
  EXPECT_EQ(fs::file_size(dir.path() / "notes"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "notes.tmp"));
}

TEST(StateFileFixedTemporary, ATargetThatIsAFolderFailsAtTheRenameNamingTheTarget) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "x";
  auto written = replace_with_fixed_temporary(target, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io");
  EXPECT_TRUE(written.error().message.starts_with("rename " + target.string() + ": ")) << written.error().message;
  EXPECT_EQ(test::read_text_file(target / "inside"), "x");
}

}  // namespace
}  // namespace zorvik::foundation
