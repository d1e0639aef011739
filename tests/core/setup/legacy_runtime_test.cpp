// The legacy runtime's folder moved or merged without losing anything, the copy that never
// overwrites and never follows a link, and the paired devices' scope upgrades.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "core/setup/legacy_runtime.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;

// Checks the moves, copies and rewrites of the legacy runtime's files by comparing the disk before
// and after, along with the exact text sent to stderr. This helper runs a step and returns what it
// logged, so an empty string means that the step was silent. The folder tests cover a plain
// rename, a merge and a linked folder; the copy test covers links and files already present. The
// scope tests write a pair of device files, run the approval once and read both files back.
std::string captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

TEST(LegacyFolder, ARenameIsSilentAndAMergeParksWhatTheModernFolderHas) {
  test::TempDir data;
  const fs::path legacy = data.path() / "openclaw-state";
  const fs::path modern = data.path() / "agent-runtime";
  // The rename carries this empty folder along, so the modern side already has a skills entry when
  // the merge below brings another.
  fs::create_directories(legacy / "skills");
  test::write_private_file(legacy / "openclaw.json", "{}");
  EXPECT_EQ(captured([&] { migrate_legacy_runtime_folder(data.path()); }), "");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(test::read_text_file(modern / "openclaw.json"), "{}");

  fs::create_directories(legacy / "skills");
  test::write_private_file(legacy / "skills" / "old.md", "old");
  test::write_private_file(legacy / "notes.txt", "notes");
  const std::string err = captured([&] { migrate_legacy_runtime_folder(data.path()); });
  EXPECT_EQ(test::read_text_file(modern / "notes.txt"), "notes");
  // Counting is by top-level entry: notes.txt is new and moves, while skills exists on the modern
  // side and is parked whole, even though the folder there is empty.
  ASSERT_TRUE(err.starts_with("[agent-runtime] merged legacy \u2192 modern: moved=1 shadowed=1 failed=0 archive=" +
                              (legacy / ".migrated").string() + "/"))
      << err;
  // Takes the text between the last slash and the closing line feed. With the slash at offset 100
  // and 122 characters in all, the length is 122 - 100 - 2 = 20.
  const std::string stamp = err.substr(err.rfind('/') + 1, err.size() - err.rfind('/') - 2);
  EXPECT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(test::read_text_file(legacy / ".migrated" / stamp / "skills" / "old.md"), "old");
  EXPECT_FALSE(fs::exists(modern / "skills" / "old.md"));
}

TEST(LegacyFolder, ALinkedLegacyFolderIsLeftAlone) {
  test::TempDir data, outside;
  fs::create_directory_symlink(outside.path(), data.path() / "openclaw-state");
  EXPECT_EQ(captured([&] { migrate_legacy_runtime_folder(data.path()); }),
            "[agent-runtime] legacy dir " + (data.path() / "openclaw-state").string() +
                " is not a real directory; left in place\n");
  // The link is neither renamed nor followed, so no modern folder may appear, not even an empty
  // one.
  EXPECT_FALSE(fs::exists(data.path() / "agent-runtime"));
}

