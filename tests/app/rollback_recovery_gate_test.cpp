// The start-up gate over undo records, as a function with its signals captured: an empty store,
// a store with a record a crash left armed (restored) beside records of another tenant, never
// armed, committed and expired; the retention boundary; and the refusals that halt the start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/rollback_recovery_gate.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"
#include "core/files/contract.h"
#include "core/files/overwrite.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_retention.h"
#include "core/files/rollback_store.h"
#include "core/files/write_tools.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "support/test_support.h"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using files::RollbackPhase;

constexpr std::uint64_t kDay = 86'400'000;

using zorvik::test::write_file;

class RollbackRecoveryGate : public ::testing::Test {
 public:
  test::TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path work = temp.path() / "work";
  fs::path data = home / ".zorvik-studio";
  fs::path store = data / "private-rollback-v2";
  test::ScopedEnv home_env{"HOME", home.string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  files::RollbackScopeEnvelope scope;
  std::vector<std::pair<std::string, std::string>> diagnostics;
  int halted_events = 0;
  int overlays = 0;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(work);
    auto identity = foundation::ensure_device_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    ASSERT_TRUE(foundation::write_active_tenant_marker("tenant-1"));
    scope = {"tenant-1", identity->device_id, "turn-1"};
    ASSERT_TRUE(files::open_rollback_store());
  }
  void TearDown() override {
    foundation::input_halt_state().halted.store(false);
    foundation::input_halt_state().release_blocked.store(false);
  }

  RecoveryGateSignals signals() {
    RecoveryGateSignals s;
    s.diagnostic = [this](const std::string& kind, const std::string& message) {
      diagnostics.emplace_back(kind, message);
    };
    s.input_halted = [this] { ++halted_events; };
    s.summon_overlay = [this] { ++overlays; };
    return s;
  }

  Result<StartupRecoveryReport> run_gate(std::optional<std::uint64_t> now = std::nullopt) {
    const RecoveryClock clock =
        now ? RecoveryClock([now] { return Result<std::uint64_t>(*now); }) : RecoveryClock(files::current_unix_millis);
    return run_rollback_recovery_gate(signals(), clock);
  }

  // A record of `target` (which holds "before") whose write a crash cut short right after the
  // new content took the name: armed, the transaction at "installed".
  files::RollbackContract armed_record(const fs::path& target, const files::RollbackScopeEnvelope& in) {
    write_file(target, "before");
    auto c = files::mint_rollback_contract(in, files::RollbackOperation::write, {target.string()}, 1h);
    EXPECT_TRUE(c) << c.error().message;
    auto guard = files::lock_rollback_mutation();
    auto m = files::reload_rollback_manifest(*c);
    EXPECT_TRUE(m);
    EXPECT_TRUE(files::arm_rollback_manifest(c->directory, *m, {sha256_hex_text(std::string("after"))}));
    EXPECT_TRUE(files::transactional_overwrite(c->directory, *m, 0, "after"));
    return *c;
  }
  // A committed write of `target`, its record's expiry moved to `expires_at_ms`.
  files::RollbackContract committed_record(const fs::path& target, std::optional<std::uint64_t> expires_at_ms) {
    write_file(target, "before");
    auto c = files::mint_rollback_contract(scope, files::RollbackOperation::write, {target.string()}, 1h);
    EXPECT_TRUE(c);
    EXPECT_TRUE(files::write_file_under_contract(*c, scope, target.string(), "after", files::RollbackOperation::write));
    if (expires_at_ms) {
      auto m = files::reload_rollback_manifest(*c);
      m->expires_at_ms = *expires_at_ms;
      m->created_at_ms = *expires_at_ms - kDay;
      EXPECT_TRUE(files::write_rollback_manifest(c->directory, *m));
      c->expires_at_ms = *expires_at_ms;
    }
    return *c;
  }
  RollbackPhase phase_of(const files::RollbackContract& c) {
    auto m = files::reload_rollback_manifest(c);
    EXPECT_TRUE(m) << m.error().message;
    return m ? m->phase : RollbackPhase::snapshotted;
  }
  // The details of the last audit record of `kind`.
  std::optional<Json> last_audit(std::string_view kind) {
    std::ifstream in(data / "audit.log.jsonl");
    std::optional<Json> found;
    for (std::string line; std::getline(in, line);) {
      Json event = Json::parse(line);
      if (event["kind"] == kind) found = event["details"];
    }
    return found;
  }
  std::string failure(const Result<StartupRecoveryReport>& r) {
    return r ? "succeeded" : r.error().code + ": " + r.error().message;
  }
};

