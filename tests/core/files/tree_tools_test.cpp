// files.mkdir, files.move and files.copy on real files: existing, nested and refused folders;
// the routine move's refusals, its created parents, and a destination that appears between the
// check and the rename; the overwrite form's preparation limits; the copy's 32 MiB bound, its
// asset id and its refusals; the stop; and the undo of an overwriting move and of a copy through
// the broker's typed entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/broker/toolcall_fixture.h"
#include "core/files/manifest_fixture.h"
#include "core/files/overwrite.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/write_tools.h"
#include "core/foundation/input_halt.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zorvik::test::read_text_file;
using zorvik::test::write_file;

using zorvik::test::outcome;

// The move and copy wrappers call the tools directly under the fixed test scope, while completed()
// sends a call through the broker under the ids of its tenant, device and turn. undo() derives its
// ids from that call context and not from scope, so hand it only answers that came from
// completed().
class TreeTools : public broker::ToolCallHome {
 protected:
  RollbackScopeEnvelope scope = test::test_scope();
  fs::path dir() const { return home.path(); }
  // The name is joined as it stands, without folding dots, so a spelling like "./sub/../a.txt"
  // reaches the tool unchanged.
  std::string at(std::string_view name) const { return (home.path() / name).string(); }

  // The stop and the seams are set through free functions and outlive the test object. They are
  // cleared here, where they are reached even after an ASSERT ended a test early; a hook left
  // behind would hold references to locals of a finished test.
  void TearDown() override {
    foundation::input_halt_release(nullptr);
    test_seams::set_before_move_rename(nullptr);
    test_seams::set_content_observer(nullptr);
    test_seams::set_publication_observer(nullptr);
    broker::ToolCallHome::TearDown();
  }
  Result<Json> move(std::string_view from, std::string_view to, bool overwrite = false) {
    return execute_files_move(scope, 1h, at(from), at(to), overwrite);
  }
  Result<Json> copy(std::string_view from, std::string_view to) {
    return execute_files_copy(scope, 1h, at(from), at(to));
  }
  // An ASSERT that fails in here returns from undo() alone, not from the test that called it, so
  // callers still check the files afterwards.
  void undo(const Json& out) {
    auto ids = rollback_scope_ids(context.session.tenant_id, context.session.device_id, call_context().turn_id);
    ASSERT_TRUE(ids) << ids.error().message;
    const auto opened = open_rollback_reference(out["rollbackReference"].get<std::string>(), *ids);
    ASSERT_TRUE(opened) << opened.error().message;
    const auto restored = restore_rollback_locked(*opened, *ids);
    ASSERT_TRUE(restored) << restored.error().message;
  }
};

