// The runtime configuration's surviving copies through their three commands: which copies are
// offered and in what order, a restore that brings back only missing top-level settings behind a
// safety backup, the dismissal, and paths that would reach outside the agent-runtime folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/setup/commands.h"
#include "core/setup/runtime_snapshots.h"
#include "support/command_rows.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_private_file;

// The commands find their folder through the home directory, so the fixture points HOME at a
// temporary one and calls them by name through the command table. Tests lay out a current
// openclaw.json and copies beside it with put(), then read the list, restore or dismiss, and look
// at the disk. A copy's file name carries its kind and stamp. It is offered as long as it holds a
// top-level key the current file lacks, so a restore and a dismissal both show up as changes in
// the next listing.
class RuntimeSnapshots : public ::testing::Test {
 public:
  TempDir home;
  // Members are initialised in the order they are declared, so home has to stay above this line,
  // which reads its path.
  ScopedEnv home_env{"HOME", home.path().string()};
  // Unset so that a value from the machine running the tests cannot take part in finding the home
  // directory.
  ScopedEnv no_userprofile{"USERPROFILE", std::nullopt};

  fs::path root() const { return home.path() / ".zorvik-studio" / "agent-runtime"; }
  // Creates the folder on first use, so a test that has not called put() yet sees a home without
  // any agent-runtime folder.
  fs::path put(std::string_view name, std::string_view text) {
    fs::create_directories(root());
    write_private_file(root() / std::string(name), text);
    return root() / std::string(name);
  }
  foundation::CommandOutcome call(std::string_view name, const Json& args = Json::object()) {
    return test::call_command_row(kCommandRows, name, args);
  }
  OrderedJson list() {
    auto listed = call("agent_runtime_list_recoverable_snapshots");
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful outcome.
    EXPECT_TRUE(listed) << listed.error().dump();
    // A failed call becomes an empty list and the test goes on, but the check above has already
    // recorded the failure, so it cannot pass for an empty folder.
    return listed.value_or(OrderedJson::array());
  }
  // The error's kind and message, or "resolved".
  std::string rejection(const foundation::CommandOutcome& outcome) {
    if (outcome) return "resolved";
    return outcome.error()["kind"].get<std::string>() + ": " + outcome.error()["message"].get<std::string>();
  }
  std::vector<std::string> paths_listed() {
    std::vector<std::string> out;
    for (const auto& entry : list()) out.push_back(entry["path"]);
    return out;
  }
};

