// files.write and files.edit on real files: the 1 MiB caps, created and replacedBytes, the edit
// list's chaining, counting and refusals (before the file is read where they can be, and before
// an edit's text is built where it would pass the cap), firstLine, and the whole road through
// the broker's typed entry, where the write's reference takes the change back with its old
// bytes, mode and modification time, also when the stop is engaged while the write runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/broker/toolcall_fixture.h"
#include "core/files/manifest_fixture.h"
#include "core/files/overwrite.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/files/rollback_store.h"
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

// Direct calls through write() and edit() use the fixed scope, while broker calls run under the
// ids that call_scope() derives, and undo() opens references only under the latter.
// record_phases() looks at the store on disk and sees the records of both.
class WriteTools : public broker::ToolCallHome {
 protected:
  RollbackScopeEnvelope scope = test::test_scope();
  fs::path dir() const { return home.path(); }

  // The stop and the observer belong to the process, not to this object; left set, they would
  // reach into the next test.
  void TearDown() override {
    foundation::input_halt_release(nullptr);
    test_seams::set_content_observer(nullptr);
    broker::ToolCallHome::TearDown();
  }
  Result<Json> write(const fs::path& path, std::string_view content) {
    return execute_files_write(scope, 1h, path.string(), content);
  }
  Result<Json> edit(const fs::path& path, const std::vector<FileEdit>& edits) {
    return execute_files_edit(scope, 1h, path.string(), edits);
  }
  // The phases of the records in the store, in no order.
  std::multiset<std::string> record_phases() {
    // A multiset keeps equal phases apart, so three committed records count as three.
    std::multiset<std::string> phases;
    const fs::path store = dir() / ".zorvik-studio" / "private-rollback-v2";
    // There is no store folder until a record has been prepared, and iterating over a missing
    // folder would throw.
    if (!fs::exists(store)) return phases;
    for (const auto& record : fs::directory_iterator(store)) {
      // Each entry of the store is taken to be a record folder holding a manifest.json; a missing
      // or broken one makes the parse throw, which fails the test.
      phases.insert(Json::parse(read_text_file(record.path() / "manifest.json"))["phase"].get<std::string>());
    }
    return phases;
  }
  RollbackScopeEnvelope call_scope() const {
    auto ids = rollback_scope_ids(context.session.tenant_id, context.session.device_id, call_context().turn_id);
    // An ASSERT cannot be used in a function that returns a value. After a failure the test goes
    // on with an empty scope, already marked as failed.
    EXPECT_TRUE(ids) << ids.error().message;
    return ids.value_or(RollbackScopeEnvelope{});
  }
  // Restores the reference the way an owner's undo does, under the call's scope.
  void undo(const Json& out) {
    const auto opened = open_rollback_reference(out["rollbackReference"].get<std::string>(), call_scope());
    ASSERT_TRUE(opened) << opened.error().message;
    const auto restored = restore_rollback_locked(*opened, call_scope());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_TRUE(restored->restored);
  }
};

TEST_F(WriteTools, WriteCreatesOrReplacesUpToTheCapAndRefusesBeyondItAfterPreparingTheRecord) {
  const fs::path fresh = dir() / "fresh.txt";
  auto created = write(fresh, "hello");
  ASSERT_TRUE(created) << outcome(created);
  // The reference cannot be known beforehand, so it is taken from the answer and put into the
  // expected text.
  const std::string reference = (*created)["rollbackReference"];
  EXPECT_TRUE(reference.starts_with("rollback-v2-"));
  // Members in the order of their names' bytes; no replacedBytes for a new file.
  EXPECT_EQ(created->dump(), R"({"bytes":5,"created":true,"path":")" + fresh.string() + R"(","rollbackReference":")" +
                                 reference + R"("})");

  write_file(dir() / "ten.txt", "0123456789");
  auto replaced = write(dir() / "ten.txt", "x");
  ASSERT_TRUE(replaced) << outcome(replaced);
  EXPECT_EQ((*replaced)["created"], false);
  // replacedBytes is the size of the old content and bytes that of the new: 10 and 1 here.
  EXPECT_EQ((*replaced)["replacedBytes"], 10);
  EXPECT_EQ((*replaced)["bytes"], 1);
  EXPECT_EQ(read_text_file(dir() / "ten.txt"), "x");

  // The cap is inclusive: exactly 1048576 bytes are written, and the same text with one more byte
  // is refused below.
  const std::string full(kMaxTextWriteBytes, 'a');
  ASSERT_EQ(outcome(write(dir() / "full.txt", full)), "ok");
  EXPECT_EQ(read_text_file(dir() / "full.txt"), full);
  // One record for each accepted write so far: fresh.txt, ten.txt and full.txt.
  EXPECT_EQ(record_phases(), (std::multiset<std::string>{"committed", "committed", "committed"}));

  EXPECT_EQ(outcome(write(dir() / "over.txt", full + "a")),
            "invalid_args: 1048577 bytes exceeds the 1048576-byte cap for a single write");
  EXPECT_FALSE(fs::exists(dir() / "over.txt"));
  // The refusal came after the record was prepared: it stays, never applied.
  EXPECT_EQ(record_phases().count("snapshotted"), 1u);

  // The stop is engaged last because everything above needs working writes. ten.txt still holds
  // "x", so the edit below would otherwise match and succeed.
  foundation::engage_input_halt("test", false);
  EXPECT_EQ(write(dir() / "ten.txt", "y").error().code, "input_halted");
  EXPECT_EQ(edit(dir() / "ten.txt", {{"x", "y", false}}).error().code, "input_halted");
  EXPECT_EQ(read_text_file(dir() / "ten.txt"), "x");
}

