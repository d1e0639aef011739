// Writing under an undo record on real files: minting (lifetime bounds, unique targets, missing
// parents, unborn targets, the snapshot caps, the stop), checking (replay, expiry, scope,
// targets), the pre-state, and the whole contracted write with its transactional overwrite: what
// an overwrite keeps of the previous file (owner, bits, access list, modification time, "user."
// attributes), the two-half write, a taken target name, a failing content write, and a user who
// may not give the new file its owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/files/contract.h"
#include "core/files/manifest_fixture.h"
#include "core/files/overwrite.h"
#include "core/files/restore.h"
#include "core/files/rollback_home_fixture.h"
#include "core/files/rollback_store.h"
#include "core/foundation/input_halt.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Subphase = WindowsTransactionSubphase;

using zorvik::test::outcome;

using zorvik::test::write_file;

using zorvik::test::run_ok;

using zorvik::test::names_in;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class Contract : public test::RollbackHomeTest {
 protected:
  const fs::path& store = store_path;
  RollbackScopeEnvelope scope = test::test_scope();
  void TearDown() override {
    foundation::input_halt_release(nullptr);
    test_seams::set_content_observer(nullptr);
    test_seams::set_publication_observer(nullptr);
    test_seams::set_snapshot_flush_observer(nullptr);
    test_seams::set_folder_flush_observer(nullptr);
  }

  Result<RollbackContract> mint(std::vector<std::string> targets,
                                RollbackOperation operation = RollbackOperation::write,
                                std::chrono::nanoseconds ttl = 1h) {
    return mint_rollback_contract(scope, operation, targets, ttl);
  }
  // The record folders in the store.
  std::vector<std::string> records() { return fs::exists(store) ? names_in(store) : std::vector<std::string>{}; }
  RollbackManifest manifest_of(const RollbackContract& contract) {
    auto read = read_rollback_manifest(zorvik::test::read_text_file(contract.directory / "manifest.json"));
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : RollbackManifest{};
  }
};

TEST_F(Contract, LifetimeIsMoreThanZeroAndAtMostOneDay) {
  const std::string refused = "invalid_args: rollback contract ttl must be between one nanosecond and 24 hours";
  EXPECT_EQ(outcome(mint({(work / "a").string()}, RollbackOperation::write, 0ns)), refused);
  EXPECT_EQ(outcome(mint({(work / "a").string()}, RollbackOperation::write, 24h + 1ns)), refused);
  EXPECT_TRUE(records().empty());
  auto day = mint({(work / "a").string()}, RollbackOperation::write, 24h);
  ASSERT_TRUE(day) << day.error().message;
  const RollbackManifest m = manifest_of(*day);
  EXPECT_EQ(m.expires_at_ms - m.created_at_ms, 86'400'000u);
  EXPECT_EQ(day->expires_at_ms, m.expires_at_ms);
  EXPECT_TRUE(day->reference.starts_with("rollback-v2-"));
  EXPECT_EQ(zorvik::test::mode_of(day->directory), 0700u);
}

TEST_F(Contract, FailedMintsLeaveNoRecordFolder) {
  fs::create_directories(work / "sub");
  write_file(work / "a.txt", "x");
  fs::create_directory_symlink(work, temp.path() / "linked");
  struct Case {
    std::vector<std::string> targets;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{(work / "a.txt").string(), (work / "sub" / ".." / "a.txt").string()}, "invalid_args"},
      {{(work / "a.txt").string(), (temp.path() / "linked" / "a.txt").string()}, "symlink_refused"},
      {{(work / "missing" / "a.txt").string()}, "parent_not_found"},
      {{(work / "sub").string()}, "unsupported_file_type"},
      {{"/"}, "unsafe_target"},
  };
  for (const Case& c : cases) {
    auto minted = mint(c.targets);
    ASSERT_FALSE(minted) << c.targets.back();
    EXPECT_EQ(minted.error().code, c.code) << minted.error().message;
    EXPECT_TRUE(records().empty()) << c.code;
  }
  EXPECT_EQ(outcome(mint({(work / "a.txt").string(), (work / "a.txt").string()})),
            "invalid_args: rollback targets must be unique");
  EXPECT_EQ(
      outcome(mint({(work / "missing" / "a.txt").string()})),
      "parent_not_found: " + (work / "missing").string() + " must exist before minting an unborn-target rollback");

  foundation::engage_input_halt("test", false);
  EXPECT_EQ(mint({(work / "a.txt").string()}).error().code, "input_halted");
  EXPECT_TRUE(records().empty());
}