TEST_F(RollbackRecoveryGate, AnEmptyStoreReportsTenZerosAndSendsNothing) {
  auto report = run_gate();
  ASSERT_TRUE(report) << failure(report);
  EXPECT_EQ(*report, StartupRecoveryReport{});
  EXPECT_EQ(last_audit("rollback.startup_recovery"), startup_recovery_details({}));
  EXPECT_EQ(startup_recovery_details({}).size(), 10u);
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_FALSE(foundation::is_input_halted());
}

// The tenant marker and the device identity decide only whose pending records to restore: with
// nothing pending, damage to either does not stop the start.
TEST_F(RollbackRecoveryGate, WithoutPendingEvidenceADamagedTenantMarkerOrDeviceIdentityDoesNotStopTheStart) {
  committed_record(work / "done.txt", std::nullopt);
  write_file(data / foundation::kMarkerFileName, "");
  write_file(foundation::device_identity_path(home), "not json");
  auto report = run_gate();
  ASSERT_TRUE(report) << failure(report);
  EXPECT_EQ(*report, StartupRecoveryReport{});
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_FALSE(foundation::is_input_halted());
}

// A HOME that passes through a link above the home folder: the start opens the store, restores a
// record left armed for a file named through the link and leaves autonomy running.
TEST_F(RollbackRecoveryGate, AHomeReachedThroughALinkRecoversWithoutHalting) {
  fs::create_directory_symlink(temp.path(), temp.path() / "linked");
  test::ScopedEnv linked("HOME", (temp.path() / "linked" / "home").string());
  const files::RollbackContract pending = armed_record(temp.path() / "linked" / "home" / "notes.txt", scope);
  ASSERT_EQ(test::read_text_file(home / "notes.txt"), "after");

  auto report = run_gate();
  ASSERT_TRUE(report) << failure(report);
  EXPECT_EQ(report->recovered, 1u);
  EXPECT_EQ(test::read_text_file(home / "notes.txt"), "before");
  EXPECT_EQ(phase_of(pending), RollbackPhase::restored);
  EXPECT_FALSE(foundation::input_halt_state().halted.load());
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_EQ(halted_events, 0);
  EXPECT_FALSE(last_audit("rollback.startup_recovery_failed").has_value());
}

TEST_F(RollbackRecoveryGate, APendingRecordIsRestoredBesideRecordsItLeavesOrRemoves) {
  const fs::path mine = work / "mine.txt";
  const files::RollbackContract pending = armed_record(mine, scope);
  files::RollbackScopeEnvelope other = scope;
  other.tenant_id = "tenant-2";
  const files::RollbackContract foreign = armed_record(work / "theirs.txt", other);
  auto unarmed = files::mint_rollback_contract(scope, files::RollbackOperation::write, {(work / "u.txt").string()}, 1h);
  ASSERT_TRUE(unarmed);
  const std::uint64_t now = *files::current_unix_millis();
  const files::RollbackContract old = committed_record(work / "old.txt", now - 8 * kDay);
  const files::RollbackContract recent = committed_record(work / "recent.txt", std::nullopt);

  auto report = run_gate(now);
  ASSERT_TRUE(report) << failure(report);
  StartupRecoveryReport expected;
  expected.recovered = 1;
  expected.skipped_other_identity = 1;
  expected.skipped_unarmed = 1;
  expected.skipped_committed = 1;
  // The expired record went in the discovery pass, before the recovery pass counts.
  expected.scanned = 4;
  EXPECT_EQ(*report, expected);
  EXPECT_EQ(last_audit("rollback.startup_recovery"), startup_recovery_details(expected));

  EXPECT_EQ(test::read_text_file(mine), "before");
  EXPECT_EQ(phase_of(pending), RollbackPhase::restored);
  EXPECT_EQ(test::read_text_file(work / "theirs.txt"), "after");
  EXPECT_FALSE(fs::exists(old.directory));
  EXPECT_TRUE(fs::exists(recent.directory));
  EXPECT_TRUE(fs::exists(unarmed->directory));
  // Only the other tenant's untouched record still has a displaced file beside its target.
  auto theirs = files::reload_rollback_manifest(foreign);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->phase, RollbackPhase::prepared);
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".zorvik-")) hidden.push_back(name);
  }
  EXPECT_EQ(hidden, std::vector<std::string>{*theirs->targets[0].windows_transaction->backup_leaf});
}

