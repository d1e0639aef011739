// The consistency rules a record must meet before anything restores or recovers it, as one
// table of records changed in one member each, with the message each change answers; the
// state-matching predicates; the scope check and the leaf-name rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files/manifest_fixture.h"
#include "core/files/rollback_store.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using Subphase = WindowsTransactionSubphase;

// Feeds hand-built undo records to the consistency check and pins which ones pass and which error
// each refusal gives. Tables of small edits drive most of it: a row starts from a fresh consistent
// record, changes it, and compares the answer of recover_rollback_store. Since the base records
// are themselves shown to pass, a refusal can be put down to the row's edit. The remaining tests
// call the state predicates, the scope digest check and the leaf-name rule directly on values,
// without a store.
constexpr const char* kBounds = "rollback manifest has invalid target or lifetime bounds";
constexpr const char* kTarget = "rollback manifest contains an invalid target or content hash";
constexpr const char* kDacl = "rollback target contains an invalid durable Windows DACL";
// Many different rules answer with this one text, so a failing row is told apart by its name, not
// by the message.
constexpr const char* kIdentity = "Windows rollback transaction identity metadata is incomplete or ambiguous";
constexpr const char* kPreState = "rollback target pre-state metadata is inconsistent";
constexpr const char* kJournal = "rollback journal contains invalid or duplicate applied targets";

// Gives the record tests absolute target paths below a temporary directory and a home directory of
// their own. The targets are only named in records; no test here writes them.
class RollbackChecks : public ::testing::Test {
 protected:
  // Must stay the first member: home, work and the HOME override are initialised from it in
  // declaration order, and it is destroyed after them.
  zorvik::test::TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path work = temp.path() / "work";
  // The protected-target row names a key file below this home, so the check has to see this
  // directory as the user's home, not the one of whoever runs the tests.
  zorvik::test::ScopedEnv home_env{"HOME", home.string()};
  zorvik::test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  zorvik::test::ScopedEnv fixed_env{"CFFIXED_USER_HOME", std::nullopt};

  std::string target(const std::string& leaf) const { return (work / leaf).string(); }

  // A committed move that replaced an existing destination: target 0 the source, target 1 the
  // destination, whose old object waits at the backup leaf.
  RollbackManifest move_manifest() const {
    // Built without a transaction, because a move keeps its single transaction on the destination.
    RollbackManifest source = test::existing_file_manifest(target("from.txt"), false);
    RollbackManifest m = test::existing_file_manifest(target("to.txt"), true);
    m.operation = RollbackOperation::move_overwrite;
    m.phase = RollbackPhase::committed;
    // Inserting in front shifts the destination from index 0 to 1. References into the vector may
    // become invalid here, which is why the transaction is bound only afterwards.
    m.targets.insert(m.targets.begin(), source.targets[0]);
    // A move installs the source object itself, so this identity, device 2049 and inode 77, has to
    // return below as the installed one.
    m.targets[0].original_identity = file_identity_from(2049, 77);
    // A snapshot's file name carries the index of its target, so the shift to index 1 needs the
    // matching name.
    m.targets[1].snapshot_file = "target-1.bin";
    m.targets[1].content_sha256 = test::digest_of('c');
    WindowsTransactionState& t = *m.targets[1].windows_transaction;
    t.subphase = Subphase::cleanup;
    // Nothing is staged in a move, and a leaf left here would have the record refused.
    t.staging_leaf.reset();
    t.staging_identity.reset();
    // The displaced object is the destination's old content, so its digest must equal the
    // snapshot's content digest set above.
    t.displaced_state->content_sha256 = test::digest_of('c');
    t.installed_state->identity = file_identity_from(2049, 77);
    t.installed_state->content_sha256 = test::digest_of('a');
    t.installed_identity = t.installed_state->identity;
    return m;
  }
};

// Guards the tables below: if a base record did not pass by itself, a refusal there would say
// nothing about the edited member.
TEST_F(RollbackChecks, ConsistentRecordsPass) {
  const std::vector<std::pair<std::string, RollbackManifest>> good = {
      {"new file", test::new_file_manifest(target("a.txt"))},
      {"existing file, installed", test::existing_file_manifest(target("a.txt"), true)},
      {"move", move_manifest()},
  };
  for (const auto& [name, manifest] : good) {
    auto checked = recover_rollback_store(manifest);
    // The streamed text is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(checked) << name << ": " << checked.error().message;
  }
}

