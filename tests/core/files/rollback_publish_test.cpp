// The store on disk: its creation and refusals, the bounded manifest read, durable publication
// by rename inside the record folder, opening a reference bound to its scope, and the lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files/manifest_fixture.h"
#include "core/files/rollback_home_fixture.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;

// Exercises the undo-record store on a real file system under a temporary home: opening the store,
// reading and publishing manifests, renaming through a folder handle, opening references and
// taking the mutation lock. Tests that need a finished record call record(), which opens the
// store, makes the folder named by the manifest's reference and publishes the manifest into it.
// They then alter the disk or the request, usually in one respect, so that the refusal's code or
// message can be tied to that one change. The lock test stands apart, since the lock belongs to
// the process and not to a folder.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// mode changes. The permissions call replaces the whole mode, giving exactly 0600 whatever the
// umask; a looser mode would make the reader refuse the file for its owner rules and hide the case
// under test.
void write_private(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

using zorvik::test::names_in;

// Reads the entry itself, so a link would show its own mode and not its target's. The mask drops
// the file type and keeps the permission, set-id and sticky bits: a folder's 040700 becomes 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Compared before and after a publication, this tells a file put in place by rename from one
// rewritten where it stood, which names and contents cannot show.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

class RollbackStoreDisk : public test::RollbackHomeTest {
 protected:
  // A record folder in the store holding `manifest`, published the normal way.
  fs::path record(const RollbackManifest& manifest) {
    // This has to come first: create_directory makes just the last level of a path, so the store
    // must already exist when the record folder is made.
    auto store = open_rollback_store();
    EXPECT_TRUE(store) << store.error().message;
    const fs::path folder = store_path / manifest.reference;
    fs::create_directory(folder);
    // A new folder usually comes out open to group and others under the umask.
    // open_rollback_reference refuses a record folder with such a mode, so it is closed before
    // anything is published.
    fs::permissions(folder, fs::perms::owner_all);
    auto written = write_rollback_manifest(folder, manifest);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path.
    EXPECT_TRUE(written) << written.error().message;
    return folder;
  }
};

TEST_F(RollbackStoreDisk, StoreIsCreatedOwnerOnlyAndRefusedWhenLinkedOrOpenedUp) {
  auto store = open_rollback_store();
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*store, store_path);
  EXPECT_EQ(mode_of(store_path), 0700u);
  // The second call finds the store already there and must accept it, so opening can be repeated.
  ASSERT_TRUE(open_rollback_store());

  // An existing store is not repaired: one opened to the group is refused.
  fs::permissions(store_path, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  auto opened_up = open_rollback_store();
  ASSERT_FALSE(opened_up);
  EXPECT_EQ(opened_up.error().code, "rollback_recovery_unsafe_entry");
  EXPECT_TRUE(opened_up.error().message.starts_with("rollback store has an unexpected owner or DACL: "))
      << opened_up.error().message;
  // 0700 with group read (040) and group execute (010) added is 0750. Finding it unchanged after
  // the refusal shows that opening did not quietly tighten the mode.
  EXPECT_EQ(mode_of(store_path), 0750u);

  // The store itself a link, and the store under a linked folder.
  fs::remove_all(home / ".zorvik-studio");
  // The link's target is a real folder with an owner-only mode, so the link is the one thing left
  // to refuse.
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere / "private-rollback-v2");
  fs::permissions(elsewhere / "private-rollback-v2", fs::perms::owner_all);
  fs::create_directories(home / ".zorvik-studio");
  fs::create_directory_symlink(elsewhere / "private-rollback-v2", store_path);
  EXPECT_EQ(open_rollback_store().error().code, "symlink_refused");
  // remove_all deletes the link and does not follow it, so the private folder in elsewhere
  // survives. The next case needs it: the store path then reaches a real folder, but through a
  // linked parent.
  fs::remove_all(home / ".zorvik-studio");
  fs::create_directory_symlink(elsewhere, home / ".zorvik-studio");
  EXPECT_EQ(open_rollback_store().error().code, "symlink_refused");

  // The fixture has already unset the other two home variables, so with HOME gone too none of the
  // three names a home.
  zorvik::test::ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_EQ(open_rollback_store().error(), (Error{"rollback_unavailable", "host state directory unavailable"}));
}