// Edits run in list order, each on the text the one before it left. replacements is the sum over
// all edits, and firstLine is the smallest line, counted from 1, at which any of them matched.
TEST_F(WriteTools, EditsChainCountAndReportTheirFirstLine) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<FileEdit> edits;
    std::string after;
    std::uint64_t replacements;
    std::uint64_t first_line;
  };
  const std::vector<Case> cases = {
      {"each edit sees the one before", "a", {{"a", "b", false}, {"b", "c", false}}, "c", 2, 1},
      {"replaceAll counts every occurrence", "x x x", {{"x", "y", true}}, "y y y", 3, 1},
      {"found only inside an earlier replacement",
       "one",
       {{"one", "two three", false}, {"three", "3", false}},
       "two 3",
       2,
       1},
      {"occurrences do not overlap", "aaaa", {{"aa", "b", true}}, "bb", 2, 1},
      {"start of line 3", "1\n2\nthree\n", {{"three", "3", false}}, "1\n2\n3\n", 1, 3},
      {"middle of line 3", "1\n2\nthe end\n", {{"end", "start", false}}, "1\n2\nthe start\n", 1, 3},
      {"a CRLF counts once", "1\r\n2\r\nz", {{"z", "q", false}}, "1\r\n2\r\nq", 1, 3},
      {"the smallest line wins",
       "1\n2\n3\n4\nfive",
       {{"five", "5", false}, {"2", "two", false}},
       "1\ntwo\n3\n4\n5",
       2,
       2},
      {"lines counted in the text before that edit", "a\nb\nc", {{"a\nb\n", "", false}, {"c", "C", false}}, "C", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir() / "edit.txt";
    // Every row starts from its own text in the same file, so nothing carries over from the row
    // before.
    write_file(path, c.before);
    auto out = edit(path, c.edits);
    ASSERT_TRUE(out) << outcome(out);
    EXPECT_EQ(read_text_file(path), c.after);
    EXPECT_EQ((*out)["replacements"], c.replacements);
    EXPECT_EQ((*out)["firstLine"], c.first_line);
    // The size reported is that of the finished text, after the last edit.
    EXPECT_EQ((*out)["bytes"], c.after.size());
    EXPECT_EQ((*out)["path"], path.string());
    EXPECT_TRUE((*out)["rollbackReference"].get<std::string>().starts_with("rollback-v2-"));
  }
}

// A refusal concerns the whole list: an edit that would have matched is not applied when a later
// one fails. Edits are numbered from 1 in the messages.
TEST_F(WriteTools, RefusedEditsLeaveTheFileAsItWas) {
  const fs::path path = dir() / "notes.txt";
  const fs::path missing = dir() / "missing.txt";
  const std::string p = path.string();
  struct Case {
    fs::path target;
    std::vector<FileEdit> edits;
    std::string expected;
  };
  // The file holds "x x xa", six bytes with three x and one a. The last row swaps that a for
  // 1048576 bytes, which gives 6 - 1 + 1048576 = 1048581. In the row before it edit 1 would
  // succeed, yet the file has to stay as it was.
  const std::vector<Case> cases = {
      {path, {}, "invalid_args: edits is empty; nothing to change"},
      // Refused before the file is looked at: a missing file does not answer first.
      {missing, {{"a", "b", false}, {"", "x", false}}, "invalid_args: edit 2 has an empty oldText"},
      {missing, {{"same", "same", false}}, "invalid_args: edit 1 has identical oldText and newText"},
      {missing, {{"a", "b", false}}, "path_not_found: "},
      {path,
       {{"x", "y", false}},
       "ambiguous_match: edit 1 oldText appears 3 times in " + p + "; no edits were applied"},
      {path,
       {{"x", "y", true}, {"nowhere", "z", false}},
       "no_match: edit 2 oldText does not appear in " + p + "; no edits were applied"},
      {path,
       {{"a", std::string(kMaxTextWriteBytes, 'a'), false}},
       "invalid_args: the edit would make the file 1048581 bytes, over the 1048576-byte cap"},
  };
  for (const auto& c : cases) {
    write_file(path, "x x xa");
    const std::string got = outcome(edit(c.target, c.edits));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(read_text_file(path), "x x xa");
    // Even a refusal for a missing file must not create it.
    EXPECT_FALSE(fs::exists(missing));
  }
  // The bytes FF and FE occur nowhere in valid UTF-8. The word "binary" does appear in the file,
  // so only the encoding check can refuse this edit.
  write_file(path, "\xff\xfe binary");
  EXPECT_EQ(outcome(edit(path, {{"binary", "text", false}})), "binary_file: " + p + " is not valid UTF-8");
  EXPECT_EQ(read_text_file(path), "\xff\xfe binary");
  // The link leads to the file just refused as binary, yet the answer is symlink_refused: the link
  // is turned away before the content is judged.
  fs::create_symlink(path, dir() / "link.txt");
  EXPECT_EQ(edit(dir() / "link.txt", {{"binary", "text", false}}).error().code, "symlink_refused");
}