// Runs each edit on its own record and compares the answer. Several rows come in pairs around a
// limit or a rule, one refused and one accepted, so that a check that became too strict shows up
// as well as one that became too lax.
TEST_F(RollbackChecks, EachBrokenRuleAnswersItsMessage) {
  using Edit = std::function<void(RollbackManifest&)>;
  struct Case {
    std::string name;
    bool existing;  // start from the existing-file record with its installed transaction
    Edit edit;
    // An empty code marks a row that must pass. With a code but an empty message, as for the
    // protected target, only the code is compared.
    std::string code;
    std::string message;  // empty: only a pass is expected
  };
  // Returns a reference so that edits reach the record itself. It dereferences the optional
  // transaction, so only rows that start from the existing-file record may use it.
  const auto t = [](RollbackManifest& m) -> WindowsTransactionState& { return *m.targets[0].windows_transaction; };
  const auto targets = [this](RollbackManifest& m, std::size_t n) {
    // A copy, not a reference, because the clear on the next line destroys the original.
    const RollbackSnapshot first = m.targets[0];
    m.targets.clear();
    for (std::size_t i = 0; i < n; ++i) {
      m.targets.push_back(first);
      // Each copy gets its own name, t0, t1 and so on; otherwise the duplicate-target rule could
      // refuse the record before its count mattered.
      m.targets.back().target = target("t" + std::to_string(i));
    }
  };
  // The limits are tested at their edges: 128 targets pass for a batch and 129 do not, while an
  // edit is already refused at nine. The base record has the longest lifetime allowed, so one more
  // millisecond is too much. Comma expressions in the edits run from left to right, so the targets
  // exist before they are changed.
  const std::vector<Case> cases = {
      {"nine targets for an edit", false, [&](RollbackManifest& m) { targets(m, 9); }, "rollback_corrupt", kBounds},
      {"128 targets for a batch", false,
       [&](RollbackManifest& m) { targets(m, 128), m.operation = RollbackOperation::batch; }, "", ""},
      {"129 targets for a batch", false,
       [&](RollbackManifest& m) { targets(m, 129), m.operation = RollbackOperation::batch; }, "rollback_corrupt",
       kBounds},
      {"no targets", false, [](RollbackManifest& m) { m.targets.clear(); }, "rollback_corrupt", kBounds},
      {"lifetime one millisecond too long", false, [](RollbackManifest& m) { m.expires_at_ms += 1; },
       "rollback_corrupt", kBounds},
      {"expiry before creation", false, [](RollbackManifest& m) { m.expires_at_ms = m.created_at_ms - 1; },
       "rollback_corrupt", kBounds},
      {"relative target", false, [](RollbackManifest& m) { m.targets[0].target = "work/a.txt"; },
       "invalid_authorization_path", "authorization paths must be absolute"},
      {"protected target", false,
       [this](RollbackManifest& m) { m.targets[0].target = (home / ".ssh" / "id_ed25519").string(); }, "protected_path",
       ""},
      {"the same target twice", false,
       [&](RollbackManifest& m) { targets(m, 2), m.targets[1].target = m.targets[0].target + "/"; }, "rollback_corrupt",
       kTarget},
      {"targets differing in case are two", false,
       [&](RollbackManifest& m) { targets(m, 2), m.targets[1].target = target("T0"); }, "", ""},
      {"uppercase digest", true, [](RollbackManifest& m) { m.targets[0].content_sha256 = std::string(64, 'A'); },
       "rollback_corrupt", kTarget},
      {"content too large", true, [](RollbackManifest& m) { m.targets[0].bytes = 33554433; }, "rollback_corrupt",
       kTarget},
      {"descriptor without protected flag", true, [](RollbackManifest& m) { m.targets[0].dacl_protected.reset(); },
       "rollback_corrupt", kDacl},
      {"access digest of another flag", true, [](RollbackManifest& m) { m.targets[0].dacl_protected = true; },
       "rollback_corrupt", kDacl},
      {"no parent identity", false, [](RollbackManifest& m) { m.targets[0].parent_identity.reset(); },
       "rollback_corrupt", kIdentity},
      {"no stream inventory", false, [](RollbackManifest& m) { m.targets[0].streams.reset(); }, "rollback_corrupt",
       kIdentity},
      {"streams out of order", false,
       [](RollbackManifest& m) {
         // The entries have distinct names; what breaks the rule is that "b" stands before "a",
         // since an inventory must be sorted by name.
         m.targets[0].streams =
             std::vector<WindowsStreamDigest>{{"b", 1, test::digest_of('1')}, {"a", 1, test::digest_of('1')}};
       },
       "rollback_corrupt", kIdentity},
      {"existing without basic information", true, [](RollbackManifest& m) { m.targets[0].basic_info.reset(); },
       "rollback_corrupt", kIdentity},
      {"existing without identity", true, [](RollbackManifest& m) { m.targets[0].original_identity.reset(); },
       "rollback_corrupt", kIdentity},
      {"missing file with an identity", false,
       [](RollbackManifest& m) { m.targets[0].original_identity = file_identity_from(1, 1); }, "", ""},
      {"transaction without direction", true, [&](RollbackManifest& m) { t(m).direction.reset(); }, "rollback_corrupt",
       kIdentity},
      {"transaction at none", true, [&](RollbackManifest& m) { t(m).subphase = Subphase::none; }, "rollback_corrupt",
       kIdentity},
      {"staging leaf with a slash", true, [&](RollbackManifest& m) { t(m).staging_leaf = "a/b"; }, "rollback_corrupt",
       kIdentity},
      {"backup leaf of 256 bytes", true, [&](RollbackManifest& m) { t(m).backup_leaf = std::string(256, 'b'); },
       "rollback_corrupt", kIdentity},
      {"displaced without backup identity", true,
       [&](RollbackManifest& m) {
         // The installed identity is cleared too, since nothing is installed yet at this subphase.
         // The next row clears only that one and passes, which leaves the missing backup identity
         // as the cause of this refusal.
         t(m).subphase = Subphase::displaced, t(m).installed_identity.reset(), t(m).backup_identity.reset();
       },
       "rollback_corrupt", kIdentity},
      {"displaced with it", true,
       [&](RollbackManifest& m) { t(m).subphase = Subphase::displaced, t(m).installed_identity.reset(); }, "", ""},
      {"installed identity other than staging", true,
       [&](RollbackManifest& m) { t(m).installed_identity = file_identity_from(2049, 99); }, "rollback_corrupt",
       kIdentity},
      {"installed content not the expected one", true,
       [&](RollbackManifest& m) { t(m).installed_state->content_sha256 = test::digest_of('e'); }, "rollback_corrupt",
       kIdentity},
      {"displaced object is not the pre-state", true,
       [&](RollbackManifest& m) { t(m).displaced_state->basic_info.last_write_time += 1; }, "rollback_corrupt",
       kIdentity},
      {"access time is not compared", true,
       [&](RollbackManifest& m) { t(m).displaced_state->basic_info.last_access_time += 1; }, "", ""},
      {"staging intent with a staging identity", true,
       [&](RollbackManifest& m) {
         // The values are direction, subphase, staging leaf, staging identity and backup leaf. An
         // intent is recorded before the staging object exists, so it cannot have an identity yet.
         t(m) = WindowsTransactionState{WindowsTransactionDirection::forward, Subphase::staging_intent, "s",
                                        file_identity_from(1, 2), "b"};
       },
       "rollback_corrupt", kIdentity},
      {"staging intent", true,
       [&](RollbackManifest& m) {
         // The same state without the staging identity passes. Assigning a whole new state also
         // drops the displaced and installed states of the base record, which belong to later
         // steps.
         t(m) = WindowsTransactionState{WindowsTransactionDirection::forward, Subphase::staging_intent, "s",
                                        std::nullopt, "b"};
       },
       "", ""},
      {"new file with a backup leaf", false,
       [](RollbackManifest& m) {
         // A new file had nothing at its name to displace, so the backup leaf "b" is refused,
         // although the same state passes for an existing file.
         m.targets[0].windows_transaction = WindowsTransactionState{WindowsTransactionDirection::forward,
                                                                    Subphase::staging_intent, "s", std::nullopt, "b"};
       },
       "rollback_corrupt", kIdentity},
      {"rollback of a new file, restore remove", false,
       [](RollbackManifest& m) {
         // Undoing a created file means removing it, so this state has a staging leaf and identity
         // but no backup leaf.
         WindowsTransactionState state{WindowsTransactionDirection::rollback, Subphase::restore_remove_intent, "s",
                                       file_identity_from(2049, 5)};
         // Borrows a complete installed state from the existing-file record; the path "/x" serves
         // only to build that record.
         state.installed_state =
             test::existing_file_manifest("/x", true).targets[0].windows_transaction->installed_state;
         // The borrowed state belongs to another object, so it takes the staging identity given
         // above, inode 5 on device 2049.
         state.installed_state->identity = file_identity_from(2049, 5);
         // The installed content has to be the content the change was expected to leave, so the
         // target's post-effect digest is taken from the same state.
         m.targets[0].post_effect_sha256 = state.installed_state->content_sha256;
         m.targets[0].windows_transaction = state;
       },
       "", ""},
      {"snapshot file of another index", true, [](RollbackManifest& m) { m.targets[0].snapshot_file = "target-3.bin"; },
       "rollback_corrupt", kPreState},
      {"existing without snapshot file", true, [](RollbackManifest& m) { m.targets[0].snapshot_file.reset(); },
       "rollback_corrupt", kPreState},
      {"missing file of one byte", false, [](RollbackManifest& m) { m.targets[0].bytes = 1; }, "rollback_corrupt",
       kPreState},
      {"journal lists an index twice", false,
       [](RollbackManifest& m) {
         // Index 0 is valid for the single target, so only its repetition can be refused. The row
         // after it uses index 1, which is already past the end of a one-target record.
         m.applied_targets = {0, 0};
       },
       "rollback_corrupt", kJournal},
      {"journal index past the targets", false, [](RollbackManifest& m) { m.applied_targets = {1}; },
       "rollback_corrupt", kJournal},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's edit cannot leak into the next.
    RollbackManifest m =
        c.existing ? test::existing_file_manifest(target("a.txt"), true) : test::new_file_manifest(target("a.txt"));
    c.edit(m);
    auto checked = recover_rollback_store(m);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
      continue;
    }
    // Stops the whole test when a broken record passes, because the lines below read an error that
    // would not exist.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(checked.error().message, c.message) << c.name;
    }
  }
}

