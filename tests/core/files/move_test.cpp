// The move that replaces an existing file, on real files: refused across file systems and after
// a parent folder was replaced, with nothing renamed; killed by SIGKILL right before and right
// after each of its publications, after which the restore puts both files back (content, mode,
// access list, modification time) with no backup name left; a committed move undone, also when
// its undo is killed at each of its own publications and run again; and the layouts no step of
// the move leaves refused with nothing moved.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/files/contract.h"
#include "core/files/crash_fixture.h"
#include "core/files/manifest_fixture.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KillPoint;

// Everything of a file the undo must give back.
struct MovedFile {
  std::string content;
  unsigned mode = 0;
  std::string acl;
  std::int64_t mtime_ticks = 0;  // 100 ns, as the record keeps it
  bool operator==(const MovedFile&) const = default;
};

std::optional<MovedFile> observe_moved(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return MovedFile{zorvik::test::read_text_file(path), st.st_mode & 07777u,
                   zorvik::test::run_process({"/usr/bin/getfacl", "--omit-header", "--numeric", path.string()}).out,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100};
}

void PrintTo(const MovedFile& f, std::ostream* out) {
  *out << "{" << f.content << " mode " << std::oct << f.mode << std::dec << " mtime " << f.mtime_ticks << " acl "
       << f.acl << "}";
}

using zorvik::test::names_in;

using zorvik::test::outcome;

// One run's own home (with its store), a source folder and a destination folder.
struct MoveRun {
  fs::path home;
  fs::path from_folder;
  fs::path to_folder;
  fs::path source() const { return from_folder / "draft.txt"; }
  fs::path destination() const { return to_folder / "report.txt"; }
};

MoveRun prepare(const fs::path& root, const fs::path& from_folder = {}) {
  MoveRun r{root / "home", from_folder.empty() ? root / "inbox" : from_folder, root / "reports"};
  fs::create_directories(r.home);
  fs::create_directories(r.from_folder);
  fs::create_directories(r.to_folder);
  std::ofstream(r.source(), std::ios::binary) << "the new report\n";
  std::ofstream(r.destination(), std::ios::binary) << "the old report, which the move replaces\n";
  const auto set = [](const std::vector<std::string>& argv) {
    const auto done = zorvik::test::run_process(argv);
    EXPECT_EQ(done.exit_code, 0) << argv[0] << ": " << done.err;
  };
  set({"/usr/bin/setfacl", "-m", "u:65534:r", r.destination().string()});
  fs::permissions(r.destination(), static_cast<fs::perms>(0640), fs::perm_options::replace);
  set({"/usr/bin/touch", "-d", "2021-03-04 05:06:07.123456789", r.source().string()});
  set({"/usr/bin/touch", "-d", "2020-01-02 03:04:05.5", r.destination().string()});
  return r;
}

// The record folder of the run's store; none before the mint's publication.
std::optional<fs::path> record_folder(const MoveRun& r) {
  const fs::path store = r.home / ".zorvik-studio" / "private-rollback-v2";
  if (!fs::exists(store)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(store)) {
    if (fs::exists(entry.path() / "manifest.json")) return entry.path();
  }
  return std::nullopt;
}

std::optional<RollbackManifest> record_of(const MoveRun& r) {
  const auto folder = record_folder(r);
  if (!folder) return std::nullopt;
  zorvik::test::ScopedEnv home{"HOME", r.home.string()};
  auto opened = open_rollback_reference(folder->filename().string(), test::test_scope());
  if (!opened) return std::nullopt;
  auto manifest = reload_rollback_manifest(*opened);
  EXPECT_TRUE(manifest) << outcome(manifest.error());
  return manifest ? std::optional(*manifest) : std::nullopt;
}

// The contracted move of the run, as the move tool runs it; its error, empty on success.
std::string move_run(const MoveRun& r) {
  zorvik::test::ScopedEnv home{"HOME", r.home.string()};
  const auto scope = test::test_scope();
  auto contract = mint_rollback_contract(scope, RollbackOperation::move_overwrite,
                                         {r.source().string(), r.destination().string()}, 1h);
  if (!contract) return outcome(contract.error());
  auto moved = move_overwrite_under_contract(*contract, scope, r.source().string(), r.destination().string());
  return moved ? std::string() : outcome(moved.error());
}

std::function<void()> move_in_child(const MoveRun& r) {
  return [r] {
    if (!move_run(r).empty()) ::_exit(4);
  };
}

