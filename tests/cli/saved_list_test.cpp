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

class CliSavedList : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  fs::path data() const { return home.path() / ".zorvik-studio"; }

  test::ProcessResult run(const std::string& flag) {
    test::ProcessOptions options;
    options.env = std::map<std::string, std::string>{{"HOME", home.path().string()}};
    return test::run_process({test::zorvik_bin(), flag}, options);
  }
};

const std::vector<std::string> kFlags = {"--cli-skill-list", "--cli-tool-list", "--cli-agent-list",
                                         "--cli-self-healing-list"};

TEST_F(CliSavedList, AFreshHomePrintsAnEmptyListAndMakesTheDataFolder) {
  for (const std::string& flag : kFlags) {
    const auto result = run(flag);
    EXPECT_EQ(result.exit_code, 0) << flag << ": " << result.err;
    EXPECT_EQ(result.out, "[]\n") << flag;
  }
  EXPECT_TRUE(fs::is_directory(data()));
}

TEST_F(CliSavedList, AToolsFolderThatIsAFileFailsTheToolAndWholeLists) {
  fs::create_directories(data());
  fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
  test::write_private_file(data() / "tools", "not a folder");
  for (const std::string flag : {"--cli-tool-list", "--cli-self-healing-list"}) {
    const auto result = run(flag);
    EXPECT_EQ(result.exit_code, 1) << flag;
    EXPECT_EQ(result.out, "") << flag;
    EXPECT_EQ(result.err, "list failed: read " + (data() / "tools").string() + ": Not a directory (io_failed)\n")
        << flag;
  }
  EXPECT_EQ(run("--cli-skill-list").exit_code, 0);
}

TEST_F(CliSavedList, EachFlagPrintsTheListingOfItsKindInOrder) {
  fs::create_directories(data() / "skills" / "greet");
  test::write_private_file(data() / "skills" / "greet" / "SKILL.md", "---\ndescription: Says hello.\n---\nHi.");
  fs::create_directories(data() / "tools");
  test::write_private_file(data() / "tools" / "report.py", "#!/usr/bin/env python3\nprint('report')\n");
  fs::create_directories(data() / "agents" / "sorter");
  test::write_private_file(data() / "agents" / "sorter" / "AGENT.md", "Sort the files.");
  const std::vector<std::optional<std::string>> kinds = {"skill", "tool", "agent", std::nullopt};
  for (std::size_t i = 0; i < kFlags.size(); ++i) {
    const auto result = run(kFlags[i]);
    ASSERT_EQ(result.exit_code, 0) << kFlags[i] << ": " << result.err;
    auto entries = skills::list_self_healing_entries(kinds[i]);
    ASSERT_TRUE(entries.has_value());
    OrderedJson expected = OrderedJson::array();
    for (const auto& entry : *entries) expected.push_back(skills::self_healing_entry_json(entry));
    EXPECT_EQ(result.out, json_text(expected, JsonStyle::pretty) + "\n") << kFlags[i];
    EXPECT_EQ(entries->size(), kinds[i] ? 1u : 3u);
  }
}

}  // namespace
}  // namespace zorvik::cli