TEST(CopyTree, LinksAreRecreatedNeverFollowedAndExistingFilesKept) {
  test::TempDir from, to, outside;
  test::write_private_file(outside.path() / "secret.txt", "outside");
  fs::create_directories(from.path() / "sub" / "deeper");
  test::write_private_file(from.path() / "sub" / "deeper" / "a.txt", "a");
  test::write_private_file(from.path() / "kept.txt", "new");
  fs::create_symlink(outside.path() / "secret.txt", from.path() / "sub" / "out-link");
  // The target is relative to sub and so names the top of the source tree; a copy that followed it
  // would descend into itself again and again.
  fs::create_directory_symlink("..", from.path() / "sub" / "loop");  // a loop back to the top
  fs::create_directories(to.path() / "dest");
  test::write_private_file(to.path() / "dest" / "kept.txt", "old");

  const auto copied = copy_tree_recursive(from.path(), to.path() / "dest");
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, 3u);  // a.txt and the two links; kept.txt was there already
  EXPECT_EQ(test::read_text_file(to.path() / "dest" / "kept.txt"), "old");
  EXPECT_EQ(test::read_text_file(to.path() / "dest" / "sub" / "deeper" / "a.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(to.path() / "dest" / "sub" / "out-link"));
  EXPECT_EQ(fs::read_symlink(to.path() / "dest" / "sub" / "out-link"), outside.path() / "secret.txt");
  // The link text is kept as written. Resolving it first would tie the copy to the source tree.
  EXPECT_EQ(fs::read_symlink(to.path() / "dest" / "sub" / "loop"), "..");
  EXPECT_EQ(test::read_text_file(outside.path() / "secret.txt"), "outside");

  // A source that does not exist is an error carrying the system's own text, not a successful copy
  // of zero entries.
  const auto missing = copy_tree_recursive(from.path() / "nope", to.path() / "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own runtime folder
// and an empty devices folder. files() replaces both documents, which lets one test go through
// several cases, and run() returns only the log, so results on disk have to be read afterwards.
class ScopeUpgrades : public ::testing::Test {
 public:
  test::TempDir runtime;
  fs::path devices() const { return runtime.path() / "devices"; }
  void SetUp() override { fs::create_directories(devices()); }
  void files(std::string_view paired, std::string_view pending) {
    test::write_private_file(devices() / "paired.json", paired);
    test::write_private_file(devices() / "pending.json", pending);
  }
  std::string run() {
    return captured([&] { approve_paired_device_scope_upgrades(runtime.path()); });
  }
};

TEST_F(ScopeUpgrades, PendingScopesOfPairedDevicesAreMergedSortedAndBothFilesRewritten) {
  // The first request mixes a duplicate and a number into its scopes, dev-b has text where a list
  // belongs, and the third request names a device that is not paired.
  files(R"({"dev-aaaaaaaaaaaaaaaa":{"approvedScopes":["c"],"scopes":["c"],"name":"laptop",
            "tokens":{"t1":{"scopes":["c"],"id":1},"t2":"opaque"}},
           "dev-b":{"approvedScopes":"not a list"}})",
        R"({"req-1111111111111111":{"deviceId":"dev-aaaaaaaaaaaaaaaa","scopes":["b","a","b",7],"clientMode":"ui"},
           "req-2":{"deviceId":"dev-b","scopes":["x"]},
           "req-3":{"deviceId":"unknown","scopes":["y"]}})");
  const std::string err = run();
  // Ids are cut to twelve characters in the log, so dev-aaaaaaaaaaaaaaaa appears as dev-aaaaaaaa,
  // while shorter ones such as dev-b are shown whole.
  EXPECT_EQ(err,
            "[gateway] auto-approved scope upgrade for paired device dev-aaaaaaaa (req req-11111111)\n"
            "[gateway] auto-approved scope upgrade for paired device dev-b (req req-2)\n"
            "[gateway] auto-approved 2 pending scope upgrade(s)\n");
  auto paired = parse_json_strict(test::read_text_file(devices() / "paired.json"));
  ASSERT_TRUE(paired);
  const Json& a = (*paired)["dev-aaaaaaaaaaaaaaaa"];
  // The old list c joined with b, a, b gives a, b, c: sorted, each once, and without the number 7.
  EXPECT_EQ(a["approvedScopes"], Json::array({"a", "b", "c"}));
  EXPECT_EQ(a["scopes"], Json::array({"a", "b", "c"}));
  // A token that is an object gets the merged scopes too and keeps its other fields; t2 is plain
  // text and stays as it was.
  EXPECT_EQ(a["tokens"]["t1"], (Json{{"id", 1}, {"scopes", Json::array({"a", "b", "c"})}}));
  EXPECT_EQ(a["tokens"]["t2"], "opaque");
  EXPECT_EQ(a["clientMode"], "ui");
  EXPECT_EQ(a["name"], "laptop");
  EXPECT_TRUE(a["approvedAtMs"].is_number_unsigned());
  // A value that is not a list counts as no scopes, so only the requested one remains.
  EXPECT_EQ((*paired)["dev-b"]["approvedScopes"], Json::array({"x"}));
  // Keys sorted, two-space indent, no final line feed.
  EXPECT_EQ(test::read_text_file(devices() / "pending.json"),
            "{\n  \"req-3\": {\n    \"deviceId\": \"unknown\",\n    \"scopes\": [\n      \"y\"\n    ]\n  }\n}");
}

TEST_F(ScopeUpgrades, NothingApprovableOrNotAnObjectLeavesBothFilesAsTheyWere) {
  struct Case {
    std::string paired, pending, err;
  };
  // The first two cases have nothing to approve and stay silent. The others have the wrong shape
  // and name the file at fault; text that is not JSON at all gets the same message as a JSON value
  // of another type.
  const std::vector<Case> cases = {
      {R"({"d":{}})", R"({"r":{"deviceId":"other","scopes":["a"]}})", ""},
      {R"({"d":{}})", R"({})", ""},
      {R"({"d":{}})", R"([{"deviceId":"d"}])", "[gateway] pending.json not an object; skipping auto-approve\n"},
      {R"(not json)", R"({"r":{"deviceId":"d"}})", "[gateway] paired.json not an object; skipping auto-approve\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    files(c.paired, c.pending);
    EXPECT_EQ(run(), c.err);
    // Comparing the raw text is stricter than comparing parsed values: a rewrite would have
    // indented these compact documents, so equality shows that neither file was written anew.
    EXPECT_EQ(test::read_text_file(devices() / "paired.json"), c.paired);
    EXPECT_EQ(test::read_text_file(devices() / "pending.json"), c.pending);
  }
}

}  // namespace
}  // namespace zorvik::setup