TEST_F(RollbackRecoveryGate, FinishedRecordsAreKeptSevenDaysAfterExpiryAndRemovedAtTheNextStart) {
  const std::uint64_t expiry = *files::current_unix_millis() - kDay;
  const files::RollbackContract old = committed_record(work / "old.txt", expiry);
  const files::RollbackContract fresh = committed_record(work / "fresh.txt", std::nullopt);
  const std::uint64_t retention_end = expiry + files::kRollbackEvidenceRetentionMs;
  // Within its retention the record stays, with or without pending evidence.
  ASSERT_TRUE(run_gate(retention_end));
  EXPECT_TRUE(fs::exists(old.directory));
  armed_record(work / "a.txt", scope);
  auto kept = run_gate(retention_end);
  ASSERT_TRUE(kept) << failure(kept);
  EXPECT_EQ(kept->skipped_committed, 2u);
  EXPECT_TRUE(fs::exists(old.directory));

  // Past it, a start without pending evidence removes it too, and only it.
  auto removed = run_gate(retention_end + 1);
  ASSERT_TRUE(removed) << failure(removed);
  EXPECT_EQ(removed->scanned, 0u);
  EXPECT_FALSE(fs::exists(old.directory));
  EXPECT_TRUE(fs::exists(fresh.directory));
  EXPECT_EQ(phase_of(fresh), RollbackPhase::committed);
}

TEST_F(RollbackRecoveryGate, ExpiredRecordsOfAnotherTenantOrOfAStartThatKnowsNoTenantStay) {
  const std::uint64_t expiry = *files::current_unix_millis() - kDay;
  const files::RollbackContract old = committed_record(work / "old.txt", expiry);
  const std::uint64_t after_retention = expiry + files::kRollbackEvidenceRetentionMs + 1;
  ASSERT_TRUE(foundation::write_active_tenant_marker("tenant-2"));
  ASSERT_TRUE(run_gate(after_retention));
  EXPECT_TRUE(fs::exists(old.directory));
  fs::remove(data / foundation::kMarkerFileName);
  ASSERT_TRUE(run_gate(after_retention));
  EXPECT_TRUE(fs::exists(old.directory));
  ASSERT_TRUE(foundation::write_active_tenant_marker("tenant-1"));
  ASSERT_TRUE(run_gate(after_retention));
  EXPECT_FALSE(fs::exists(old.directory));
}

// Every record is read whole at each start, one still kept as much as one due for removal: damage
// anywhere in the store stops the start, and a damaged record is never removed unread.
TEST_F(RollbackRecoveryGate, ADamagedFinishedRecordStopsTheStartWhetherKeptOrDue) {
  const std::uint64_t expiry = *files::current_unix_millis() - kDay;
  const files::RollbackContract done = committed_record(work / "done.txt", expiry);
  const fs::path manifest = done.directory / "manifest.json";
  std::string text = test::read_text_file(manifest);
  const std::string_view key = "\"postEffectSha256\": \"";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  text.replace(at + key.size(), 4, "zzzz");
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;

  for (const std::uint64_t now :
       {expiry + files::kRollbackEvidenceRetentionMs, expiry + files::kRollbackEvidenceRetentionMs + 1}) {
    auto refused = run_gate(now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "rollback_corrupt");
    EXPECT_TRUE(fs::exists(done.directory));
  }
}

// A day of writes far past the store's bound: every minting past it removed the oldest finished
// records, so the store a start reads stays within the bound, the start goes on, and the newest
// records still undo their writes.
// A suite of its own, which the test lists give a longer time: five thousand writes sync the disk
// many times each. What it checks is how many records stay, not what a sync keeps, so its folders
// are in memory where the system has such a folder: there a sync costs nothing, and on a loaded
// shared disk the syncs were most of its time.
std::optional<std::string> in_memory_temporary_folder() {
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  const char* current = std::getenv("TMPDIR");
  return current ? std::optional<std::string>(current) : std::nullopt;
}
struct InMemoryTemporaryFolder {
  test::ScopedEnv tmpdir{"TMPDIR", in_memory_temporary_folder()};
};
class RollbackStoreHistory : private InMemoryTemporaryFolder, public RollbackRecoveryGate {};