TEST_F(Contract, SnapshotsRecordWhatExistedAndWhatDidNot) {
  write_file(work / "old.txt", "before");
  auto contract = mint({(work / "new.txt").string(), (work / "old.txt").string()}, RollbackOperation::batch);
  ASSERT_TRUE(contract) << contract.error().message;
  const RollbackManifest m = manifest_of(*contract);
  ASSERT_EQ(m.targets.size(), 2u);
  const RollbackSnapshot& unborn = m.targets[0];
  EXPECT_FALSE(unborn.existed);
  EXPECT_FALSE(unborn.snapshot_file || unborn.content_sha256 || unborn.original_identity || unborn.basic_info ||
               unborn.dacl_descriptor);
  EXPECT_TRUE(unborn.parent_identity);
  const RollbackSnapshot& old = m.targets[1];
  EXPECT_TRUE(old.existed);
  EXPECT_EQ(old.content_sha256, sha256_hex_text("before"));
  EXPECT_EQ(old.snapshot_file, "target-1.bin");
  EXPECT_EQ(zorvik::test::read_text_file(contract->directory / "target-1.bin"), "before");
  EXPECT_EQ(zorvik::test::mode_of(contract->directory / "target-1.bin"), 0600u);
  EXPECT_EQ(names_in(contract->directory), (std::vector<std::string>{"manifest.json", "target-1.bin"}));
  EXPECT_TRUE(recover_rollback_store(m));

  // The pre-state holds while the unborn target stays missing and the other unchanged.
  EXPECT_EQ(outcome(verify_rollback_prestate(contract->directory, m.targets)), "ok");
  write_file(work / "new.txt", "appeared");
  EXPECT_EQ(
      outcome(verify_rollback_prestate(contract->directory, m.targets)),
      "rollback_prestate_mismatch: " + (work / "new.txt").string() + " changed after rollback snapshot publication");
  fs::remove(work / "new.txt");
  fs::permissions(work / "old.txt", fs::perms::owner_read);
  EXPECT_EQ(outcome(verify_rollback_prestate(contract->directory, m.targets)),
            "rollback_prestate_mismatch: " + (work / "old.txt").string() + " metadata changed after snapshot");
  fs::permissions(work / "old.txt", static_cast<fs::perms>(0644));
  run_ok({"/usr/bin/setfacl", "-m", "u:65534:r", (work / "old.txt").string()});
  EXPECT_EQ(outcome(verify_rollback_prestate(contract->directory, m.targets)),
            "rollback_prestate_mismatch: " + (work / "old.txt").string() + " DACL changed after snapshot");
  run_ok({"/usr/bin/setfacl", "-b", (work / "old.txt").string()});
  write_file(contract->directory / "target-1.bin", "tampered");
  EXPECT_EQ(outcome(verify_rollback_prestate(contract->directory, m.targets)),
            "rollback_hash_mismatch: rollback snapshot content does not match its durable digest");
}

TEST_F(Contract, SnapshotCapsDependOnTheOperation) {
  const fs::path two = work / "two.bin";
  write_file(two, "");
  fs::resize_file(two, 2 * 1048576);
  EXPECT_EQ(outcome(mint({two.string()}, RollbackOperation::write)),
            "rollback_too_large: " + two.string() + " exceeds the 1048576-byte rollback cap");
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(mint({two.string()}, RollbackOperation::binary_write));

  const fs::path forty = work / "forty.bin";
  write_file(forty, "");
  fs::resize_file(forty, 40 * 1048576);
  for (RollbackOperation op : {RollbackOperation::write, RollbackOperation::binary_write}) {
    EXPECT_EQ(outcome(mint({forty.string()}, op)),
              "rollback_too_large: " + forty.string() + " exceeds the 33554432-byte rollback cap");
  }
}