TEST_F(RollbackStoreDisk, ManifestReadIsBoundedAndOwnerOnly) {
  const fs::path folder = temp.path() / "record";
  fs::create_directory(folder);
  const fs::path path = folder / "manifest.json";
  // Exactly 256 * 1024 bytes, the largest size accepted. The spaces are no JSON document, yet the
  // read succeeds: this step judges size, kind and owner, and leaves parsing to
  // read_rollback_manifest.
  write_private(path, std::string(262144, ' '));
  auto read = read_rollback_manifest_bounded(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 262144u);

  // One byte past the bound is refused outright, not cut down to 262144.
  write_private(path, std::string(262145, ' '));
  EXPECT_EQ(read_rollback_manifest_bounded(path).error(),
            (Error{"rollback_recovery_unsafe_entry", "rollback manifest is not a bounded real regular file"}));

  write_private(path, "{}");
  fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
  auto opened_up = read_rollback_manifest_bounded(path);
  ASSERT_FALSE(opened_up);
  EXPECT_TRUE(opened_up.error().message.starts_with("rollback manifest owner or DACL is invalid: "))
      << opened_up.error().message;

  // The old file must go before a link can take its name. The link leads to a small owner-only
  // regular file, which would be accepted under its own name, so the refusal is for the link.
  fs::remove(path);
  fs::create_symlink(folder / "other.json", path);
  write_private(folder / "other.json", "{}");
  EXPECT_EQ(read_rollback_manifest_bounded(path).error().message,
            "rollback manifest is not a bounded real regular file");
  // A missing manifest has a code of its own, so a caller can tell absence from an unsafe entry.
  EXPECT_EQ(read_rollback_manifest_bounded(folder / "absent.json").error().code, "path_not_found");

  // What is not a regular file is refused from the descriptor's own facts, a FIFO without
  // waiting for a writer.
  fs::remove(path);
  // Mode 0600 rules out a refusal over the owner rules. A plain blocking open of a FIFO for
  // reading waits for a writer, and none ever comes here, so a reader that opened it that way
  // would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read_rollback_manifest_bounded(path).error().message,
            "rollback manifest is not a bounded real regular file");
  fs::remove(path);
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
  EXPECT_EQ(read_rollback_manifest_bounded(path).error().message,
            "rollback manifest is not a bounded real regular file");
}

TEST_F(RollbackStoreDisk, PublicationCreatesThenReplacesAndLeavesNoTemporaryFile) {
  RollbackManifest manifest = test::new_file_manifest((work / "a.txt").string());
  const fs::path folder = record(manifest);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);
  EXPECT_EQ(slurp(folder / "manifest.json"), *render_rollback_manifest(manifest));
  // Taken before the second publication, which puts another file under the same name.
  const ino_t first = inode_of(folder / "manifest.json");

  WindowsTransactionState transaction;
  transaction.direction = WindowsTransactionDirection::forward;
  transaction.subphase = WindowsTransactionSubphase::staging_intent;
  transaction.staging_leaf = ".a.txt.stage";
  // The call changes both copies: the transaction is set on target 0 of the manifest passed in,
  // and that manifest is published. The reread below therefore has to equal the one in memory.
  ASSERT_TRUE(publish_target_transaction(folder, manifest, 0, transaction));
  EXPECT_EQ(manifest.targets[0].windows_transaction, transaction);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"manifest.json"});
  auto reread = read_rollback_manifest(slurp(folder / "manifest.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, manifest);
  EXPECT_NE(inode_of(folder / "manifest.json"), first) << "a new file takes the name in one step";

  // Only the index differs from the accepted call above, so the refusal is about target 1.
  EXPECT_EQ(publish_target_transaction(folder, manifest, 1, transaction).error().code, "invalid_args");
}

TEST_F(RollbackStoreDisk, FailedPublicationRemovesItsTemporaryFile) {
  const RollbackManifest manifest = test::new_file_manifest((work / "a.txt").string());
  const fs::path folder = temp.path() / "record";
  fs::create_directory(folder);
  // A folder where the manifest belongs cannot be replaced by a file.
  fs::create_directories(folder / "manifest.json" / "inside");
  auto written = write_rollback_manifest(folder, manifest);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "io_error");
  // The prefix places the failure at the step that gives the file its final name. By then a
  // temporary file may exist, which is why the folder is listed next.
  EXPECT_TRUE(written.error().message.starts_with("publish " + (folder / "manifest.json").string() + ": "))
      << written.error().message;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"manifest.json"});

  // Too large to be read back: refused before anything is written.
  fs::remove_all(folder / "manifest.json");
  RollbackManifest large = manifest;
  // The descriptor is 65536 bytes, a quarter of the bound, and still the manifest is refused: the
  // limit applies to the serialized text, not to the raw data.
  large.targets[0].dacl_descriptor = std::vector<std::uint8_t>(65536, 200);
  EXPECT_EQ(write_rollback_manifest(folder, large).error(),
            (Error{"io_error", "serialize rollback manifest: manifest exceeds 262144 bytes"}));
  EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(RollbackStoreDisk, RenameByParentHandleNeverReplacesAndChecksTheName) {
  const fs::path folder = temp.path() / "record";
  fs::create_directory(folder);
  write_private(folder / "old", "old");
  write_private(folder / "taken", "taken");
  auto parent = platform::open_directory(folder);
  ASSERT_TRUE(parent);
  auto file = platform::open_existing_nofollow(folder / "old", false);
  ASSERT_TRUE(file);

  // An ordinary POSIX rename would silently replace "taken". Here the existing name must win,
  // reported as error 17, EEXIST.
  auto refused = rename_by_parent_handle(*file, *parent, "old", "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "handle-relative rename failed: File exists (os error 17)");
  EXPECT_EQ(slurp(folder / "taken"), "taken");

  // The refused attempt left the open file and its name as they were, so the same handle serves
  // again.
  ASSERT_TRUE(rename_by_parent_handle(*file, *parent, "old", "new"));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"new", "taken"}));
  EXPECT_EQ(slurp(folder / "new"), "old");

  // Linux renames names: a name that no longer holds the open file is refused, and nothing moves.
  fs::rename(folder / "new", folder / "moved");
  write_private(folder / "new", "impostor");
  // The handle still refers to the file now called "moved", while "new" holds another one.
  // Renaming by name alone would have published the impostor as "final".
  auto swapped = rename_by_parent_handle(*file, *parent, "new", "final");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "handle-relative rename failed: the name in the folder is not the open file");
  EXPECT_FALSE(fs::exists(folder / "final"));
  EXPECT_EQ(slurp(folder / "new"), "impostor");
  // "moved" is the open file's true name at this point, so the slash in the new name is what gets
  // refused.
  EXPECT_EQ(rename_by_parent_handle(*file, *parent, "moved", "a/b").error().message,
            "handle-relative rename failed: the names are not single safe leaf names");
}