TEST_F(RollbackStoreHistory, FiveThousandWritesInADayLeaveAStoreWithinItsBoundAndTheNewestRecordsRestorable) {
  constexpr int kWrites = 5000;
  constexpr int kFiles = 100;
  std::vector<std::string> references;
  references.reserve(kWrites);
  for (int i = 0; i < kWrites; ++i) {
    auto written = files::execute_files_write(scope, 24h, (work / ("f" + std::to_string(i % kFiles))).string(),
                                              "v" + std::to_string(i));
    ASSERT_TRUE(written) << i << ": " << written.error().message;
    references.push_back((*written)["rollbackReference"].get<std::string>());
  }
  EXPECT_LE(test::names_in(store).size(), files::kMaxRollbackStoreRecords);
  EXPECT_FALSE(fs::exists(store / references.front()));

  auto report = run_gate();
  ASSERT_TRUE(report) << failure(report);
  EXPECT_FALSE(foundation::is_input_halted());
  EXPECT_TRUE(diagnostics.empty());
  // Nothing was pending, so nothing was read a second time.
  EXPECT_EQ(report->scanned, 0u);
  for (int i = kWrites - 3; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    auto opened = files::open_rollback_reference(references[static_cast<std::size_t>(i)], scope);
    ASSERT_TRUE(opened) << opened.error().message;
    auto restored = files::restore_rollback_locked(*opened, scope);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_TRUE(restored->restored);
    EXPECT_EQ(test::read_text_file(work / ("f" + std::to_string(i % kFiles))), "v" + std::to_string(i - kFiles));
  }
}

