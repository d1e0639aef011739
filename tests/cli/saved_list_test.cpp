// The four list flags of what the assistant saved for itself, run from the built executable on a
// home of their own: the empty list, the failure line of a kind folder that cannot be read, and
// the same entries as the front end's listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/skills/listing.h"
#include "support/test_support.h"

namespace zorvik::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary home of its own, seen both by the test process through its
// environment and by the executable that run() starts, so files written under data() are what both
// sides list.
class CliSavedList : public ::testing::Test {
 protected:
  // Must stay declared before home_env, whose initializer reads its path: members are built in
  // declaration order.
  test::TempDir home;
  // The listing test calls the library in this process without naming a folder, so HOME here has
  // to point at the same tree as the child's.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  fs::path data() const { return home.path() / ".zorvik-studio"; }

  test::ProcessResult run(const std::string& flag) {
    test::ProcessOptions options;
    options.env = std::map<std::string, std::string>{{"HOME", home.path().string()}};
    return test::run_process({test::zorvik_bin(), flag}, options);
  }
};

// The order matters: the listing test pairs these by index with its kinds, and the last flag,
// which covers all three kinds, goes with nullopt.
const std::vector<std::string> kFlags = {"--cli-skill-list", "--cli-tool-list", "--cli-agent-list",
                                         "--cli-self-healing-list"};

TEST_F(CliSavedList, AFreshHomePrintsAnEmptyListAndMakesTheDataFolder) {
  // The flags run one after another on the same home, so only the first is sure to meet it
  // untouched.
  for (const std::string& flag : kFlags) {
    const auto result = run(flag);
    EXPECT_EQ(result.exit_code, 0) << flag << ": " << result.err;
    EXPECT_EQ(result.out, "[]\n") << flag;
  }
  EXPECT_TRUE(fs::is_directory(data()));
}

TEST_F(CliSavedList, AToolsFolderThatIsAFileFailsTheToolAndWholeLists) {
  fs::create_directories(data());
  // Replaces the mode left by the umask with exactly 0700.
  fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
  // A regular file where a folder is expected makes reading it fail with the system's "Not a
  // directory".
  test::write_private_file(data() / "tools", "not a folder");
  for (const std::string flag : {"--cli-tool-list", "--cli-self-healing-list"}) {
    const auto result = run(flag);
    EXPECT_EQ(result.exit_code, 1) << flag;
    // The whole list prints nothing either, not even the kinds it could read, so a caller never
    // takes a partial list for a complete one.
    EXPECT_EQ(result.out, "") << flag;
    EXPECT_EQ(result.err, "list failed: read " + (data() / "tools").string() + ": Not a directory (io_failed)\n")
        << flag;
  }
  // The damage stays with its kind: listing skills does not touch the tools folder.
  EXPECT_EQ(run("--cli-skill-list").exit_code, 0);
}

TEST_F(CliSavedList, EachFlagPrintsTheListingOfItsKindInOrder) {
  fs::create_directories(data() / "skills" / "greet");
  test::write_private_file(data() / "skills" / "greet" / "SKILL.md", "---\ndescription: Says hello.\n---\nHi.");
  fs::create_directories(data() / "tools");
  test::write_private_file(data() / "tools" / "report.py", "#!/usr/bin/env python3\nprint('report')\n");
  fs::create_directories(data() / "agents" / "sorter");
  test::write_private_file(data() / "agents" / "sorter" / "AGENT.md", "Sort the files.");
  // Parallel to kFlags; nullopt asks for the entries of all kinds.
  const std::vector<std::optional<std::string>> kinds = {"skill", "tool", "agent", std::nullopt};
  for (std::size_t i = 0; i < kFlags.size(); ++i) {
    const auto result = run(kFlags[i]);
    ASSERT_EQ(result.exit_code, 0) << kFlags[i] << ": " << result.err;
    auto entries = skills::list_self_healing_entries(kinds[i]);
    ASSERT_TRUE(entries.has_value());
    OrderedJson expected = OrderedJson::array();
    for (const auto& entry : *entries) expected.push_back(skills::self_healing_entry_json(entry));
    // The expected text comes from the library's own entries, in their order, so this checks that
    // the two agree rather than fixing the wording.
    EXPECT_EQ(result.out, json_text(expected, JsonStyle::pretty) + "\n") << kFlags[i];
    // Keeps the comparison from passing on two empty lists: one entry of each kind was written, so
    // a single kind gives 1 and the whole list 3.
    EXPECT_EQ(entries->size(), kinds[i] ? 1u : 3u);
  }
}

TEST_F(CliSavedList, ToolApprovalsPrintTheSwitchAndEachApprovalInNameOrder) {
  // Runs before any ledger exists, so a missing file has to count as no approvals and not as an
  // error.
  const auto empty = run("--cli-tool-approvals");
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no authored tools are approved\n");

  fs::create_directories(data() / "state");
  fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
  const auto ledger = data() / "state" / "tool-approvals.json";
  // "b.sh" is written before "a.py", so the order expected below can only come from sorting by
  // name, not from the order in the file.
  test::write_private_file(ledger,
                           R"({"approvals":{"b.sh":{"contentSha256":"bb","approvedAtUnix":2,"description":"second",)"
                           R"("origin":"local"},"a.py":{"contentSha256":"aa","approvedAtUnix":1,"description":"first",)"
                           R"("origin":"agent-authored"}},"executionDisabled":true})");
  const auto listed = run("--cli-tool-approvals");
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "authored tool execution is DISABLED for this install\n"
            "a.py\n  sha256: aa\n  origin: agent-authored\n  what:   first\n"
            "b.sh\n  sha256: bb\n  origin: local\n  what:   second\n");

  // Both objects are empty, so a reader that let the last duplicate win would report no approvals
  // and exit with 0; the command has to refuse the file instead.
  test::write_private_file(ledger, R"({"approvals":{},"approvals":{}})");
  const auto broken = run("--cli-tool-approvals");
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "tool-approvals failed: the approval ledger at " + ledger.string() +
                            " is unreadable (duplicate field `approvals`); no authored tool will run until it is "
                            "repaired or deleted (io_error)\n");
}

}  // namespace
}  // namespace zorvik::cli