TEST_F(RollbackStoreDisk, ReferencesOpenOnlyInTheirExactFormAndScope) {
  const RollbackManifest manifest = test::new_file_manifest((work / "a.txt").string());
  record(manifest);
  const RollbackScopeEnvelope scope = test::test_scope();
  auto opened = open_rollback_reference(test::kReference, scope);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->directory, store_path / test::kReference);
  EXPECT_EQ(opened->scope_sha256, manifest.scope_sha256);
  EXPECT_EQ(opened->expires_at_ms, manifest.expires_at_ms);
  auto reloaded = reload_rollback_manifest(*opened);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, manifest);

  const Error format{"rollback_contract_mismatch", "rollback reference has an unsupported format"};
  const Error token{"rollback_contract_mismatch", "rollback reference does not contain a valid opaque token"};
  // The prefix is judged first, then the token. The first two fail on the prefix: one lacks the
  // hyphen after v2, the other has a capital R. The last two have the right prefix but a bad
  // token: 31 characters, one short of the 32-digit form, and a relative path that must not be
  // used as a folder name.
  const std::vector<std::pair<std::string, Error>> refused = {
      {"rollback-v2", format},
      {"Rollback-v2-0f8fad5b-d9cb-469f-a165-70867728950e", format},
      {"rollback-v2-" + std::string(31, 'a'), token},
      {"rollback-v2-../../x", token},
  };
  for (const auto& [reference, error] : refused)
    EXPECT_EQ(open_rollback_reference(reference, scope).error(), error) << reference;
  // A valid form that is not the one the record was made with names no folder.
  EXPECT_EQ(open_rollback_reference("rollback-v2-0f8fad5bd9cb469fa16570867728950e", scope).error().code, "io_error");

  // Tenant and device stay the same; a different turn alone is enough to break the binding.
  RollbackScopeEnvelope other_turn = scope;
  other_turn.turn_id = "turn-2";
  EXPECT_EQ(open_rollback_reference(test::kReference, other_turn).error(),
            (Error{"rollback_contract_mismatch", "rollback reference is not bound to this tenant, device, and turn"}));
}