// Edits a finished move and expects either a pass or the identity message. It covers what sets a
// move apart from an overwrite: one transaction, no staging leaf, and an installed object that
// must be the source.
TEST_F(RollbackChecks, MoveRecordsCarryOneTransactionOnTheDestination) {
  struct Case {
    std::string name;
    std::function<void(RollbackManifest&)> edit;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"rollback after cleanup",
       [](RollbackManifest& m) { m.targets[1].windows_transaction->direction = WindowsTransactionDirection::rollback; },
       true},
      {"rollback at installed",
       [](RollbackManifest& m) {
         // Turning the direction backward is accepted while the subphase is still cleanup, as the
         // row above shows; here the subphase goes back to installed as well, and the record is
         // refused.
         m.targets[1].windows_transaction->direction = WindowsTransactionDirection::rollback;
         m.targets[1].windows_transaction->subphase = Subphase::installed;
       },
       false},
      {"transaction on the source",
       [](RollbackManifest& m) { m.targets[0].windows_transaction = m.targets[1].windows_transaction; }, false},
      {"a staging leaf", [](RollbackManifest& m) { m.targets[1].windows_transaction->staging_leaf = "s"; }, false},
      {"installed object not the source",
       [](RollbackManifest& m) {
         // Both places that hold the installed identity change to 78 together, so they still agree
         // with each other and only the source's 77 contradicts them.
         m.targets[1].windows_transaction->installed_state->identity = file_identity_from(2049, 78);
         m.targets[1].windows_transaction->installed_identity = file_identity_from(2049, 78);
       },
       false},
      {"before staged",
       [](RollbackManifest& m) { m.targets[1].windows_transaction->subphase = Subphase::staging_created; }, false},
  };
  for (const Case& c : cases) {
    RollbackManifest m = move_manifest();
    c.edit(m);
    auto checked = recover_rollback_store(m);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kIdentity) << c.name;
    }
  }
}

