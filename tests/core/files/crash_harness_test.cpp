// A contracted write killed by SIGKILL right before and right after each of its manifest
// publications (mint, arm, the overwrite's steps, the commit and the cleanup), for a new file,
// an existing file and a read-only file with an access-list entry and a "user." attribute. After
// every kill the record that is left passes the store's checks, the target folder holds exactly
// the files the last published step allows, each with the content and identity recorded for it,
// and no more than one temporary manifest is left. Then the restore, run on what every kill left,
// brings the target back to its pre-state (bytes, mode, access list, modification time, "user."
// attributes; a new file gone) with no staging or backup name left; a second restore changes
// nothing; and a restore killed at each of its own publications and run again still ends there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using Subphase = WindowsTransactionSubphase;
using test::KillPoint;

enum class Shape { new_file, existing_file, read_only_with_acl_and_attribute };

std::string shape_name(Shape shape) {
  switch (shape) {
    case Shape::new_file:
      return "NewFile";
    case Shape::existing_file:
      return "ExistingFile";
    default:
      return "ReadOnlyWithAclAndAttribute";
  }
}
void PrintTo(Shape shape, std::ostream* out) { *out << shape_name(shape); }

constexpr std::string_view kOriginal = "the original content\n";
constexpr std::string_view kReplacement = "the replacement, a little longer than the original\n";

using zorvik::test::write_file;

std::optional<std::string> content_of(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return zorvik::test::read_text_file(path);
}

WindowsFileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return file_identity_from(st.st_dev, st.st_ino);
}

using zorvik::test::run_ok;

// One run's own home (with its store) and target folder.
struct RunFolders {
  fs::path home;
  fs::path work;
  fs::path target() const { return work / "target.txt"; }
};

RunFolders prepare(const fs::path& root, Shape shape) {
  RunFolders r{root / "home", root / "work"};
  fs::create_directories(r.home);
  fs::create_directories(r.work);
  if (shape == Shape::new_file) return r;
  write_file(r.target(), kOriginal);
  if (shape == Shape::read_only_with_acl_and_attribute) {
    run_ok({"/usr/bin/setfacl", "-m", "u:65534:r", r.target().string()});
    run_ok({"/usr/bin/setfattr", "-n", "user.kept", "-v", "yes", r.target().string()});
    fs::permissions(r.target(), static_cast<fs::perms>(0444));
  }
  return r;
}

// What the child does: mint a contract for the target and write under it.
std::function<void()> contracted_write(const RunFolders& r) {
  return [r] {
    ::setenv("HOME", r.home.c_str(), 1);
    const auto scope = test::test_scope();
    auto contract = mint_rollback_contract(scope, RollbackOperation::write, {r.target().string()}, 1h);
    if (!contract) ::_exit(3);
    if (!write_file_under_contract(*contract, scope, r.target().string(), kReplacement, RollbackOperation::write)) {
      ::_exit(4);
    }
  };
}

// The record left in the run's store: none before the mint's publication, else checked as a
// start would check it.
std::optional<RollbackManifest> checked_record(const RunFolders& r) {
  const fs::path store = r.home / ".zorvik-studio" / "private-rollback-v2";
  std::vector<fs::path> folders;
  if (fs::exists(store)) {
    for (const auto& entry : fs::directory_iterator(store)) folders.push_back(entry.path());
  }
  EXPECT_LE(folders.size(), 1u);
  if (folders.empty()) return std::nullopt;
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(folders[0])) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".manifest-") && name.ends_with(".tmp")) ++temporaries;
  }
  EXPECT_LE(temporaries, 1);
  if (!fs::exists(folders[0] / "manifest.json")) return std::nullopt;
  zorvik::test::ScopedEnv home{"HOME", r.home.string()};
  auto opened = open_rollback_reference(folders[0].filename().string(), test::test_scope());
  EXPECT_TRUE(opened) << opened.error().code << ": " << opened.error().message;
  if (!opened) return std::nullopt;
  auto manifest = reload_rollback_manifest(*opened);
  EXPECT_TRUE(manifest);
  return manifest ? std::optional(*manifest) : std::nullopt;
}