// After the T, the first two dashes become colons and the third a decimal point, as in
// 14-42-59-563Z to 14:42:59.563Z. Text after a fourth dash is dropped. A stamp with too few parts
// after the T, with no T or with two of them comes back unchanged, so an odd file name still has
// something to show.
TEST(SnapshotStamps, StampsTurnBackIntoTimestamps) {
  const struct {
    std::string stamp, saved_at;
  } cases[] = {
      {"2025-01-31T12-34-56Z", "2025-01-31T12:34:56Z"},
      {"2026-05-12T14-42-59-563Z", "2026-05-12T14:42:59.563Z"},
      {"2026-05-12T14-42-59-563-7", "2026-05-12T14:42:59.563"},
      {"2025-01-31T12-34ZZ", "2025-01-31T12-34ZZ"},
      {"12345", "12345"},
      {"aTbTc-d-e", "aTbTc-d-e"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_saved_at(c.stamp), c.saved_at) << c.stamp;
}

TEST(SnapshotPreview, LongCopiesAreCutOnACharacterBoundaryWithTheirLength) {
  const std::string exact(kSnapshotPreviewBytes, 'a');
  // The limit is inclusive: a copy of exactly that many bytes is shown whole, without a note.
  EXPECT_EQ(snapshot_preview(exact), exact);
  const std::string long_text(70000, 'b');
  // The note gives the size of the whole copy, not of the part kept, and comes on top of the 65536
  // bytes.
  EXPECT_EQ(snapshot_preview(long_text), std::string(65536, 'b') + "\n\u2026(truncated; 70000 bytes total)");
  // A three-byte character straddles the limit: it is left out whole.
  const std::string straddling = std::string(65535, 'c') + "\u20ac" + "tail";
  // The euro sign takes bytes 65536 to 65538, so cutting at the limit would keep one byte of three
  // and leave invalid UTF-8. The cut moves back to 65535; the total is 65535 + 3 + 4 = 65542.
  EXPECT_EQ(snapshot_preview(straddling), std::string(65535, 'c') + "\n\u2026(truncated; 65542 bytes total)");
}

TEST_F(RuntimeSnapshots, OnlyCopiesHoldingMissingTopLevelKeysAreListedNewestFirst) {
  EXPECT_EQ(list(), OrderedJson::array());  // no agent-runtime folder at all
  put("openclaw.json", R"({"agents":{},"tools":{"a":1}})");
  put("openclaw.json.pre-heal.2025-01-31T12-34-56Z", R"({"agents":{},"channels":{"t":1},"hooks":[]})");
  put("openclaw.json.clobbered.2026-05-12T14-42-59-563Z", R"({"zeta":1})");
  // Nothing follows the prefix, so the stamp is empty. The copy is still offered because it holds
  // a missing key.
  put("openclaw.json.pre-heal.", R"({"gateway":true})");
  put("openclaw.json.clobbered.12345", R"({"plugins":{}})");
  // The value of "tools" differs from the current one, but only the presence of a top-level key
  // counts.
  put("openclaw.json.pre-heal.2027-01-01T00-00-00Z", R"({"tools":{"different":true}})");  // nothing missing
  // Valid JSON but an array, so it has no top-level settings to offer; the next copy does not
  // parse at all. Both are passed over without failing the listing.
  put("openclaw.json.pre-heal.2027-01-02T00-00-00Z", R"([{"channels":1}])");
  put("openclaw.json.clobbered.2027-01-03T00-00-00Z", "{broken");
  // This and the pre-restore copy below hold missing keys too, but only the pre-heal and clobbered
  // kinds are offered.
  put("openclaw.json.pre-fill.2027-01-04T00-00-00Z", R"({"fill":1})");
  put("openclaw.json.pre-restore.2027-01-05T00-00-00Z", R"({"restore":1})");
  // The link leads to a copy that is itself offered and bears the latest stamp of all, so if links
  // were followed it would head the list.
  fs::create_symlink(root() / "openclaw.json.pre-heal.2025-01-31T12-34-56Z",
                     root() / "openclaw.json.pre-heal.2028-01-01T00-00-00Z");

  const OrderedJson listed = list();
  ASSERT_EQ(listed.size(), 4u) << listed.dump(2);
  const auto& first = listed[0];
  // Comparing the dumped text also pins the order of the fields.
  EXPECT_EQ(first.dump(), OrderedJson({{"path", (root() / "openclaw.json.clobbered.2026-05-12T14-42-59-563Z").string()},
                                       {"savedAt", "2026-05-12T14:42:59.563Z"},
                                       {"kind", "clobbered"},
                                       {"missingFromCurrent", {"zeta"}},
                                       {"previewBody", R"({"zeta":1})"},
                                       {"dismissed", false}})
                              .dump());
  EXPECT_EQ(listed[1]["savedAt"], "2025-01-31T12:34:56Z");
  EXPECT_EQ(listed[1]["kind"], "pre-heal");
  EXPECT_EQ(listed[1]["missingFromCurrent"], OrderedJson({"channels", "hooks"}));
  // A stamp that is no date is shown as it stands and sorts as text: "12345" comes after "2025..."
  // in descending order, and the empty stamp after both.
  EXPECT_EQ(listed[2]["savedAt"], "12345");
  EXPECT_EQ(listed[3]["savedAt"], "");  // the bare prefix sorts last
  EXPECT_EQ(listed[3]["missingFromCurrent"], OrderedJson({"gateway"}));

  // A current file that does not parse counts as empty: every key of every copy is missing.
  put("openclaw.json", "not json");
  // The fifth is the copy holding only "tools", which had nothing missing while the current file
  // could be read.
  EXPECT_EQ(list().size(), 5u);
}

TEST_F(RuntimeSnapshots, ARestoreBringsBackOnlyMissingKeysBehindASafetyBackupAndTheCopyLeavesTheList) {
  const std::string current = R"({"gateway":{"port":1},"tools":{}})";
  put("openclaw.json", current);
  const fs::path copy = put("openclaw.json.pre-heal.2025-01-31T12-34-56Z",
                            R"({"channels":{"telegram":{"enabled":true}},"gateway":{"port":9},"hooks":[1]})");
  ASSERT_EQ(list().size(), 1u);

  // Of the three fields asked for, only "channels" is restored: "gateway" exists in the current
  // file and keeps port 1 over the copy's 9, and "nope" is not in the copy. The unknown argument
  // "x" is ignored.
  auto restored =
      call("agent_runtime_restore_from_snapshot",
           {{"args", {{"snapshot_path", copy.string()}, {"fields", {"channels", "gateway", "nope"}}, {"x", 1}}}});
  ASSERT_TRUE(restored) << restored.error().dump();
  EXPECT_EQ((*restored)["restored"], 1);
  const std::string backup = (*restored)["safetyBackupPath"];
  EXPECT_TRUE(fs::path(backup).filename().string().starts_with("openclaw.json.pre-restore.")) << backup;
  // The backup holds the exact bytes from before the restore, not a reformatted version.
  EXPECT_EQ(read_text_file(backup), current);
  // The file is written anew with a two-space indent, sorted keys and no final newline, so
  // "channels" lands ahead of the settings that were already there.
  EXPECT_EQ(read_text_file(root() / "openclaw.json"),
            "{\n  \"channels\": {\n    \"telegram\": {\n      \"enabled\": true\n    }\n  },\n  \"gateway\": {\n"
            "    \"port\": 1\n  },\n  \"tools\": {}\n}");
  // "hooks" is still missing, so the copy stays offered; restoring it too takes it off the list.
  const OrderedJson still = list();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["missingFromCurrent"], OrderedJson({"hooks"}));
  // Backup names go by the second and an existing backup is never replaced: clear the way.
  fs::remove(backup);
  ASSERT_TRUE(call("agent_runtime_restore_from_snapshot",
                   {{"args", {{"snapshot_path", copy.string()}, {"fields", {"hooks"}}}}}));
  EXPECT_EQ(list(), OrderedJson::array());

  // Missing arguments are the command's argument errors.
  EXPECT_FALSE(call("agent_runtime_restore_from_snapshot", {{"args", {{"snapshot_path", copy.string()}}}}));
  EXPECT_FALSE(call("agent_runtime_restore_from_snapshot", Json::object()));
}