// A store an earlier version let grow past what a start reads (copies of one finished record
// here): the start reads its bound of entries, removes the oldest finished ones it read, and goes
// on; a pending record in such a store is still restored.
TEST_F(RollbackRecoveryGate, AStorePastWhatAStartReadsIsBroughtWithinItsBoundWithoutHalting) {
  const files::RollbackContract done = committed_record(work / "done.txt", std::nullopt);
  const std::string manifest = test::read_text_file(done.directory / "manifest.json");
  const std::string created = "\"createdAtMs\": ";
  const auto at = manifest.find(created) + created.size();
  const auto length = manifest.find_first_of(",\n", at) - at;
  const std::uint64_t created_at = std::stoull(manifest.substr(at, length));
  const std::size_t copies = kMaxStartupRollbackEntries + 200;
  for (std::size_t i = 0; i < copies; ++i) {
    const std::string reference = "rollback-v2-" + random_uuid_text();
    std::string text = manifest;
    // Made before the record they copy: the copies go first.
    text.replace(at, length, std::to_string(created_at - copies + i));
    text.replace(text.find(done.reference), done.reference.size(), reference);
    fs::create_directory(store / reference);
    fs::permissions(store / reference, fs::perms::owner_all, fs::perm_options::replace);
    write_file(store / reference / "manifest.json", text);
    fs::permissions(store / reference / "manifest.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  // The first start removes what takes the entries it read down to the bound; the store held
  // more, which the next start finds.
  auto first = run_gate();
  ASSERT_TRUE(first) << failure(first);
  EXPECT_FALSE(foundation::is_input_halted());
  EXPECT_EQ(test::names_in(store).size(),
            copies + 1 - (kMaxStartupRollbackEntries + 1 - files::kMaxRollbackStoreRecords));
  EXPECT_TRUE(fs::exists(done.directory));

  const files::RollbackContract pending = armed_record(work / "pending.txt", scope);
  auto second = run_gate();
  ASSERT_TRUE(second) << failure(second);
  EXPECT_EQ(second->recovered, 1u);
  EXPECT_EQ(phase_of(pending), RollbackPhase::restored);
  EXPECT_EQ(test::read_text_file(work / "pending.txt"), "before");
  EXPECT_LE(test::names_in(store).size(), files::kMaxRollbackStoreRecords);
  EXPECT_TRUE(fs::exists(done.directory));
}

TEST(RollbackStoreBound, RecordsNoLongerRestorableGoFirstThenTheOldest) {
  const std::uint64_t now = 10'000;
  const std::vector<files::FinishedRecordSummary> finished = {
      {"recent", RollbackPhase::committed, 9'000, 20'000},  {"old", RollbackPhase::committed, 1'000, 20'000},
      {"restored", RollbackPhase::restored, 8'000, 20'000}, {"expired", RollbackPhase::committed, 9'500, 9'999},
      {"middle", RollbackPhase::committed, 5'000, 10'000},
  };
  struct Case {
    std::size_t entries;
    std::size_t keep;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {10, 10, {}},
      {10, 8, {"restored", "expired"}},
      {10, 7, {"restored", "expired", "old"}},
      {10, 6, {"restored", "expired", "old", "middle"}},
      // Not enough finished records to reach the bound: all of them.
      {20, 2, {"restored", "expired", "old", "middle", "recent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    EXPECT_EQ(files::rollback_records_past_bound(finished, c.entries, c.keep, now), c.removed);
  }
}

TEST_F(RollbackRecoveryGate, RefusalsHaltTheStartWithBlockedReleaseAndTellTheFrontEnd) {
  struct Case {
    std::string name;
    std::function<void(RollbackRecoveryGate&)> prepare;
    std::string error;
  };
  const std::string reference = "rollback-v2-0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<Case> cases = {
      {"more unfinished records than a start acts on",
       [&](RollbackRecoveryGate& t) {
         for (std::size_t i = 0; i <= kMaxStartupPendingRecords; ++i) {
           t.armed_record(t.work / ("p" + std::to_string(i)), t.scope);
         }
       },
       "rollback_recovery_overflow: rollback store holds more than 64 unfinished records, more than a start may "
       "act on"},
      {"a file in the store", [&](RollbackRecoveryGate& t) { write_file(t.store / "stray", "x"); },
       "rollback_recovery_unsafe_entry: rollback store contains a non-directory or linked entry"},
      {"a link in the store", [&](RollbackRecoveryGate& t) { fs::create_directory_symlink(t.work, t.store / "link"); },
       "rollback_recovery_unsafe_entry: rollback store contains a non-directory or linked entry"},
      {"a folder named by another reference",
       [&](RollbackRecoveryGate& t) {
         const auto c = t.committed_record(t.work / "x.txt", std::nullopt);
         fs::rename(c.directory, t.store / reference);
       },
       "rollback_corrupt: rollback entry name does not match its durable reference"},
      {"version 1",
       [&](RollbackRecoveryGate& t) {
         const auto c = t.committed_record(t.work / "x.txt", std::nullopt);
         std::string text = test::read_text_file(c.directory / "manifest.json");
         text.replace(text.find("\"version\": 2"), 12, "\"version\": 1");
         write_file(c.directory / "manifest.json", text);
       },
       "rollback_legacy_evidence_untrusted: legacy, downgraded, or unsupported rollback evidence blocks startup"},
      {"pending evidence without a tenant",
       [&](RollbackRecoveryGate& t) {
         t.armed_record(t.work / "x.txt", t.scope);
         ASSERT_TRUE(foundation::remove_active_tenant_marker());
       },
       "active_tenant_missing_with_pending_rollback: pending rollback evidence exists without an active tenant"},
      {"pending evidence with a damaged tenant marker",
       [&](RollbackRecoveryGate& t) {
         t.armed_record(t.work / "x.txt", t.scope);
         write_file(t.data / foundation::kMarkerFileName, " tenant-1\n");
       },
       "active_tenant_invalid: active tenant marker has an invalid shape"},
      // The two rows that take the device identity away come last: the loop keeps the identity
      // the fixture made.
      {"pending evidence with a damaged device identity",
       [&](RollbackRecoveryGate& t) {
         t.armed_record(t.work / "x.txt", t.scope);
         write_file(foundation::device_identity_path(t.home), "{\"deviceId\":");
       },
       "device_identity_unavailable: strict device identity unavailable: identity_parse_failed"},
      {"pending evidence without a device identity",
       [&](RollbackRecoveryGate& t) {
         t.armed_record(t.work / "x.txt", t.scope);
         fs::remove(foundation::device_identity_path(t.home));
       },
       "device_identity_missing_with_pending_rollback: pending rollback evidence exists without a strict device "
       "identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    ASSERT_TRUE(files::open_rollback_store());
    ASSERT_TRUE(foundation::write_active_tenant_marker("tenant-1"));
    diagnostics.clear();
    halted_events = overlays = 0;
    TearDown();
    c.prepare(*this);
    EXPECT_EQ(failure(run_gate()), c.error);
    EXPECT_TRUE(foundation::is_input_halted());
    EXPECT_TRUE(foundation::input_halt_state().release_blocked.load());
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].first, c.error.substr(0, c.error.find(':')));
    EXPECT_EQ(diagnostics[0].second,
              "Startup recovery could not safely reconcile pending file changes. Autonomy is halted.");
    EXPECT_EQ(halted_events, 1);
    EXPECT_EQ(overlays, 1);
    EXPECT_EQ(last_audit("rollback.startup_recovery_failed"), (Json{{"errorKind", diagnostics[0].first}}));
  }
}

TEST_F(RollbackRecoveryGate, AnUnwritableEvidenceLogHaltsWithoutBlockingRelease) {
  fs::create_directories(data / "audit.log.jsonl");
  auto r = run_gate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "evidence_log_unwritable");
  EXPECT_TRUE(foundation::is_input_halted());
  EXPECT_FALSE(foundation::input_halt_state().release_blocked.load());
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (std::pair<std::string, std::string>{
                                "evidence_log_unwritable",
                                "Zorvik Studio cannot write its evidence log. Autonomy is halted until it can."}));
}

}  // namespace
}  // namespace zorvik::app
