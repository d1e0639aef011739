// The restore of undo records on real files, case by case: a change that failed before touching
// the file, a created file deleted since, a deleted file written back, a target edited since
// (nothing changes), a damaged snapshot (refused before any change), a new file's record that
// finds its original at the name (refused as damaged), a restore interrupted after
// the first of two targets, another scope, and the move arms this build does not have.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/files/contract.h"
#include "core/files/manifest_fixture.h"
#include "core/files/overwrite.h"
#include "core/files/records.h"
#include "core/files/restore.h"
#include "core/files/rollback_home_fixture.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "platform/file_objects.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Direction = WindowsTransactionDirection;

using zorvik::test::write_file;

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

using zorvik::test::names_in;

class Restore : public test::RollbackHomeTest {
 public:
  RollbackScopeEnvelope scope = test::test_scope();

  RollbackContract mint(const std::vector<fs::path>& targets, RollbackOperation operation) {
    std::vector<std::string> texts;
    for (const fs::path& p : targets) texts.push_back(p.string());
    auto contract = mint_rollback_contract(scope, operation, texts, 1h);
    EXPECT_TRUE(contract) << contract.error().message;
    return *contract;
  }

  RollbackManifest manifest_of(const RollbackContract& c) {
    auto m = reload_rollback_manifest(c);
    EXPECT_TRUE(m) << m.error().message;
    return *m;
  }

  // Arms the record with the digests of `contents`, as every contracted change does first.
  RollbackManifest arm(const RollbackContract& c, const std::vector<std::string>& contents) {
    RollbackManifest m = manifest_of(c);
    std::vector<std::optional<std::string>> digests;
    for (const std::string& text : contents) digests.push_back(sha256_hex_text(text));
    EXPECT_TRUE(arm_rollback_manifest(c.directory, m, digests));
    return m;
  }

  // Changes every target as a batch does: armed, each overwritten, committed, each cleaned up.
  void write_all(const RollbackContract& c, const std::vector<std::string>& contents) {
    auto guard = lock_rollback_mutation();
    ASSERT_TRUE(guard);
    RollbackManifest m = arm(c, contents);
    std::vector<OverwriteHandles> handles;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      auto h = transactional_overwrite(c.directory, m, i, contents[i]);
      ASSERT_TRUE(h) << h.error().message;
      handles.push_back(std::move(*h));
    }
    m.phase = RollbackPhase::committed;
    ASSERT_TRUE(write_rollback_manifest(c.directory, m));
    for (std::size_t i = 0; i < contents.size(); ++i)
      ASSERT_TRUE(cleanup_displaced_object(c.directory, m, i, handles[i]));
  }

  Result<RollbackRestoreOutcome> restore(const RollbackContract& c) { return restore_rollback_locked(c, scope); }
};

std::string outcome_text(const Result<RollbackRestoreOutcome>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  return r->restored ? "restored" : "unchanged";
}