// The restore of the run's record as the broker runs it; none when no record was published.
std::optional<Result<RollbackRestoreOutcome>> restore_run(const MoveRun& r) {
  const auto folder = record_folder(r);
  if (!folder) return std::nullopt;
  zorvik::test::ScopedEnv home{"HOME", r.home.string()};
  auto opened = open_rollback_reference(folder->filename().string(), test::test_scope());
  if (!opened) return Result<RollbackRestoreOutcome>(fail(opened.error()));
  return restore_rollback_locked(*opened, test::test_scope());
}

std::function<void()> restore_in_child(const MoveRun& r) {
  return [r] {
    auto restored = restore_run(r);
    if (restored && !*restored) ::_exit(5);
  };
}

class MoveOverwriteTest : public ::testing::Test {
 protected:
  zorvik::test::TempDir temp;
  int runs = 0;

  MoveRun fresh(const fs::path& from_folder = {}) {
    return prepare(temp.path() / ("run-" + std::to_string(++runs)), from_folder);
  }

  // Both files as they were before the move, no other name in either folder, the record restored.
  void expect_before(const MoveRun& r, const std::optional<MovedFile>& source,
                     const std::optional<MovedFile>& destination, const std::string& label) {
    EXPECT_EQ(observe_moved(r.source()), source) << label;
    EXPECT_EQ(observe_moved(r.destination()), destination) << label;
    EXPECT_EQ(names_in(r.from_folder), std::vector<std::string>{"draft.txt"}) << label;
    EXPECT_EQ(names_in(r.to_folder), std::vector<std::string>{"report.txt"}) << label;
    if (const auto record = record_of(r)) {
      EXPECT_EQ(record->phase, RollbackPhase::restored) << label;
    }
  }
};

TEST_F(MoveOverwriteTest, ACommittedMoveIsUndoneWholeAndAgainAfterEveryKillOfItsUndo) {
  const MoveRun counted = fresh();
  ASSERT_EQ(move_run(counted), "");
  EXPECT_EQ(zorvik::test::read_text_file(counted.destination()), "the new report\n");
  EXPECT_FALSE(fs::exists(counted.source()));
  // The replaced file waits at the backup leaf as the evidence of the undo.
  EXPECT_EQ(names_in(counted.to_folder).size(), 2u);
  EXPECT_EQ(record_of(counted)->phase, RollbackPhase::committed);
  const int undo_publications = test::count_publications(restore_in_child(counted));
  // restore_displace_intent, restoring, restore_displaced, restore_install_intent,
  // restore_installed, cleanup, restored.
  ASSERT_EQ(undo_publications, 7);

  for (int n = 0; n <= undo_publications; ++n) {
    for (KillPoint point : {KillPoint::before, KillPoint::after}) {
      if (n == 0 && point == KillPoint::after) continue;
      const std::string label = n == 0
                                    ? "undone at once"
                                    : std::string("undo killed ") + (point == KillPoint::before ? "before" : "after") +
                                          " publication " + std::to_string(n);
      const MoveRun r = fresh();
      const auto source = observe_moved(r.source());
      const auto destination = observe_moved(r.destination());
      ASSERT_EQ(move_run(r), "") << label;
      if (n > 0) {
        ASSERT_TRUE(test::run_killed_at(restore_in_child(r), n, point)) << label;
      }
      auto undone = restore_run(r);
      ASSERT_TRUE(undone && *undone) << label << ": " << (undone ? outcome((*undone).error()) : "no record");
      // Killed after it published restored, the undo was complete: the run after it finds nothing to do.
      EXPECT_EQ((*undone)->restored, !(n == undo_publications && point == KillPoint::after)) << label;
      expect_before(r, source, destination, label);
      // Undoing it again changes nothing.
      auto again = restore_run(r);
      ASSERT_TRUE(again && *again) << label << ": " << (again ? outcome((*again).error()) : "no record");
      EXPECT_FALSE((*again)->restored) << label;
      expect_before(r, source, destination, label + ", restored twice");
    }
  }
}

TEST_F(MoveOverwriteTest, AMoveKilledAtEveryPublicationIsTakenBackByTheRestore) {
  const int total = test::count_publications(move_in_child(fresh()));
  // Mint, arm, staged, displace_intent, displaced, install_intent, installed, commit.
  ASSERT_EQ(total, 8);
  for (int n = 1; n <= total; ++n) {
    for (KillPoint point : {KillPoint::before, KillPoint::after}) {
      const std::string label =
          std::string(point == KillPoint::before ? "before" : "after") + " publication " + std::to_string(n);
      const MoveRun r = fresh();
      const auto source = observe_moved(r.source());
      const auto destination = observe_moved(r.destination());
      ASSERT_TRUE(test::run_killed_at(move_in_child(r), n, point)) << label;
      auto restored = restore_run(r);
      if (restored) {
        ASSERT_TRUE(*restored) << label << ": " << outcome((*restored).error());
      }
      expect_before(r, source, destination, label);
    }
  }
}