TEST_F(RuntimeSnapshots, PathsOutsideTheFolderAndUnreadableFilesAreRefusedWithNothingChanged) {
  TempDir outside;
  write_private_file(outside.path() / "evil.json", R"({"evil":true})");
  const std::string current = R"({"tools":{}})";
  put("openclaw.json", current);
  const fs::path copy = put("openclaw.json.pre-heal.1", R"({"channels":{}})");
  // The link's own path is inside the folder; only resolving it shows that the file is not.
  fs::create_symlink(outside.path() / "evil.json", root() / "openclaw.json.clobbered.link");
  // The sibling's name starts with the folder's full name, so a plain comparison of path text
  // would take it for something inside.
  fs::create_directories(home.path() / ".zorvik-studio" / "agent-runtime-other");
  write_private_file(home.path() / ".zorvik-studio" / "agent-runtime-other" / "x.json", R"({"evil":true})");
  const std::string inside = "invalid_path: snapshot path must live inside " + root().string();
  const struct {
    std::string path;
    std::string rejection;  // a prefix of the expected "kind: message"
  } cases[] = {
      {(outside.path() / "evil.json").string(), inside},
      {(root() / ".." / ".." / ".zorvik-studio" / "agent-runtime" / ".." / "agent-runtime-other" / "x.json").string(),
       inside},
      {(root() / "openclaw.json.clobbered.link").string(), inside},
      {(root() / std::string(300, 'n')).string(), "io: canonicalize snapshot path: File name too long"},
      {(root() / "missing").string(), "io: canonicalize snapshot path: No such file or directory"},
      {root().string(), inside},
  };
  // Both commands must refuse each path with the same kind and message. The 300-character name is
  // over the file system's limit and fails while the path is being resolved, as does the missing
  // file; the folder itself does not count as inside itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto restored =
        call("agent_runtime_restore_from_snapshot", {{"args", {{"snapshot_path", c.path}, {"fields", {"evil"}}}}});
    EXPECT_TRUE(rejection(restored).starts_with(c.rejection)) << rejection(restored);
    const auto dismissed = call("agent_runtime_dismiss_snapshot", {{"snapshotPath", c.path}});
    EXPECT_TRUE(rejection(dismissed).starts_with(c.rejection)) << rejection(dismissed);
  }
  EXPECT_EQ(read_text_file(root() / "openclaw.json"), current);
  EXPECT_TRUE(fs::exists(outside.path() / "evil.json"));
  // A refused dismissal must not even leave the folder for dismissed copies behind.
  EXPECT_FALSE(fs::exists(root() / ".dismissed"));

  // Inside the folder, but the current file or the copy does not parse: nothing is written.
  put("bad.json", "{");
  // The copy is parsed even though no field is asked for, so a broken one is reported and not
  // answered with zero restored.
  EXPECT_TRUE(
      rejection(call("agent_runtime_restore_from_snapshot",
                     {{"args", {{"snapshot_path", (root() / "bad.json").string()}, {"fields", Json::array()}}}}))
          .starts_with("parse: parse snapshot: "));
  // Listing treats an unreadable current file as empty, but a restore refuses, since writing would
  // replace text that may still be mended by hand.
  put("openclaw.json", "[oops");
  EXPECT_TRUE(rejection(call("agent_runtime_restore_from_snapshot",
                             {{"args", {{"snapshot_path", copy.string()}, {"fields", {"channels"}}}}}))
                  .starts_with("parse: parse current config: "));
  // With no current file there is nothing to back up or merge into, so the restore fails and does
  // not create one.
  fs::remove(root() / "openclaw.json");
  EXPECT_TRUE(rejection(call("agent_runtime_restore_from_snapshot",
                             {{"args", {{"snapshot_path", copy.string()}, {"fields", {"channels"}}}}}))
                  .starts_with("io: read current config: "));
  // None of the three failures may leave a safety backup: the backup belongs to a restore that
  // gets as far as writing.
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("openclaw.json.pre-restore.")) << entry.path();
}