// Takes the displaced object as the state before the change and the installed one as the state
// after it, then asks each predicate about both and about no object at all. The table then varies
// one aspect at a time of a state that matched.
TEST(RollbackStatePredicates, MatchOnDigestIdentityAndWhatThisPlatformKeeps) {
  const RollbackManifest m = test::existing_file_manifest("/work/a.txt", true);
  const RollbackSnapshot& s = m.targets[0];
  // Copied out of the record, so the table can edit its own copies while the snapshot stays as
  // built.
  const WindowsPersistedObjectState pre = *s.windows_transaction->displaced_state;
  const WindowsPersistedObjectState post = *s.windows_transaction->installed_state;
  EXPECT_TRUE(present_and_equals_pre_state(pre, s));
  EXPECT_FALSE(present_and_differs_from_pre_state(pre, s));
  EXPECT_TRUE(present_and_equals_post_effect(post, s));
  EXPECT_FALSE(absent_or_differs_from_post_effect(post, s));
  // The installed object has its own identity: the post-effect test does not look at it, the
  // pre-state one does.
  EXPECT_FALSE(present_and_equals_pre_state(post, s));
  // The installed object has another identity than the original, which is enough to make it differ
  // from the pre-state.
  EXPECT_TRUE(present_and_differs_from_pre_state(post, s));
  // Nothing recorded.
  EXPECT_TRUE(absent_or_equals_pre_state(std::nullopt, s));
  // With no object, the predicates that allow absence hold and those that require presence fail.
  EXPECT_TRUE(absent_or_differs_from_post_effect(std::nullopt, s));
  EXPECT_FALSE(present_and_equals_pre_state(std::nullopt, s));
  EXPECT_FALSE(present_and_equals_post_effect(std::nullopt, s));
  // Not the plain opposite of the equality test: for a missing object both are false, since each
  // needs something to be present.
  EXPECT_FALSE(present_and_differs_from_pre_state(std::nullopt, s));

  struct Case {
    std::string name;
    std::function<void(WindowsPersistedObjectState&, RollbackSnapshot&)> edit;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"access and change time differ",
       [](auto& x, auto&) { x.basic_info.last_access_time += 7, x.basic_info.change_time += 7; }, true},
      {"modification time differs", [](auto& x, auto&) { x.basic_info.last_write_time += 1; }, false},
      {"bits differ", [](auto& x, auto&) { x.basic_info.file_attributes = 0600; }, false},
      {"access digest wrong", [](auto& x, auto&) { x.dacl_sha256 = test::digest_of('0'); }, false},
      {"descriptor not well formed", [](auto& x, auto&) { x.dacl_descriptor.pop_back(); }, false},
      {"content digest differs", [](auto& x, auto&) { x.content_sha256 = test::digest_of('f'); }, false},
      {"no expected digest", [](auto&, auto& snap) { snap.content_sha256.reset(); }, false},
      {"streams not canonical",
       [](auto& x, auto& snap) {
         // Both sides get the same list, so they do not differ from each other; the repeated name
         // "a" alone makes the inventory unusable for a match.
         x.streams = {{"a", 1, test::digest_of('1')}, {"a", 1, test::digest_of('1')}};
         snap.streams = x.streams;
       },
       false},
      {"snapshot without inventory", [](auto&, auto& snap) { snap.streams.reset(); }, false},
      {"a missing file only compares digest and identity",
       [](auto& x, auto& snap) {
         // For a target that did not exist there is no metadata to hold the object to, so the
         // write time of 1 has no effect while digest and identity still match.
         snap.existed = false, snap.basic_info.reset(), snap.dacl_sha256.reset(), x.basic_info.last_write_time = 1;
       },
       true},
  };
  for (const Case& c : cases) {
    WindowsPersistedObjectState x = pre;
    RollbackSnapshot snap = s;
    c.edit(x, snap);
    // The expected digest is read from the snapshot after the edit, so the row that resets it
    // passes no digest at all and must not match.
    EXPECT_EQ(object_state_matches_snapshot(x, snap, snap.content_sha256, true), c.matches) << c.name;
  }
}