// The files of the target folder against what the last published step allows; a failure
// message, empty when the folder is as it may be.
std::string layout_fault(const RunFolders& r, const std::optional<RollbackManifest>& record, bool existed) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(r.work)) names.insert(entry.path().filename().string());
  const std::optional<WindowsTransactionState> t =
      record ? record->targets[0].windows_transaction : std::optional<WindowsTransactionState>();
  const auto T = content_of(r.target());
  const std::string G = t && t->staging_leaf ? *t->staging_leaf : "";
  const std::string B = t && t->backup_leaf ? *t->backup_leaf : "";
  const auto g = G.empty() ? std::nullopt : content_of(r.work / G);
  const auto b = B.empty() ? std::nullopt : content_of(r.work / B);
  std::set<std::string> allowed{"target.txt"};
  if (!G.empty()) allowed.insert(G);
  if (!B.empty()) allowed.insert(B);
  for (const std::string& name : names) {
    if (!allowed.contains(name)) return "unexpected entry " + name;
  }
  const std::optional<std::string> original = existed ? std::optional<std::string>(kOriginal) : std::nullopt;
  const std::string replacement(kReplacement);
  const auto staged_at = [&](const fs::path& path) {
    return t->staging_identity && identity_of(path) == *t->staging_identity;
  };
  const Subphase sub = t ? t->subphase : Subphase::none;
  switch (sub) {
    case Subphase::none:
      if (T != original || g || b) return "the target changed before the overwrite began";
      return "";
    case Subphase::staging_intent:
      if (T != original || b) return "the target changed at staging_intent";
      if (g && !g->empty()) return "staging file holds content at staging_intent";
      return "";
    case Subphase::staging_created:
      if (T != original || b || !g || !staged_at(r.work / G)) return "staging_created layout";
      if (!replacement.starts_with(*g)) return "staging file holds something else than a part of the content";
      return "";
    case Subphase::staged:
      if (T != original || b || g != replacement || !staged_at(r.work / G)) return "staged layout";
      return "";
    case Subphase::displace_intent:
      if (g != replacement || (T.has_value() == b.has_value()) || (T ? T : b) != original)
        return "displace_intent layout";
      return "";
    case Subphase::displaced:
      if (T || g != replacement || b != original || identity_of(r.work / B) != *t->backup_identity)
        return "displaced layout";
      return "";
    case Subphase::install_intent:
      if (g.has_value() == T.has_value() || (g ? g : T) != replacement) return "install_intent layout";
      if (existed && b != original) return "backup missing at install_intent";
      return "";
    case Subphase::installed:
      if (T != replacement || g || identity_of(r.target()) != *t->installed_identity) return "installed layout";
      if (existed && b != original) return "backup missing at installed";
      return "";
    case Subphase::cleanup_intent:
      if (T != replacement || g || (b && b != original)) return "cleanup_intent layout";
      return "";
    case Subphase::cleanup:
      if (T != replacement || g || b) return "cleanup layout";
      return "";
    default:
      return std::string("unexpected subphase ") + std::string(subphase_text(sub));
  }
}

class CrashHarness : public ::testing::TestWithParam<Shape> {
 protected:
  zorvik::test::TempDir temp;
};

TEST_P(CrashHarness, EveryKillLeavesACheckedRecordAndTheLayoutItsLastStepAllows) {
  const Shape shape = GetParam();
  const bool existed = shape != Shape::new_file;
  const int total = test::count_publications(contracted_write(prepare(temp.path() / "count", shape)));
  // Mint, arm, the overwrite's steps (two more when a file is displaced), commit, and cleanup.
  ASSERT_EQ(total, existed ? 12 : 10);
  int run_number = 0;
  for (int n = 1; n <= total; ++n) {
    for (KillPoint point : {KillPoint::before, KillPoint::after}) {
      const std::string label =
          std::string(point == KillPoint::before ? "before" : "after") + " publication " + std::to_string(n);
      const RunFolders r = prepare(temp.path() / ("run-" + std::to_string(++run_number)), shape);
      ASSERT_TRUE(test::run_killed_at(contracted_write(r), n, point)) << label;
      const auto record = checked_record(r);
      if (n > 1 || point == KillPoint::after) {
        ASSERT_TRUE(record) << label;
      }
      EXPECT_EQ(layout_fault(r, record, existed), "") << label;
      if (shape == Shape::read_only_with_acl_and_attribute && record && record->targets[0].windows_transaction &&
          record->targets[0].windows_transaction->subphase == Subphase::cleanup) {
        EXPECT_EQ(zorvik::test::mode_of(r.target()), 0444u) << label;
      }
    }
  }
}

// Everything of the target a restore must give back; absent when there was no file.
struct ObservedFile {
  std::string content;
  unsigned mode = 0;
  std::string acl;
  std::int64_t mtime_ticks = 0;  // 100 ns, as the record keeps it
  std::string attributes;
  bool operator==(const ObservedFile&) const = default;
};

std::optional<ObservedFile> observe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  ObservedFile o;
  o.content = zorvik::test::read_text_file(path);
  o.mode = st.st_mode & 07777;
  o.acl = zorvik::test::run_process({"/usr/bin/getfacl", "--omit-header", "--numeric", path.string()}).out;
  o.mtime_ticks = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
  o.attributes = zorvik::test::run_process({"/usr/bin/getfattr", "--dump", "--match=^user\\.", path.string()}).out;
  return o;
}

using zorvik::test::names_in;