TEST_F(TreeTools, MkdirCreatesMissingParentsAndRefusesFilesAndLinks) {
  fs::create_directory(dir() / "a");
  write_file(dir() / "file", "x");
  // The link leads to a real folder, so its refusal can only come from its being a link, not from
  // a missing target.
  fs::create_directory_symlink(dir() / "a", dir() / "link");
  struct Case {
    std::string path;
    std::string expected;
  };
  // The rows run in order on one tree: the first creates a/b/c, and the second needs it to be
  // there to answer created false. The "~/a" row shows that the answer carries the expanded path.
  const std::vector<Case> cases = {
      {at("a/b/c"), R"({"created":true,"path":")" + at("a/b/c") + R"("})"},
      {at("a/b/c"), R"({"created":false,"path":")" + at("a/b/c") + R"("})"},
      {"~/a", R"({"created":false,"path":")" + at("a") + R"("})"},
      {at("file"), "already_exists: " + at("file") + " exists and is a file"},
      {at("link"), "symlink_refused: refusing to use link or reparse point " + at("link") + " as a directory"},
      {at("link/inner"), "symlink_refused: "},
  };
  for (const auto& c : cases) {
    const auto made = execute_files_mkdir(c.path);
    // A success is compared by its JSON and a refusal by its code and message, so one expected
    // text serves both.
    const std::string got = made ? made->dump() : outcome(made);
    // The answer is cut to the length of the expected text, which lets a row give only the code,
    // as the one for link/inner does.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(dir() / "a" / "b" / "c"));
  // The link points at a, so a mkdir that followed it would have made a/inner.
  EXPECT_FALSE(fs::exists(dir() / "a" / "inner"));
}

TEST_F(TreeTools, RoutineMoveRenamesButNeverReplaces) {
  write_file(dir() / "a.txt", "A");
  write_file(dir() / "b.txt", "B");
  // At 2 MiB this is the size the overwrite form refuses with rollback_too_large in a later test;
  // the routine move has to take it.
  const std::string big(2 * 1048576, 'z');
  write_file(dir() / "big.bin", big);
  fs::create_directories(dir() / "folder" / "inside");

  EXPECT_EQ(outcome(move("missing.txt", "m.txt")).substr(0, 16), "path_not_found: ");
  EXPECT_EQ(outcome(move("a.txt", "b.txt")),
            "already_exists: " + at("b.txt") + " already exists; routine move never replaces it");
  // The destination exists here too, yet the answer is not already_exists: the same-path check
  // comes first.
  EXPECT_EQ(outcome(move("a.txt", "a.txt")), "invalid_args: from and to are the same path");
  // No folder named sub exists, so the system could not resolve this path to a.txt. The two are
  // found equal only if the dots are folded in the path text.
  EXPECT_EQ(outcome(move("a.txt", "./sub/../a.txt")), "invalid_args: from and to are the same path");
  // The alias leads to a regular file that could itself be moved, so only the link can be the
  // reason for the refusal.
  fs::create_symlink(dir() / "a.txt", dir() / "alias.txt");
  EXPECT_EQ(outcome(move("alias.txt", "c.txt")),
            "symlink_refused: refusing to move through link or reparse point " + at("alias.txt"));

  // Into a folder that does not exist yet; folders and large files move too.
  auto moved = move("a.txt", "new/deeper/a.txt");
  ASSERT_TRUE(moved) << outcome(moved);
  // Comparing the whole answer also shows that a routine move returns no rollbackReference, unlike
  // the overwriting one.
  EXPECT_EQ(moved->dump(),
            R"({"copied":false,"from":")" + at("a.txt") + R"(","to":")" + at("new/deeper/a.txt") + R"("})");
  EXPECT_EQ(read_text_file(dir() / "new" / "deeper" / "a.txt"), "A");
  EXPECT_EQ(outcome(move("folder", "moved-folder")), "ok");
  EXPECT_TRUE(fs::is_directory(dir() / "moved-folder" / "inside"));
  EXPECT_EQ(outcome(move("big.bin", "big2.bin")), "ok");
  EXPECT_EQ(read_text_file(dir() / "big2.bin"), big);
  // The refused move onto b.txt near the top of the test must have left its content alone.
  EXPECT_EQ(read_text_file(dir() / "b.txt"), "B");
}

TEST_F(TreeTools, ADestinationCreatedBetweenCheckAndRenameIsNeverReplaced) {
  write_file(dir() / "mine.txt", "mine");
  const fs::path theirs = dir() / "theirs.txt";
  // The hook writes the destination after the check has found the name free. A plain POSIX rename
  // would replace that file silently, so the refusal has to come from the rename step itself.
  test_seams::set_before_move_rename([&] { write_file(theirs, "theirs"); });
  // The late refusal carries the same text as the early one, so a caller handles a single case.
  EXPECT_EQ(outcome(move("mine.txt", "theirs.txt")),
            "already_exists: " + theirs.string() + " already exists; routine move never replaces it");
  EXPECT_EQ(read_text_file(dir() / "mine.txt"), "mine");
  EXPECT_EQ(read_text_file(theirs), "theirs");
}

TEST_F(TreeTools, OverwritingMovesOnlySmallFilesAndIsTakenBackThroughTheBroker) {
  write_file(dir() / "src.txt", "new");
  write_file(dir() / "dst.txt", "old");
  fs::create_directory(dir() / "folder");
  write_file(dir() / "big.bin", std::string(2 * 1048576, 'z'));
  // The prefix length, 23, is that of the code with its colon and space; the rest of the message
  // is left open.
  EXPECT_EQ(outcome(move("folder", "dst.txt", true)).substr(0, 23), "unsupported_file_type: ");
  // The same 2 MiB file would pass a routine move; the limit belongs to the overwrite form, whose
  // effect has to be undoable. Both refusals leave dst.txt as it was, which the next line checks.
  EXPECT_EQ(outcome(move("big.bin", "dst.txt", true)).substr(0, 20), "rollback_too_large: ");
  EXPECT_EQ(read_text_file(dir() / "dst.txt"), "old");

  const Json moved = completed("files.move", {{"from", "~/src.txt"}, {"to", "~/dst.txt"}, {"overwrite", true}});
  EXPECT_EQ(moved["copied"], false);
  EXPECT_TRUE(moved["rollbackReference"].get<std::string>().starts_with("rollback-v2-"));
  EXPECT_EQ(read_text_file(dir() / "dst.txt"), "new");
  EXPECT_FALSE(fs::exists(dir() / "src.txt"));
  // Two paths have to come back: dst.txt gets its old bytes, and src.txt, which the move took
  // away, exists again with its own.
  undo(moved);
  EXPECT_EQ(read_text_file(dir() / "dst.txt"), "old");
  EXPECT_EQ(read_text_file(dir() / "src.txt"), "new");
}

TEST_F(TreeTools, CopyHandlesOneFileUpTo32MiBUnderAnUndoRecord) {
  write_file(dir() / "abc.txt", "abc");
  auto copied = copy("abc.txt", "abc-copy.txt");
  ASSERT_TRUE(copied) << outcome(copied);
  EXPECT_EQ((*copied)["bytes"], 3);
  // The digest is written out, so the id is held against a fixed value and not against the
  // project's own hash function, which a later test uses.
  EXPECT_EQ((*copied)["assetId"], "local-file:sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*copied)["from"], at("abc.txt"));
  EXPECT_EQ((*copied)["to"], at("abc-copy.txt"));
  EXPECT_EQ(read_text_file(dir() / "abc-copy.txt"), "abc");

  fs::create_directory(dir() / "folder");
  EXPECT_EQ(outcome(copy("folder", "folder2")),
            "not_a_file: " + at("folder") +
                " is not a regular file; files.copy copies one file (copy a folder's files one by one)");
  EXPECT_EQ(
      outcome(copy("abc.txt", "abc-copy.txt")),
      "already_exists: " + at("abc-copy.txt") + " already exists; routine copy never replaces it (choose a new name)");
  // As with move, the same-path check answers before the one for an existing destination, although
  // abc.txt is there.
  EXPECT_EQ(outcome(copy("abc.txt", "abc.txt")), "invalid_args: from and to are the same path");
  EXPECT_EQ(outcome(copy("nothing.txt", "x.txt")).substr(0, 16), "path_not_found: ");

  // The file has to exist before it can be resized. Growing it this way gives 32 MiB of zero bytes
  // without writing them.
  write_file(dir() / "max.bin", "");
  fs::resize_file(dir() / "max.bin", kMaxCopyBytes);
  EXPECT_EQ(outcome(copy("max.bin", "max-copy.bin")), "ok");
  EXPECT_EQ(fs::file_size(dir() / "max-copy.bin"), kMaxCopyBytes);
  // The bound is inclusive: 33554432 bytes were copied just above, and one byte more is refused
  // before over.bin appears.
  fs::resize_file(dir() / "max.bin", kMaxCopyBytes + 1);
  EXPECT_EQ(outcome(copy("max.bin", "over.bin")),
            "invalid_args: " + at("max.bin") + " is 33554433 bytes; files.copy handles files up to 33554432 bytes");
  EXPECT_FALSE(fs::exists(dir() / "over.bin"));

  // Through the broker, and taken back: the copy is gone again.
  const Json out = completed("files.copy", {{"from", "~/abc.txt"}, {"to", "~/second.txt"}});
  EXPECT_EQ(read_text_file(dir() / "second.txt"), "abc");
  // Taking back a copy means removing the new file; the source has no part in it and is checked to
  // be unchanged.
  undo(out);
  EXPECT_FALSE(fs::exists(dir() / "second.txt"));
  EXPECT_EQ(read_text_file(dir() / "abc.txt"), "abc");
}

// The copy reads its source once, before its record is armed: what another program writes into
// the source afterwards (as the record is armed, the new file still to be named) is never read,
// so the new file, the record's expected digest and the answer all describe the bytes the copy
// read, and nothing is left behind beside it. A second read of the source would install, or
// refuse, the program's bytes.
TEST_F(TreeTools, ASourceChangedAfterTheCopyReadItLeavesTheCopyAsRead) {
  // The source holds six bytes. A replacement of six shows a second read only by its content, one
  // of two would cut it short, and one of nine would make it longer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"same-length", "XYZXYZ"}, {"shrunk", "ab"}, {"appended", "abcdefghi"}};
  for (const auto& [name, replacement] : cases) {
    const std::string source = "src-" + name + ".txt";
    const std::string target = "dst-" + name + ".txt";
    write_file(dir() / source, "abcdef");
    std::optional<std::string> armed_digest;
    // The observer is told of more than one publication, so it waits for the first one after which
    // the record is in phase prepared. Once armed_digest is filled it returns early, and the
    // source is rewritten once per case.
    test_seams::set_publication_observer([&](test_seams::Publication point, const RollbackManifest& m) {
      if (point != test_seams::Publication::after || m.phase != RollbackPhase::prepared || armed_digest) return;
      armed_digest = m.targets[0].post_effect_sha256.value_or("");
      // Truncating writes into the same file instead of putting a new one in its place, so even a
      // descriptor the copy still had open would see the new bytes. The temporary stream closes at
      // the end of the statement, before the copy goes on.
      std::ofstream(dir() / source, std::ios::binary | std::ios::trunc) << replacement;
    });
    const auto copied = copy(source, target);
    // Cleared before the first check, because the lambda refers to locals of this round of the
    // loop.
    test_seams::set_publication_observer(nullptr);
    ASSERT_TRUE(copied) << name << ": " << outcome(copied);
    // This proves the hook ran; without it the checks below would pass on a source that never
    // changed.
    EXPECT_EQ(read_text_file(dir() / source), replacement) << name;
    EXPECT_EQ(read_text_file(dir() / target), "abcdef") << name;
    EXPECT_EQ((*copied)["bytes"], 6) << name;
    // If no record was ever seen armed, the optional is empty and unequal to the digest, so the
    // check fails instead of being skipped.
    EXPECT_EQ(armed_digest, sha256_hex_text("abcdef")) << name;
    EXPECT_EQ((*copied)["assetId"], "local-file:sha256:" + sha256_hex_text("abcdef")) << name;
  }
  // Only the top folder is listed, which is enough because the targets are in it and the leftovers
  // looked for would be beside them.
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string leaf = entry.path().filename().string();
    EXPECT_FALSE(leaf.starts_with(kStagingLeafPrefix) || leaf.starts_with(kBackupLeafPrefix)) << leaf;
  }
}

// One pass over the copied bytes in all: the fill hashes what it writes, and in a folder only the
// owner may write nothing reads the installed copy back. The rest hashed is the record's small
// things (manifests, access lists, the scope), far below a second pass.
TEST_F(TreeTools, ACopyHashesItsBytesOnce) {
  const std::string content(1'000'000, 'c');
  write_file(dir() / "big.bin", content);
  // The counter only gives a running total, so the copy's share is the difference between two
  // readings. The second is taken before the checks below can do work of their own.
  const std::uint64_t before = zorvik::sha256_bytes_hashed();
  const auto copied = copy("big.bin", "big-copy.bin");
  const std::uint64_t hashed = zorvik::sha256_bytes_hashed() - before;
  ASSERT_TRUE(copied) << outcome(copied);
  EXPECT_EQ(read_text_file(dir() / "big-copy.bin"), content);
  EXPECT_GE(hashed, content.size());
  // One pass over the content is 1,000,000 bytes, and the bound leaves 32,768 for the record. A
  // second pass would bring the total to at least 2,000,000.
  EXPECT_LT(hashed, content.size() + 32'768);
}

TEST_F(TreeTools, NothingIsTouchedWhileTheStopIsEngaged) {
  write_file(dir() / "a.txt", "A");
  write_file(dir() / "b.txt", "B");
  foundation::engage_input_halt("test", false);
  // The tools are called directly here, so it is they that look at the stop, not just the broker
  // in front of them.
  EXPECT_EQ(execute_files_mkdir(at("made")).error().code, "input_halted");
  EXPECT_EQ(move("a.txt", "c.txt").error().code, "input_halted");
  // b.txt exists, so an overwriting move that missed the stop would destroy its content; it is
  // read again at the end.
  EXPECT_EQ(move("a.txt", "b.txt", true).error().code, "input_halted");
  EXPECT_EQ(copy("a.txt", "d.txt").error().code, "input_halted");
  EXPECT_FALSE(fs::exists(dir() / "made"));
  EXPECT_FALSE(fs::exists(dir() / "c.txt"));
  EXPECT_FALSE(fs::exists(dir() / "d.txt"));
  EXPECT_EQ(read_text_file(dir() / "a.txt"), "A");
  EXPECT_EQ(read_text_file(dir() / "b.txt"), "B");
}

}  // namespace
}  // namespace zorvik::files