TEST_F(RollbackStoreDisk, BracedReferenceOpensWhenFolderAndManifestCarryTheBraces) {
  RollbackManifest manifest = test::new_file_manifest((work / "a.txt").string());
  manifest.reference = "rollback-v2-{0f8fad5b-d9cb-469f-a165-70867728950e}";
  record(manifest);
  // The reference is used in the spelling it was recorded with, braces included. The record cannot
  // be reached through kReference, because no folder in this store has that name.
  EXPECT_TRUE(open_rollback_reference(manifest.reference, test::test_scope()));
  EXPECT_FALSE(open_rollback_reference(test::kReference, test::test_scope()));
}

TEST_F(RollbackStoreDisk, TamperedOrChangedRecordsAreRefused) {
  RollbackManifest manifest = test::new_file_manifest((work / "a.txt").string());
  const fs::path folder = record(manifest);
  // Opened before the record is rewritten, so that the handle carries the original contract for
  // reload to compare against.
  auto opened = open_rollback_reference(test::kReference, test::test_scope());
  ASSERT_TRUE(opened);

  RollbackManifest changed = manifest;
  changed.operation = RollbackOperation::edit;
  ASSERT_TRUE(write_rollback_manifest(folder, changed));
  EXPECT_EQ(reload_rollback_manifest(*opened).error(),
            (Error{"rollback_contract_mismatch", "rollback manifest no longer matches its host-issued contract"}));

  // Each variant starts again from the original manifest and so differs in one field. Here the
  // stored digest still belongs to the caller's scope, but the envelope beside it now names
  // another tenant and no longer matches that digest.
  RollbackManifest tampered = manifest;
  tampered.scope.tenant_id = "tenant-2";
  ASSERT_TRUE(write_rollback_manifest(folder, tampered));
  EXPECT_EQ(open_rollback_reference(test::kReference, test::test_scope()).error(),
            (Error{"rollback_scope_tampered", "rollback scope envelope does not match its durable digest"}));

  RollbackManifest corrupt = manifest;
  // Publishing accepts this list and opening refuses it, so the applied targets are checked when a
  // record is read.
  corrupt.applied_targets = {3};
  ASSERT_TRUE(write_rollback_manifest(folder, corrupt));
  EXPECT_EQ(open_rollback_reference(test::kReference, test::test_scope()).error().code, "rollback_corrupt");

  write_private(folder / "manifest.json", "{\"version\": 2");
  EXPECT_EQ(open_rollback_reference(test::kReference, test::test_scope()).error().code, "rollback_corrupt");

  // The manifest on disk is still the cut-off one from the step above, yet the error is about the
  // folder: its owner and mode are checked before the manifest is parsed.
  fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  auto opened_up = open_rollback_reference(test::kReference, test::test_scope());
  ASSERT_FALSE(opened_up);
  EXPECT_TRUE(opened_up.error().message.starts_with("rollback reference directory has an unexpected owner or DACL: "))
      << opened_up.error().message;
}

// 0 when the lock refuses every taker after a holder left through an exception.
int lock_after_a_throwing_holder() {
  try {
    auto guard = lock_rollback_mutation();
    // The exit codes differ so that a failed child tells its cause: 3 when the first lock could
    // not be taken, 1 when the lock was not poisoned afterwards.
    if (!guard) return 3;
    // Unwinding destroys the guard while the exception is in flight, and that is what poisons the
    // lock; an ordinary return does not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_rollback_mutation();
  const bool poisoned = !again && again.error() == Error{"rollback_lock_poisoned", "rollback mutation lock poisoned"};
  return poisoned ? 0 : 1;
}

TEST(RollbackMutationLock, IsExclusiveAndPoisonedByAHolderThatThrows) {
  {
    auto guard = lock_rollback_mutation();
    ASSERT_TRUE(guard);
  }
  // The first guard ended with its block, so this shows that a normal release leaves the lock
  // usable.
  ASSERT_TRUE(lock_rollback_mutation());
  // Poisoning lasts for the process: it is shown in a child. The child starts afresh, running this
  // test alone: forked from the whole program, whose earlier tests leave threads running (nineteen
  // by GoogleTest's count), it took over whatever they held half done at the fork, and under load
  // it crashed with SIGSEGV.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test again in the child up to this statement, so the locks above
  // are taken and released there too before the helper starts. The poisoned lock ends with the
  // child, and the parent's stays usable.
  EXPECT_EXIT(std::exit(lock_after_a_throwing_holder()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvik::files