TEST_F(Restore, EdgeCases) {
  struct Case {
    std::string name;
    // Prepares the files and the record; returns the contract and what the restore answers.
    std::function<RollbackContract(Restore&)> prepare;
    std::string expected;
    RollbackPhase phase;
    std::function<void(Restore&)> check;
  };
  const fs::path a = work / "a.txt";
  const fs::path b = work / "b.txt";
  const auto inode_of = [](const fs::path& p) { return lstat_of(p).st_ino; };
  ino_t a_inode = 0;
  std::int64_t a_mtime = 0;
  const std::vector<Case> cases = {
      {"a change that failed before touching the file: checked, not rewritten",
       [&](Restore& t) {
         write_file(a, "one");
         a_inode = inode_of(a);
         auto c = t.mint({a}, RollbackOperation::write);
         t.arm(c, {"two"});
         return c;
       },
       "unchanged", RollbackPhase::restored,
       [&](Restore&) {
         EXPECT_EQ(zorvik::test::read_text_file(a), "one");
         EXPECT_EQ(inode_of(a), a_inode);
       }},
      {"a created file that was deleted since",
       [&](Restore& t) {
         auto c = t.mint({a}, RollbackOperation::write);
         EXPECT_TRUE(write_file_under_contract(c, t.scope, a.string(), "new", RollbackOperation::write));
         fs::remove(a);
         return c;
       },
       "unchanged", RollbackPhase::restored, [&](Restore&) { EXPECT_FALSE(fs::exists(a)); }},
      {"a created file is removed",
       [&](Restore& t) {
         auto c = t.mint({a}, RollbackOperation::write);
         EXPECT_TRUE(write_file_under_contract(c, t.scope, a.string(), "new", RollbackOperation::write));
         return c;
       },
       "restored", RollbackPhase::restored, [&](Restore&) { EXPECT_FALSE(fs::exists(a)); }},
      {"a file the change deleted is written back from its snapshot",
       [&](Restore& t) {
         write_file(a, "one");
         fs::permissions(a, static_cast<fs::perms>(0640));
         const struct stat st = lstat_of(a);
         a_mtime = st.st_mtim.tv_sec * 10'000'000 + st.st_mtim.tv_nsec / 100;
         auto c = t.mint({a}, RollbackOperation::write);
         EXPECT_TRUE(write_file_under_contract(c, t.scope, a.string(), "two", RollbackOperation::write));
         fs::remove(a);
         RollbackManifest m = t.manifest_of(c);
         m.targets[0].post_effect_sha256.reset();
         m.targets[0].windows_transaction.reset();
         EXPECT_TRUE(write_rollback_manifest(c.directory, m));
         return c;
       },
       "restored", RollbackPhase::restored,
       [&](Restore&) {
         EXPECT_EQ(zorvik::test::read_text_file(a), "one");
         const struct stat st = lstat_of(a);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         EXPECT_EQ(st.st_mtim.tv_sec * 10'000'000 + st.st_mtim.tv_nsec / 100, a_mtime);
       }},
      {"a target edited after the change: nothing changes, not even the other target",
       [&](Restore& t) {
         write_file(a, "A1");
         write_file(b, "B1");
         auto c = t.mint({a, b}, RollbackOperation::batch);
         t.write_all(c, {"A2", "B2"});
         write_file(b, "edited");
         return c;
       },
       "rollback_target_mismatch: " + b.string() + " does not match either the snapshotted or committed state",
       RollbackPhase::committed,
       [&](Restore&) {
         EXPECT_EQ(zorvik::test::read_text_file(a), "A2");
         EXPECT_EQ(zorvik::test::read_text_file(b), "edited");
       }},
      {"a damaged snapshot is refused before any change",
       [&](Restore& t) {
         write_file(a, "A1");
         write_file(b, "B1");
         auto c = t.mint({a, b}, RollbackOperation::batch);
         t.write_all(c, {"A2", "B2"});
         write_file(c.directory / "target-1.bin", "B0");
         return c;
       },
       "rollback_hash_mismatch: rollback snapshot content does not match its durable digest", RollbackPhase::committed,
       [&](Restore&) {
         EXPECT_EQ(zorvik::test::read_text_file(a), "A2");
         EXPECT_EQ(zorvik::test::read_text_file(b), "B2");
       }},
      // A record that calls its target new cannot also find that target's original at the name:
      // the record is refused as damaged and the file there is left alone.
      {"a new file's record whose original identity is at the name",
       [&](Restore& t) {
         auto c = t.mint({a}, RollbackOperation::write);
         auto guard = lock_rollback_mutation();
         RollbackManifest m = t.arm(c, {"new"});
         EXPECT_TRUE(transactional_overwrite(c.directory, m, 0, "new"));
         // Made before the new file goes, so that it cannot get that file's inode number.
         write_file(work / "other.txt", "someone else's");
         fs::rename(work / "other.txt", a);
         const struct stat st = lstat_of(a);
         m = t.manifest_of(c);
         m.targets[0].original_identity = file_identity_from(st.st_dev, st.st_ino);
         EXPECT_TRUE(write_rollback_manifest(c.directory, m));
         return c;
       },
       "rollback_corrupt: a target recorded as new holds its recorded original FileIdInfo", RollbackPhase::prepared,
       [&](Restore&) { EXPECT_EQ(zorvik::test::read_text_file(a), "someone else's"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(work)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
      fs::remove_all(entry.path());
    }
    const RollbackContract contract = c.prepare(*this);
    EXPECT_EQ(outcome_text(restore(contract)), c.expected);
    EXPECT_EQ(manifest_of(contract).phase, c.phase);
    c.check(*this);
    const std::vector<std::string> names = names_in(work);
    for (const std::string& name : names) EXPECT_FALSE(name.starts_with(".zorvik-")) << name;
  }
}

TEST_F(Restore, ARestoreStoppedAfterTheFirstOfTwoTargetsChecksTheFirstAndRewritesOnlyTheSecond) {
  const fs::path a = work / "a.txt";
  const fs::path b = work / "b.txt";
  write_file(a, "A1");
  write_file(b, "B1");
  const RollbackContract c = mint({a, b}, RollbackOperation::batch);
  write_all(c, {"A2", "B2"});
  // The child dies as the second target's backward overwrite is about to be announced.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_seams::set_publication_observer([](test_seams::Publication at, const RollbackManifest& m) {
      const auto& t = m.targets[1].windows_transaction;
      if (at == test_seams::Publication::before && t && t->direction == Direction::rollback)
        ::kill(::getpid(), SIGKILL);
    });
    (void)restore_rollback_locked(c, scope);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(zorvik::test::read_text_file(a), "A1");
  EXPECT_EQ(zorvik::test::read_text_file(b), "B2");
  const ino_t first = lstat_of(a).st_ino;
  EXPECT_EQ(manifest_of(c).phase, RollbackPhase::restoring);

  EXPECT_EQ(outcome_text(restore(c)), "restored");
  EXPECT_EQ(lstat_of(a).st_ino, first);
  EXPECT_EQ(zorvik::test::read_text_file(a), "A1");
  EXPECT_EQ(zorvik::test::read_text_file(b), "B1");
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(manifest_of(c).phase, RollbackPhase::restored);
  EXPECT_EQ(outcome_text(restore(c)), "unchanged");
}