// Separates the two ways a scope is refused: identifiers that are not usable even under a correct
// digest, and a digest that belongs to other contents.
TEST(RollbackScopeCheck, IdentifiersAndDigestMustHold) {
  const RollbackScopeEnvelope scope = test::test_scope();
  auto ok = check_rollback_scope_digest(scope, rollback_scope_digest(scope));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, scope);
  RollbackScopeEnvelope blank = scope;
  blank.turn_id = "   ";
  // The digest is computed from the blank scope itself and therefore fits; only the turn id made
  // of spaces can cause the refusal.
  EXPECT_EQ(check_rollback_scope_digest(blank, rollback_scope_digest(blank)).error(),
            (Error{"rollback_scope_tampered", "rollback scope envelope contains invalid identity metadata"}));
  RollbackScopeEnvelope edited = scope;
  edited.tenant_id = "tenant-2";
  // Here the identifiers are well formed, but the digest was taken before the tenant changed.
  EXPECT_EQ(check_rollback_scope_digest(edited, rollback_scope_digest(scope)).error(),
            (Error{"rollback_scope_tampered", "rollback scope envelope does not match its durable digest"}));
}

// A leaf must be one name inside its directory, never a path. The limit lies between 255 and 256
// bytes, and names outside ASCII are accepted.
TEST(RollbackLeafNames, OnlySingleShortNamesAreSafe) {
  for (const std::string& good : std::vector<std::string>{"a", ".report.txt.stage", std::string(255, 'x'), "名前"}) {
    EXPECT_TRUE(is_safe_leaf_name(good)) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", std::string(256, 'x'), "a:b", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_leaf_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorvik::files