TEST_F(RuntimeSnapshots, ADismissedCopyMovesAsideAndAnEarlierOneOfTheSameNameIsKept) {
  put("openclaw.json", "{}");
  const fs::path copy = put("openclaw.json.clobbered.1", R"({"a":1})");
  auto dismissed = call("agent_runtime_dismiss_snapshot", {{"snapshotPath", copy.string()}});
  ASSERT_TRUE(dismissed) << dismissed.error().dump();
  EXPECT_EQ(*dismissed, OrderedJson(nullptr));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(read_text_file(root() / ".dismissed" / "openclaw.json.clobbered.1"), R"({"a":1})");
  // The current file still lacks "a", so it is the move that takes the copy off the list: the
  // listing does not look into the subfolder.
  EXPECT_EQ(list(), OrderedJson::array());

  put("openclaw.json.clobbered.1", R"({"b":2})");
  // Replacing the file would lose the copy dismissed earlier, so the move fails and both versions
  // stay where they are, as the next two checks show.
  EXPECT_TRUE(rejection(call("agent_runtime_dismiss_snapshot", {{"snapshotPath", copy.string()}}))
                  .starts_with("io: move snapshot to dismissed: File exists"));
  EXPECT_EQ(read_text_file(copy), R"({"b":2})");
  EXPECT_EQ(read_text_file(root() / ".dismissed" / "openclaw.json.clobbered.1"), R"({"a":1})");
}

// Does not use the fixture, which would set HOME.
TEST(RuntimeSnapshotsHome, WithoutAHomeEveryCommandGivesTheBootstrapError) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // The arguments are complete, so the error can only come from the missing home and not from
  // argument checking.
  const Json restore_args{{"args", {{"snapshot_path", "/x"}, {"fields", Json::array()}}}};
  const std::pair<std::string_view, Json> calls[] = {{"agent_runtime_list_recoverable_snapshots", Json::object()},
                                                     {"agent_runtime_restore_from_snapshot", restore_args},
                                                     {"agent_runtime_dismiss_snapshot", Json{{"snapshotPath", "/x"}}}};
  for (const auto& [name, args] : calls) {
    const auto outcome = test::call_command_row(kCommandRows, name, args);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error()["kind"], "runtime_bootstrap_failed") << name;
    EXPECT_EQ(outcome.error()["debug"]["detected_pattern"], "runtime_bootstrap_failed") << name;
  }
}

}  // namespace
}  // namespace zorvik::setup