TEST_F(Restore, AnotherScopeIsRefusedWithNothingChangedAndAMoveThatNeverStartedIsFoundAsItWas) {
  const fs::path a = work / "a.txt";
  write_file(a, "one");
  const RollbackContract c = mint({a}, RollbackOperation::write);
  ASSERT_TRUE(write_file_under_contract(c, scope, a.string(), "two", RollbackOperation::write));
  RollbackScopeEnvelope other = scope;
  other.turn_id = "another-turn";
  EXPECT_EQ(outcome_text(restore_rollback_locked(c, other)),
            "rollback_contract_mismatch: rollback scope does not match the host-issued contract");
  EXPECT_EQ(zorvik::test::read_text_file(a), "two");

  const fs::path from = work / "from.txt";
  write_file(from, "moving");
  const RollbackContract move = mint({from, work / "to.txt"}, RollbackOperation::move_overwrite);
  arm(move, {"", "moving"});
  EXPECT_EQ(outcome_text(restore(move)), "unchanged");
  EXPECT_EQ(zorvik::test::read_text_file(from), "moving");
  EXPECT_EQ(manifest_of(move).phase, RollbackPhase::restored);

  // A move record with a single target names no destination: refused, nothing moves.
  const RollbackContract lone = mint({from}, RollbackOperation::move_overwrite);
  arm(lone, {"moving"});
  EXPECT_EQ(outcome_text(restore(lone)), "rollback_corrupt: move rollback record has fewer than two targets");
  EXPECT_EQ(zorvik::test::read_text_file(from), "moving");
  EXPECT_EQ(manifest_of(lone).phase, RollbackPhase::prepared);
}