TEST_F(MoveOverwriteTest, FoldersOnTwoFileSystemsOrAReplacedParentAreRefusedBeforeAnyRename) {
  const fs::path shm = fs::path("/dev/shm") / ("zorvik-move-" + std::to_string(::getpid()));
  fs::remove_all(shm);
  const MoveRun across = fresh(shm);
  const auto source = observe_moved(across.source());
  const auto destination = observe_moved(across.destination());
  EXPECT_EQ(move_run(across), "cross_device_move_refused: Windows handle-bound move-overwrite requires one volume");
  EXPECT_EQ(observe_moved(across.source()), source);
  EXPECT_EQ(observe_moved(across.destination()), destination);
  EXPECT_EQ(names_in(across.to_folder), std::vector<std::string>{"report.txt"});
  ASSERT_TRUE(record_of(across));
  EXPECT_FALSE(record_of(across)->targets[1].windows_transaction) << "no step was published";
  fs::remove_all(shm);

  // The destination's folder swapped for another after the record was made; the file itself
  // moved along, so only the folder differs.
  const MoveRun swapped = fresh();
  zorvik::test::ScopedEnv home{"HOME", swapped.home.string()};
  const auto scope = test::test_scope();
  auto contract = mint_rollback_contract(scope, RollbackOperation::move_overwrite,
                                         {swapped.source().string(), swapped.destination().string()}, 1h);
  ASSERT_TRUE(contract) << outcome(contract.error());
  fs::rename(swapped.to_folder, swapped.to_folder.string() + ".old");
  fs::create_directory(swapped.to_folder);
  fs::rename(swapped.to_folder.string() + ".old/report.txt", swapped.destination());
  auto moved =
      move_overwrite_under_contract(*contract, scope, swapped.source().string(), swapped.destination().string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(outcome(moved.error()), "path_changed: Windows move parent identity changed after authorization");
  EXPECT_TRUE(fs::exists(swapped.source()));
  EXPECT_EQ(names_in(swapped.to_folder), std::vector<std::string>{"report.txt"});
}

TEST_F(MoveOverwriteTest, NamesNoStepLeavesAreRefusedAndNothingMoves) {
  // A committed move whose backup someone deleted.
  const MoveRun deleted = fresh();
  ASSERT_EQ(move_run(deleted), "");
  const auto t = record_of(deleted)->targets[1].windows_transaction;
  ASSERT_TRUE(t && t->backup_leaf);
  fs::remove(deleted.to_folder / *t->backup_leaf);
  auto refused = restore_run(deleted);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(outcome((*refused).error()),
            "rollback_target_mismatch: committed move rollback found an unsupported namespace layout");
  EXPECT_EQ(zorvik::test::read_text_file(deleted.destination()), "the new report\n");
  EXPECT_FALSE(fs::exists(deleted.source()));
  EXPECT_EQ(record_of(deleted)->phase, RollbackPhase::committed);

  // A move cut short in staged, whose destination someone then renamed to the backup name: the
  // names hold what only a published displace_intent allows.
  const MoveRun staged = fresh();
  ASSERT_TRUE(test::run_killed_at(move_in_child(staged), 3, KillPoint::after));
  const auto at_staged = record_of(staged)->targets[1].windows_transaction;
  ASSERT_TRUE(at_staged && at_staged->subphase == WindowsTransactionSubphase::staged);
  const fs::path backup = staged.to_folder / *at_staged->backup_leaf;
  fs::rename(staged.destination(), backup);
  refused = restore_run(staged);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(outcome((*refused).error()),
            "rollback_target_mismatch: Windows move recovery found layout (true, None, true) invalid for Staged");
  EXPECT_TRUE(fs::exists(staged.source()));
  EXPECT_FALSE(fs::exists(staged.destination()));
  EXPECT_EQ(zorvik::test::read_text_file(backup), "the old report, which the move replaces\n");

  // The same with the moved file also put at the destination name by hand: installed, unrecorded.
  fs::rename(staged.source(), staged.destination());
  refused = restore_run(staged);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(
      outcome((*refused).error()),
      "rollback_target_mismatch: Windows move recovery found layout (false, Some(true), true) invalid for Staged");
  EXPECT_EQ(zorvik::test::read_text_file(staged.destination()), "the new report\n");
}

}  // namespace
}  // namespace zorvik::files