TEST_F(Contract, ChecksRefuseOtherScopesTargetsExpiryAndReplay) {
  const fs::path target = work / "a.txt";
  auto contract = mint({target.string()});
  ASSERT_TRUE(contract);
  EXPECT_TRUE(check_rollback_contract(*contract, scope, RollbackOperation::write, {target}));
  const std::string scope_text =
      "rollback_contract_mismatch: rollback contract scope or operation does not match this mutation";
  EXPECT_EQ(outcome(check_rollback_contract(*contract, {"tenant-1", "device-1", "turn-2"}, RollbackOperation::write,
                                            {target})),
            scope_text);
  EXPECT_EQ(outcome(check_rollback_contract(*contract, scope, RollbackOperation::edit, {target})), scope_text);
  const std::string targets_text =
      "rollback_contract_mismatch: rollback contract targets do not exactly match this mutation";
  EXPECT_EQ(outcome(check_rollback_contract(*contract, scope, RollbackOperation::write, {work / "b.txt"})),
            targets_text);
  EXPECT_EQ(outcome(check_rollback_contract(*contract, scope, RollbackOperation::write, {target, target})),
            targets_text);

  RollbackContract expired = *contract;
  expired.expires_at_ms = now_unix_ms() - 1;
  EXPECT_EQ(outcome(check_rollback_contract(expired, scope, RollbackOperation::write, {target})),
            "rollback_contract_expired: rollback contract expired before mutation");

  // A record that expires in the very millisecond it is checked is still valid: the check starts
  // as soon as that millisecond begins; should the clock tick first, another attempt is made.
  bool accepted_at_expiry = false;
  for (int attempt = 0; attempt < 50 && !accepted_at_expiry; ++attempt) {
    RollbackManifest m = manifest_of(*contract);
    m.expires_at_ms = now_unix_ms() + 50;
    ASSERT_TRUE(write_rollback_manifest(contract->directory, m));
    RollbackContract now = *contract;
    now.expires_at_ms = m.expires_at_ms;
    while (now_unix_ms() < now.expires_at_ms) {
    }
    auto checked = check_rollback_contract(now, scope, RollbackOperation::write, {target});
    if (checked)
      accepted_at_expiry = true;
    else
      EXPECT_EQ(checked.error().code, "rollback_contract_expired");
  }
  EXPECT_TRUE(accepted_at_expiry);

  // Once armed, a contract is spent.
  auto spent = mint({target.string()});
  ASSERT_TRUE(spent);
  RollbackManifest m = manifest_of(*spent);
  ASSERT_TRUE(arm_rollback_manifest(spent->directory, m, {sha256_hex_text("x")}));
  EXPECT_EQ(outcome(check_rollback_contract(*spent, scope, RollbackOperation::write, {target})),
            "rollback_contract_replayed: rollback mutation contract has already been armed, committed, or restored");
}