// Content copied from an open file (what a restore does with a snapshot it could not keep in
// memory) is hashed as it is written: bytes that differ from the digest named are refused before
// anything is displaced, and the staging file goes again.
TEST_F(Restore, ContentCopiedFromAFileIsRefusedBeforeAnythingMovesWhenItDiffersFromItsDigest) {
  const fs::path a = work / "a.txt";
  const fs::path source = work / "source.bin";
  for (const auto& [held, expected] :
       std::vector<std::pair<std::string, std::string>>{{"tw0", "rollback_hash_mismatch"}, {"two", "two"}}) {
    write_file(a, "one");
    write_file(source, held);
    const RollbackContract c = mint({a}, RollbackOperation::binary_write);
    auto guard = lock_rollback_mutation();
    ASSERT_TRUE(guard);
    RollbackManifest m = arm(c, {"two"});
    auto file = platform::open_for_reading_nofollow(source);
    ASSERT_TRUE(file);
    auto h = transactional_overwrite(c.directory, m, 0, OverwriteContent{{}, &*file, sha256_hex_text("two")});
    EXPECT_EQ(h ? zorvik::test::read_text_file(a) : h.error().code, expected);
    if (!h) {
      EXPECT_EQ(zorvik::test::read_text_file(a), "one");
      EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.txt", "source.bin"}));
    }
  }
}

// Snapshots that together pass what a restore keeps in memory: the first is written from the
// bytes its check read, the next copied from its file; both come back.
TEST_F(Restore, TargetsPastTheMemoryBudgetAreCopiedFromTheirSnapshots) {
  const std::size_t size = kMaxTargetBytes / 2 + 1;
  const fs::path a = work / "a.bin";
  const fs::path b = work / "b.bin";
  write_file(a, std::string(size, 'a'));
  write_file(b, std::string(size, 'b'));
  const RollbackContract c = mint({a, b}, RollbackOperation::batch);
  write_all(c, {"new a", "new b"});
  EXPECT_EQ(outcome_text(restore(c)), "restored");
  EXPECT_EQ(zorvik::test::read_text_file(a), std::string(size, 'a'));
  EXPECT_EQ(zorvik::test::read_text_file(b), std::string(size, 'b'));
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// The owner's undo reads and checks the record once when it opens it; what keeps a record
// changed after that from being acted on is the restore's own read under the lock.
TEST_F(Restore, ARecordChangedBetweenItsOpeningAndTheRestoreIsRefusedWithNothingChanged) {
  const fs::path a = work / "a.txt";
  write_file(a, "one");
  const RollbackContract c = mint({a}, RollbackOperation::write);
  ASSERT_TRUE(write_file_under_contract(c, scope, a.string(), "two", RollbackOperation::write));
  const RollbackManifest committed = manifest_of(c);

  RollbackManifest other_operation = committed;
  other_operation.operation = RollbackOperation::edit;
  RollbackManifest damaged = committed;
  damaged.applied_targets = {3};
  const std::vector<std::pair<RollbackManifest, std::string>> cases = {
      {other_operation, "rollback_contract_mismatch: rollback manifest no longer matches its host-issued contract"},
      {damaged, "rollback_corrupt"},
  };
  for (const auto& [changed, refusal] : cases) {
    ASSERT_TRUE(write_rollback_manifest(c.directory, committed));
    auto opened = open_rollback_reference(c.reference, scope);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(write_rollback_manifest(c.directory, changed));
    EXPECT_TRUE(outcome_text(restore_rollback_locked(*opened, scope)).starts_with(refusal)) << refusal;
    EXPECT_EQ(zorvik::test::read_text_file(a), "two");
  }
}

}  // namespace
}  // namespace zorvik::files