// The restore of the run's record, as the broker runs it; none when no record was published.
std::optional<Result<RollbackRestoreOutcome>> restore_run(const RunFolders& r) {
  zorvik::test::ScopedEnv home{"HOME", r.home.string()};
  const fs::path store = r.home / ".zorvik-studio" / "private-rollback-v2";
  if (!fs::exists(store)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(store)) {
    if (!fs::exists(entry.path() / "manifest.json")) continue;
    auto opened = open_rollback_reference(entry.path().filename().string(), test::test_scope());
    if (!opened) return Result<RollbackRestoreOutcome>(fail(opened.error()));
    return restore_rollback_locked(*opened, test::test_scope());
  }
  return std::nullopt;
}

std::function<void()> restore_in_child(const RunFolders& r) {
  return [r] {
    auto restored = restore_run(r);
    if (restored && !*restored) ::_exit(5);
  };
}

// The pre-state is back, nothing else is in the folder, the record says restored.
void expect_pre_state(const RunFolders& r, const std::optional<ObservedFile>& before, const std::string& label) {
  EXPECT_EQ(observe(r.target()), before) << label;
  const std::vector<std::string> expected =
      before ? std::vector<std::string>{"target.txt"} : std::vector<std::string>{};
  EXPECT_EQ(names_in(r.work), expected) << label;
  if (const auto record = checked_record(r)) {
    EXPECT_EQ(record->phase, RollbackPhase::restored) << label;
  }
}

TEST_P(CrashHarness, TheRestoreBringsBackThePreStateAfterEveryKillAndAfterItsOwnKills) {
  const Shape shape = GetParam();
  const bool existed = shape != Shape::new_file;
  const int total = test::count_publications(contracted_write(prepare(temp.path() / "count", shape)));
  ASSERT_EQ(total, existed ? 12 : 10);
  int run_number = 0;
  for (int n = 1; n <= total; ++n) {
    for (KillPoint point : {KillPoint::before, KillPoint::after}) {
      const std::string label =
          std::string(point == KillPoint::before ? "before" : "after") + " publication " + std::to_string(n);
      const RunFolders r = prepare(temp.path() / ("run-" + std::to_string(++run_number)), shape);
      const auto before = observe(r.target());
      ASSERT_TRUE(test::run_killed_at(contracted_write(r), n, point)) << label;
      auto first = restore_run(r);
      if (first) {
        ASSERT_TRUE(*first) << label << ": " << (*first).error().code << ": " << (*first).error().message;
      }
      expect_pre_state(r, before, label);
      if (first) {
        auto second = restore_run(r);
        ASSERT_TRUE(second && *second) << label;
        EXPECT_FALSE((*second)->restored) << label;
        expect_pre_state(r, before, label + ", restored twice");
      }
    }
  }
}

TEST_P(CrashHarness, ARestoreKilledAtEachOfItsPublicationsAndRunAgainEndsInThePreState) {
  const Shape shape = GetParam();
  const bool existed = shape != Shape::new_file;
  // The write completed (committed), and the write killed right after the previous file was
  // moved aside (an existing file) or right after the new file took the name (a new file).
  const int full = existed ? 12 : 10;
  const int midway = 7;
  int run_number = 0;
  for (const int write_kill : {midway, full + 1}) {
    const RunFolders counted = prepare(temp.path() / ("count-" + std::to_string(write_kill)), shape);
    if (write_kill <= full) {
      ASSERT_TRUE(test::run_killed_at(contracted_write(counted), write_kill, KillPoint::after));
    } else {
      ASSERT_EQ(test::count_publications(contracted_write(counted)), full);
    }
    const int restore_publications = test::count_publications(restore_in_child(counted));
    ASSERT_GT(restore_publications, 2) << "write killed at " << write_kill;
    for (int n = 1; n <= restore_publications; ++n) {
      for (KillPoint point : {KillPoint::before, KillPoint::after}) {
        const std::string label = "write killed at " + std::to_string(write_kill) + ", restore killed " +
                                  (point == KillPoint::before ? "before" : "after") + " publication " +
                                  std::to_string(n);
        const RunFolders r = prepare(temp.path() / ("restore-run-" + std::to_string(++run_number)), shape);
        const auto before = observe(r.target());
        if (write_kill <= full) {
          ASSERT_TRUE(test::run_killed_at(contracted_write(r), write_kill, KillPoint::after)) << label;
        } else {
          ASSERT_EQ(test::count_publications(contracted_write(r)), full) << label;
        }
        ASSERT_TRUE(test::run_killed_at(restore_in_child(r), n, point)) << label;
        auto again = restore_run(r);
        ASSERT_TRUE(again) << label;
        ASSERT_TRUE(*again) << label << ": " << (*again).error().code << ": " << (*again).error().message;
        expect_pre_state(r, before, label);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CrashHarness,
                         ::testing::Values(Shape::new_file, Shape::existing_file,
                                           Shape::read_only_with_acl_and_attribute),
                         [](const auto& shape_info) { return shape_name(shape_info.param); });

}  // namespace
}  // namespace zorvik::files