// The record folder's name in the store is flushed before anything goes into the folder. The
// snapshot's own folder entry is flushed by the record's first publication in the same folder,
// never later: its data is flushed first, then the manifest that names it is published (itself
// flushed, folder included). A flush that fails, of the store or of a snapshot, leaves no record.
TEST_F(Contract, TheSnapshotIsFlushedBeforeTheManifestThatNamesItAndAFailedFlushLeavesNoRecord) {
  const fs::path first = work / "first.bin";
  const fs::path second = work / "second.bin";
  write_file(first, std::string(300'000, 'a'));
  write_file(second, "b");
  std::vector<std::string> steps;
  test_seams::set_snapshot_flush_observer([&](const fs::path& path) -> std::optional<std::error_code> {
    const std::string name = path.filename().string();
    steps.push_back("flush " +
                    (name.starts_with(kRollbackReferencePrefix) ? "the store's entry for the record" : name) +
                    (fs::exists(path) ? "" : " (missing)"));
    return std::nullopt;
  });
  test_seams::set_publication_observer([&](test_seams::Publication point, const RollbackManifest& m) {
    steps.push_back(std::string(point == test_seams::Publication::before ? "publish " : "published ") +
                    std::string(phase_text(m.phase)));
  });
  auto contract = mint({first.string(), second.string()}, RollbackOperation::batch);
  ASSERT_TRUE(contract) << contract.error().message;
  EXPECT_EQ(steps, (std::vector<std::string>{"flush the store's entry for the record", "flush target-0.bin",
                                             "flush target-1.bin", "publish snapshotted", "published snapshotted"}));
  // What the record keeps is the target's bytes, and its digest is theirs.
  const RollbackManifest m = manifest_of(*contract);
  EXPECT_EQ(zorvik::test::read_text_file(contract->directory / "target-0.bin"), std::string(300'000, 'a'));
  EXPECT_EQ(m.targets[0].content_sha256, sha256_hex_text(std::string(300'000, 'a')));
  EXPECT_EQ(m.targets[0].bytes, 300'000u);

  const auto before = records();
  test_seams::set_publication_observer(nullptr);
  for (const auto& [failing, named] : {std::pair{1, std::string(kRollbackReferencePrefix)}, {3, "target-1.bin"}}) {
    int flushes = 0;
    test_seams::set_snapshot_flush_observer([&](const fs::path&) -> std::optional<std::error_code> {
      if (++flushes == failing) return std::error_code(EIO, std::system_category());
      return std::nullopt;
    });
    auto failed = mint({first.string(), second.string()}, RollbackOperation::batch);
    ASSERT_FALSE(failed) << "flush " << failing;
    EXPECT_EQ(failed.error().code, "io_error");
    EXPECT_NE(failed.error().message.find(named), std::string::npos) << failed.error().message;
    EXPECT_EQ(records(), before) << "flush " << failing;
  }
}

// A new file in the owner's folders takes 0666 less the umask, as the owner's other programs would
// make it; one in the data folder stays owner-only whatever the umask.
TEST_F(Contract, ANewFileTakesTheUsualModeOutsideTheDataFolderOnly) {
  const fs::path inside = home / ".zorvik-studio" / "workspace";
  fs::create_directories(inside);
  struct Case {
    mode_t umask;
    fs::path folder;
    unsigned mode;
  };
  int n = 0;
  for (const Case& c : {Case{022, work, 0644}, Case{027, work, 0640}, Case{077, work, 0600}, Case{002, work, 0664},
                        Case{022, inside, 0600}, Case{0, inside, 0600}}) {
    const fs::path target = c.folder / ("made-" + std::to_string(++n) + ".txt");
    const mode_t before = ::umask(c.umask);
    auto contract = mint({target.string()});
    auto written = contract
                       ? write_file_under_contract(*contract, scope, target.string(), "x", RollbackOperation::write)
                       : Result<ContractedWriteOutcome>(fail(contract.error()));
    ::umask(before);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(zorvik::test::mode_of(target), c.mode) << target << " under umask 0" << std::oct << c.umask;
  }
}

TEST_F(Contract, NewFileIsWrittenInTwoFlushedHalvesAndCommitted) {
  const fs::path target = work / "new.txt";
  auto contract = mint({target.string()});
  ASSERT_TRUE(contract);
  std::vector<std::string> steps;
  test_seams::set_content_observer(
      [&](test_seams::ContentStep step, std::size_t bytes) -> std::optional<std::error_code> {
        steps.push_back(step == test_seams::ContentStep::write ? "write " + std::to_string(bytes) : "flush");
        return std::nullopt;
      });
  std::vector<std::string> published;
  test_seams::set_publication_observer([&](test_seams::Publication point, const RollbackManifest& m) {
    if (point != test_seams::Publication::after) return;
    const auto& t = m.targets[0].windows_transaction;
    published.push_back(std::string(phase_text(m.phase)) + (t ? "/" + std::string(subphase_text(t->subphase)) : ""));
  });
  auto written = write_file_under_contract(*contract, scope, target.string(), "hello", RollbackOperation::write);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(steps, (std::vector<std::string>{"write 3", "flush", "write 2", "flush"}));
  EXPECT_EQ(published,
            (std::vector<std::string>{"prepared", "prepared/staging_intent", "prepared/staging_created",
                                      "prepared/staged", "prepared/install_intent", "prepared/installed",
                                      "committed/installed", "committed/cleanup_intent", "committed/cleanup"}));
  EXPECT_EQ(written->path, target.string());
  EXPECT_EQ(written->bytes, 5u);
  EXPECT_TRUE(written->created);
  EXPECT_FALSE(written->existed);
  EXPECT_EQ(written->rollback_reference, contract->reference);
  EXPECT_EQ(zorvik::test::read_text_file(target), "hello");
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"new.txt"}));
  const RollbackManifest m = manifest_of(*contract);
  EXPECT_EQ(m.phase, RollbackPhase::committed);
  EXPECT_EQ(m.targets[0].post_effect_sha256, sha256_hex_text("hello"));
  EXPECT_TRUE(recover_rollback_store(m));

  // Spent: a second write under the same contract is a replay.
  EXPECT_EQ(
      write_file_under_contract(*contract, scope, target.string(), "again", RollbackOperation::write).error().code,
      "rollback_contract_replayed");
}

// What a power loss could leave, followed through the folder flushes: a publication's text
// reaches the disk with the next flush of its record folder. Every change to the target's folder
// must come after the intent announcing it is on disk (the new name at staging_created, the
// content after it, the renames and the removal before their folder's flush), and a write that
// answered must leave its commit on disk, with its cleanup when that succeeded, and also when its
// cleanup failed before its intent was on disk.
class DurableRecordModel {
 public:
  // `failing` counts the record folder's flushes from 1: those fail.
  DurableRecordModel(const fs::path& work, const fs::path& record, std::set<int> failing = {}) {
    test_seams::set_publication_observer([this](test_seams::Publication point, const RollbackManifest& m) {
      if (point != test_seams::Publication::before) return;
      const auto& t = m.targets[0].windows_transaction;
      renamed_ = std::string(phase_text(m.phase)) + (t ? "/" + std::string(subphase_text(t->subphase)) : "");
      if (renamed_ == "prepared/staging_created") log.push_back("new name under " + durable);
    });
    test_seams::set_content_observer(
        [this](test_seams::ContentStep step, std::size_t) -> std::optional<std::error_code> {
          if (step == test_seams::ContentStep::write && !content_seen_) log.push_back("content under " + durable);
          content_seen_ = true;
          return std::nullopt;
        });
    test_seams::set_folder_flush_observer(
        [this, work, record, failing](const fs::path& folder) -> std::optional<std::error_code> {
          std::error_code ignored;
          if (fs::equivalent(folder, record, ignored)) {
            if (failing.contains(++record_flushes_)) return std::error_code(EIO, std::system_category());
            durable = renamed_;
          } else if (fs::equivalent(folder, work, ignored)) {
            log.push_back("target folder flushed under " + durable);
          }
          return std::nullopt;
        });
  }
  DurableRecordModel(const DurableRecordModel&) = delete;
  DurableRecordModel& operator=(const DurableRecordModel&) = delete;
  // The observers point into the model: none outlives it.
  ~DurableRecordModel() {
    test_seams::set_publication_observer(nullptr);
    test_seams::set_content_observer(nullptr);
    test_seams::set_folder_flush_observer(nullptr);
  }
  std::string durable;  // the record's text that a power loss now would leave
  std::vector<std::string> log;

 private:
  std::string renamed_;
  bool content_seen_ = false;
  int record_flushes_ = 0;
};

TEST_F(Contract, EveryStepOfAWriteIsAnnouncedOnDiskAndItsCommitIsOnDiskWhenItAnswers) {
  for (const bool existed : {true, false}) {
    const fs::path target = work / (existed ? "kept.txt" : "new.txt");
    if (existed) write_file(target, "previous");
    auto contract = mint({target.string()});
    ASSERT_TRUE(contract);
    DurableRecordModel model(work, contract->directory);
    auto written = write_file_under_contract(*contract, scope, target.string(), "hello", RollbackOperation::write);
    ASSERT_TRUE(written) << written.error().message;
    std::vector<std::string> expected{"new name under prepared/staging_intent",
                                      "content under prepared/staging_created"};
    if (existed) expected.push_back("target folder flushed under prepared/displace_intent");
    expected.push_back("target folder flushed under prepared/install_intent");
    if (existed) expected.push_back("target folder flushed under committed/cleanup_intent");
    EXPECT_EQ(model.log, expected) << (existed ? "over a file" : "a new file");
    EXPECT_EQ(model.durable, "committed/cleanup") << (existed ? "over a file" : "a new file");
  }

  // The flush of the cleanup's intent fails: the write reports it, and its commit is on disk.
  // When the record folder's flush after it fails too, the report says so: the commit may then
  // be lost to a power loss.
  // The record folder's flushes in a write: staging_intent, staging_created, displace_intent,
  // install_intent, then cleanup_intent's.
  struct Case {
    std::set<int> failing;
    std::string durable;
    bool both_named;
  };
  int n = 0;
  for (const Case& c : {Case{{5}, "committed/cleanup_intent", false}, Case{{5, 6}, "prepared/install_intent", true}}) {
    const fs::path target = work / ("failing-" + std::to_string(++n) + ".txt");
    write_file(target, "previous");
    auto contract = mint({target.string()});
    ASSERT_TRUE(contract);
    DurableRecordModel model(work, contract->directory, c.failing);
    auto written = write_file_under_contract(*contract, scope, target.string(), "hello", RollbackOperation::write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "io_error") << written.error().message;
    EXPECT_EQ(written.error().message.find("the undo record's flush also failed") != std::string::npos, c.both_named)
        << written.error().message;
    EXPECT_EQ(model.durable, c.durable) << written.error().message;
    EXPECT_EQ(zorvik::test::read_text_file(target), "hello");
    EXPECT_EQ(manifest_of(*contract).phase, RollbackPhase::committed);
  }
}

TEST_F(Contract, OverwriteKeepsModeAccessListTimesAndUserAttributes) {
  const fs::path target = work / "kept.txt";
  write_file(target, "previous");
  run_ok({"/usr/bin/setfattr", "-n", "user.origin", "-v", "kept-value", target.string()});
  run_ok({"/usr/bin/setfacl", "-m", "u:65534:r", target.string()});
  run_ok({"/usr/bin/touch", "-m", "-d", "2020-02-02 02:02:02.5 UTC", target.string()});
  fs::permissions(target, static_cast<fs::perms>(0444));
  ::chown(target.c_str(), 65534, 65534);  // as root: a file of nobody keeps its owner
  const std::string acl_before = run_ok({"/usr/bin/getfacl", "--omit-header", "--absolute-names", target.string()});
  const struct stat before = stat_of(target);

  auto contract = mint({target.string()});
  ASSERT_TRUE(contract) << contract.error().message;
  auto written = write_file_under_contract(*contract, scope, target.string(), "replacement", RollbackOperation::write);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(written->existed);
  EXPECT_EQ(zorvik::test::read_text_file(target), "replacement");
  const struct stat after = stat_of(target);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(run_ok({"/usr/bin/getfacl", "--omit-header", "--absolute-names", target.string()}), acl_before);
  EXPECT_EQ(run_ok({"/usr/bin/getfattr", "--only-values", "-n", "user.origin", target.string()}), "kept-value");
  if (::geteuid() == 0) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"kept.txt"}));
  const RollbackManifest m = manifest_of(*contract);
  EXPECT_EQ(m.phase, RollbackPhase::committed);
  EXPECT_EQ(m.targets[0].windows_transaction->subphase, Subphase::cleanup);
  EXPECT_TRUE(recover_rollback_store(m));
}

TEST_F(Contract, ContentChangedAfterMintingStopsTheWriteBeforeAnythingIsWritten) {
  const fs::path target = work / "a.txt";
  write_file(target, "one");
  auto contract = mint({target.string()});
  ASSERT_TRUE(contract);
  write_file(target, "two");
  EXPECT_EQ(outcome(write_file_under_contract(*contract, scope, target.string(), "three", RollbackOperation::write)),
            "rollback_prestate_mismatch: " + target.string() + " changed after rollback snapshot publication");
  EXPECT_EQ(zorvik::test::read_text_file(target), "two");
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(manifest_of(*contract).phase, RollbackPhase::snapshotted);
}

TEST_F(Contract, AFailedEffectIsUndoneAtOnceAndAnUndoThatCannotBeProvedKeepsTheRecord) {
  // A failing content write: the staging file goes, the target stays, the record is restored
  // and the effect's own error comes back.
  const fs::path target = work / "a.txt";
  write_file(target, "original");
  const auto identity_before = stat_of(target).st_ino;
  auto contract = mint({target.string()});
  ASSERT_TRUE(contract);
  int writes = 0;
  test_seams::set_content_observer([&](test_seams::ContentStep step, std::size_t) -> std::optional<std::error_code> {
    if (step == test_seams::ContentStep::write && ++writes == 2) return std::error_code(EIO, std::system_category());
    return std::nullopt;
  });
  auto failed = write_file_under_contract(*contract, scope, target.string(), "new content", RollbackOperation::write);
  test_seams::set_content_observer(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io_error");
  EXPECT_TRUE(failed.error().message.starts_with(target.string() + ": ")) << failed.error().message;
  EXPECT_EQ(zorvik::test::read_text_file(target), "original");
  EXPECT_EQ(stat_of(target).st_ino, identity_before);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a.txt"}));
  RollbackManifest m = manifest_of(*contract);
  EXPECT_EQ(m.phase, RollbackPhase::restored);
  EXPECT_FALSE(m.targets[0].windows_transaction);
  EXPECT_TRUE(recover_rollback_store(m));

  // The target name taken before the install: the staging file stays, the record says
  // install_intent, the newcomer is untouched.
  const fs::path fresh = work / "fresh.txt";
  auto second = mint({fresh.string()});
  ASSERT_TRUE(second);
  test_seams::set_publication_observer([&](test_seams::Publication point, const RollbackManifest& manifest) {
    const auto& t = manifest.targets[0].windows_transaction;
    if (point == test_seams::Publication::after && t && t->subphase == Subphase::install_intent)
      write_file(fresh, "taken");
  });
  auto taken = write_file_under_contract(*second, scope, fresh.string(), "mine", RollbackOperation::write);
  ASSERT_FALSE(taken);
  // The newcomer at the name is neither object the record knows: the undo stops, and says so.
  EXPECT_EQ(taken.error().code, "transaction_restore_failed");
  EXPECT_TRUE(
      taken.error().message.starts_with("batch failed (windows_transaction_install_failed: Windows no-replace install "
                                        "failed: handle-relative rename failed: "))
      << taken.error().message;
  EXPECT_TRUE(taken.error().message.ends_with(
      "and synchronous rollback also failed (rollback_target_mismatch: unknown object occupies Windows recovery "
      "target); recovery reference " +
      second->reference + " remains durable"))
      << taken.error().message;
  EXPECT_EQ(zorvik::test::read_text_file(fresh), "taken");
  m = manifest_of(*second);
  const auto& t = m.targets[0].windows_transaction;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->subphase, Subphase::install_intent);
  EXPECT_EQ(zorvik::test::read_text_file(work / *t->staging_leaf), "mine");
  EXPECT_TRUE(recover_rollback_store(m));
}

// Waits, within a bound, until the file's change time has settled, so that a check may let the
// stamp it takes stand for the content it hashes.
void wait_until_settled(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const struct stat st = stat_of(path);
    const platform::FileTime changed{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    if (platform::file_time_settled_before(changed, platform::file_change_clock())) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << path << " never settled";
    std::this_thread::sleep_for(2ms);
  }
}

// Each byte a write under an undo record handles is hashed once: the previous content as the
// minting copies it, the new content where it is written. Nothing reads the snapshot file back,
// the pre-state check, the displacement and the cleanup take the minting's digest while the
// file's stamp says nothing wrote it since, and the installed file is read back only in a
// folder others may write. The undo likewise: the target at its classification and the snapshot
// it puts back. A target that others may write is read again wherever it is checked. The counts leave room for the
// digests of the small things (manifests, access lists, the scope), far below one more pass over either content.
TEST_F(Contract, EachByteIsHashedOncePerWriteAndPerUndoAndTheInstalledFileAgainWhereOthersMayWrite) {
  const std::string old_content(300'000, 'o');
  const std::string new_content(500'000, 'n');
  constexpr std::uint64_t kSmallThings = 32'768;
  struct Case {
    std::string folder;
    fs::perms mode;
    fs::perms file_mode;
    std::uint64_t write_passes_extra;  // bytes read back beyond one pass over the new content
    std::uint64_t undo_passes_extra;
  };
  // A file others may write is read again by the pre-state check, the displacement and the cleanup.
  for (const Case& c :
       {Case{"private", fs::perms(0755), fs::perms(0644), 0, 0},
        Case{"shared", fs::perms(0777), fs::perms(0644), new_content.size(), old_content.size()},
        Case{"writable", fs::perms(0755), fs::perms(0666), 3 * old_content.size(), 2 * new_content.size()}}) {
    const fs::path folder = work / c.folder;
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);
    const fs::path target = folder / "target.bin";
    write_file(target, old_content);
    fs::permissions(target, c.file_mode);
    wait_until_settled(target);
    std::uint64_t before = zorvik::sha256_bytes_hashed();
    auto contract = mint({target.string()}, RollbackOperation::binary_write);
    ASSERT_TRUE(contract) << contract.error().message;
    const std::uint64_t mint_hashed = zorvik::sha256_bytes_hashed() - before;
    EXPECT_GE(mint_hashed, old_content.size()) << c.folder;
    EXPECT_LT(mint_hashed, old_content.size() + kSmallThings) << c.folder;
    before = zorvik::sha256_bytes_hashed();
    auto written = write_binary_under_contract(*contract, scope, target.string(), new_content);
    ASSERT_TRUE(written) << written.error().message;
    const std::uint64_t write_hashed = zorvik::sha256_bytes_hashed() - before;
    const std::uint64_t write_floor = new_content.size() + c.write_passes_extra;
    EXPECT_GE(write_hashed, write_floor) << c.folder;
    EXPECT_LT(write_hashed, write_floor + kSmallThings) << c.folder;
    EXPECT_EQ(zorvik::test::read_text_file(target), new_content);

    wait_until_settled(target);
    before = zorvik::sha256_bytes_hashed();
    auto undone = restore_rollback_locked(*contract, scope);
    ASSERT_TRUE(undone) << undone.error().message;
    const std::uint64_t undo_hashed = zorvik::sha256_bytes_hashed() - before;
    const std::uint64_t undo_floor = old_content.size() + new_content.size() + c.undo_passes_extra;
    EXPECT_GE(undo_hashed, undo_floor) << c.folder;
    EXPECT_LT(undo_hashed, undo_floor + kSmallThings) << c.folder;
    EXPECT_EQ(zorvik::test::read_text_file(target), old_content);
  }
}

// A digest stands for a file only while its stamp does: a program that writes the target between
// the pre-state check and the displacement (or the minting and the check), even with its
// modification time put back, moves its change time, so the step reads the target again and
// nothing replaces the newcomer's bytes; one that writes the displaced file before the cleanup moves its modification
// time, so the cleanup reads it again and leaves it.
TEST_F(Contract, AWriteAfterACheckIsSeenByTheStepThatWouldHaveTakenTheCheckedDigest) {
  const fs::path target = work / "target.bin";
  write_file(target, std::string(4096, 'o'));
  auto contract = mint({target.string()}, RollbackOperation::binary_write);
  ASSERT_TRUE(contract) << contract.error().message;
  wait_until_settled(target);
  const struct stat original = stat_of(target);
  test_seams::set_publication_observer([&](test_seams::Publication point, const RollbackManifest& m) {
    if (point != test_seams::Publication::after || m.phase != RollbackPhase::prepared ||
        m.targets[0].windows_transaction)
      return;
    write_file(target, std::string(4096, 'x'));
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  });
  auto written = write_binary_under_contract(*contract, scope, target.string(), std::string(4096, 'n'));
  test_seams::set_publication_observer(nullptr);
  EXPECT_FALSE(written);
  EXPECT_EQ(zorvik::test::read_text_file(target), std::string(4096, 'x'));

  // Between the minting and the pre-state check, the same: the check reads the target again.
  const fs::path third = work / "third.bin";
  write_file(third, std::string(4096, 'o'));
  wait_until_settled(third);
  auto minted = mint({third.string()}, RollbackOperation::binary_write);
  ASSERT_TRUE(minted) << minted.error().message;
  const struct stat third_stat = stat_of(third);
  write_file(third, std::string(4096, 'x'));
  const struct timespec third_times[2] = {third_stat.st_atim, third_stat.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, third.c_str(), third_times, 0), 0);
  EXPECT_EQ(outcome(write_binary_under_contract(*minted, scope, third.string(), std::string(4096, 'n'))),
            "rollback_prestate_mismatch: " + third.string() + " changed after rollback snapshot publication");
  EXPECT_EQ(zorvik::test::read_text_file(third), std::string(4096, 'x'));

  const fs::path second = work / "second.bin";
  write_file(second, std::string(4096, 'o'));
  auto other = mint({second.string()}, RollbackOperation::binary_write);
  ASSERT_TRUE(other) << other.error().message;
  wait_until_settled(second);
  std::optional<fs::path> backup;
  test_seams::set_publication_observer([&](test_seams::Publication point, const RollbackManifest& m) {
    const auto& t = m.targets[0].windows_transaction;
    if (point != test_seams::Publication::after || !t || t->subphase != Subphase::displaced || backup) return;
    backup = work / *t->backup_leaf;
    write_file(*backup, std::string(4096, 'x'));
  });
  auto cleaned = write_binary_under_contract(*other, scope, second.string(), std::string(4096, 'n'));
  test_seams::set_publication_observer(nullptr);
  ASSERT_TRUE(backup);
  EXPECT_EQ(outcome(cleaned),
            "windows_object_state_mismatch: " + backup->string() + " identity, content, or ADS changed");
  EXPECT_EQ(zorvik::test::read_text_file(*backup), std::string(4096, 'x'));
  EXPECT_EQ(zorvik::test::read_text_file(second), std::string(4096, 'n'));
}

TEST_F(Contract, BinaryWritesAreCappedAt32MiB) {
  const fs::path target = work / "blob.bin";
  auto contract = mint({target.string()}, RollbackOperation::binary_write);
  ASSERT_TRUE(contract);
  EXPECT_EQ(outcome(write_binary_under_contract(*contract, scope, target.string(), std::string(33554433, 'b'))),
            "invalid_args: 33554433 bytes exceeds the 33554432-byte cap for a binary write");
  auto written = write_binary_under_contract(*contract, scope, target.string(), std::string(33554432, 'b'));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(fs::file_size(target), 33554432u);
  // A text write of the same contract is another operation.
  auto other = mint({(work / "t.txt").string()}, RollbackOperation::binary_write);
  ASSERT_TRUE(other);
  EXPECT_EQ(
      write_file_under_contract(*other, scope, (work / "t.txt").string(), "x", RollbackOperation::write).error().code,
      "rollback_contract_mismatch");
}

TEST_F(Contract, AnotherUserCannotGiveTheNewFileItsOwnerAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // A folder nobody may write in, holding a root-owned file nobody may read; nobody's own home.
  fs::permissions(temp.path(), static_cast<fs::perms>(0755));
  fs::permissions(work, static_cast<fs::perms>(0777));
  const fs::path target = work / "root.txt";
  write_file(target, "root's");
  fs::permissions(target, static_cast<fs::perms>(0644));
  ::chown(home.c_str(), 65534, 65534);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto contract = mint_rollback_contract(scope, RollbackOperation::write, {target.string()}, 1h);
    if (!contract) ::_exit(91);
    auto written = write_file_under_contract(*contract, scope, target.string(), "nobody's", RollbackOperation::write);
    if (written) ::_exit(92);
    const bool refused = written.error().code != "transaction_restore_failed" &&
                         written.error().message.find("restore access descriptor by handle: Operation not permitted") !=
                             std::string::npos;
    ::_exit(refused ? 0 : 93);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zorvik::test::read_text_file(target), "root's");
  EXPECT_EQ(stat_of(target).st_uid, 0u);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"root.txt"}));
}

}  // namespace
}  // namespace zorvik::files