TEST_F(WriteTools, AnEditPastTheCapIsRefusedBeforeItsTextIsBuilt) {
  // A million one-byte occurrences, each to become 8,000 bytes: 8 GB if the text were built.
  const fs::path path = dir() / "many.txt";
  const std::string million(1'000'000, 'a');
  write_file(path, million);
  const auto started = std::chrono::steady_clock::now();
  // 1,000,000 occurrences times 8,000 bytes is 8,000,000,000, more than 32 bits can hold, so the
  // size has to be computed in a wider type to appear correctly in the message.
  EXPECT_EQ(outcome(edit(path, {{"a", std::string(8000, 'b'), true}})),
            "invalid_args: the edit would make the file 8000000000 bytes, over the 1048576-byte cap");
  // The limit is wide enough for a slow machine, yet building the text would be likely to pass it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(read_text_file(path), million);

  // Each edit is measured on the text the ones before it left.
  write_file(path, "a b");
  // The first edit turns "a b" into 1048573 + 2 = 1048575 bytes, which still fits, and the second
  // adds two more for 1048577. Measured against the original text, the second edit would have made
  // only five bytes.
  EXPECT_EQ(outcome(edit(path, {{"a", std::string(kMaxTextWriteBytes - 3, 'x'), false}, {"b", "bcd", false}})),
            "invalid_args: the edit would make the file 1048577 bytes, over the 1048576-byte cap");
  EXPECT_EQ(read_text_file(path), "a b");
  // The same list with one byte less lands exactly on the cap, 1048576, and is accepted.
  ASSERT_EQ(outcome(edit(path, {{"a", std::string(kMaxTextWriteBytes - 3, 'x'), false}, {"b", "bc", false}})), "ok");
  EXPECT_EQ(fs::file_size(path), kMaxTextWriteBytes);
}

TEST_F(WriteTools, AWriteOrEditThroughTheBrokerIsTakenBackWithItsBytesModeAndTime) {
  const fs::path path = dir() / "plan.txt";
  write_file(path, "old plan\n");
  ::chmod(path.c_str(), 0640);
  // utimes takes the access time first and then the modification time. A date far in the past
  // cannot be mistaken for the time of the write or of the undo.
  const struct timeval past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimes(path.c_str(), past);

  const Json written = completed("files.write", {{"path", "~/plan.txt"}, {"content", "new plan\n"}});
  EXPECT_EQ(read_text_file(path), "new plan\n");
  // "old plan" and its line feed are nine bytes.
  EXPECT_EQ(written["replacedBytes"], 9);
  undo(written);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(read_text_file(path), "old plan\n");
  // The mask drops the file type bits and keeps the permissions, which the undo has to put back
  // along with the bytes.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

  // The broker's form takes one edit as plain oldText and newText, not as a list. It works on the
  // text the undo above restored, in which "old" appears once.
  const Json edited = completed("files.edit", {{"path", "~/plan.txt"}, {"oldText", "old"}, {"newText", "next"}});
  EXPECT_EQ(read_text_file(path), "next plan\n");
  EXPECT_EQ(edited["replacements"], 1);
  undo(edited);
  EXPECT_EQ(read_text_file(path), "old plan\n");
}

TEST_F(WriteTools, AStopEngagedWhileTheWriteRunsTakesItBack) {
  const fs::path path = dir() / "draft.txt";
  write_file(path, "before");
  // The observer runs while the new content is being handled, so the call had already started when
  // the stop came. Returning nullopt reports no error of its own, which leaves the stop as the
  // only disturbance.
  test_seams::set_content_observer([](test_seams::ContentStep, std::size_t) -> std::optional<std::error_code> {
    foundation::engage_input_halt("owner pressed stop", false);
    return std::nullopt;
  });
  // This local hides the outcome() helper for the rest of the test.
  auto outcome = call("files.write", {{"path", "~/draft.txt"}, {"content", "after"}});
  ASSERT_FALSE(outcome);
  // The caller is told that the effect is uncertain even though the old bytes are back; the
  // record's phase below is what shows that the restore took place.
  EXPECT_EQ(outcome.error().code, "local_tool_effect_outcome_indeterminate");
  EXPECT_EQ(read_text_file(path), "before");
  EXPECT_EQ(record_phases(), std::multiset<std::string>{"restored"});
}

}  // namespace
}  // namespace zorvik::files
