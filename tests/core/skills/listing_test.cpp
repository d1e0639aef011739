// The one listing of saved skills, built-in skills, authored tools and sub-agents: which entries
// count, the headline rules, the newest-first order across kinds with its tie order, the kind
// words, and skills.list and agents.list through the broker's road.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/broker/toolcall_fixture.h"
#include "core/skills/listing.h"
#include "support/repeated_text.h"
#include "support/test_support.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;

// The fixture for tests that lay out real files under a temporary data folder and compare what the
// listing makes of them. put() writes a file and fixes its modification time, because the order of
// entries depends on that time. list_self_healing_entries() then scans the folders, and listed()
// flattens its entries to short strings so that a test can compare a whole listing at once. The
// last test goes through the broker instead and checks the JSON the tools answer with.
class SelfHealingListing : public broker::ToolCallHome {
 protected:
  fs::path bundled() const { return data() / "agent-runtime" / "workspace" / "skills"; }

  // Writes the file with its parents and sets its modification time to `seconds` since 1970.
  static void put(const fs::path& file, const std::string& text, std::int64_t seconds = 1'700'000'000) {
    fs::create_directories(file.parent_path());
    test::write_private_file(file, text);
    // Access time first, modification time second, both in whole seconds. They are set after the
    // write, since writing would move the modification time to now.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // ASSERT returns from this helper only, so a test goes on after a failure here, though it is
    // marked failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }

  // Gives each entry as "kind:name:source", in the order of the listing. A failed listing is
  // reported as a test failure and gives an empty vector, so the caller's own comparison still
  // runs.
  std::vector<std::string> listed(const std::optional<std::string>& kind = std::nullopt) {
    auto entries = list_self_healing_entries(kind);
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().message);
    std::vector<std::string> out;
    for (const auto& entry : entries.value_or(std::vector<SelfHealingEntry>{}))
      out.push_back(entry.kind + ":" + entry.name + ":" + entry.source);
    return out;
  }
};

TEST_F(SelfHealingListing, NoFoldersListEmptyAndOnlyTheThreeExactKindWordsAreAccepted) {
  EXPECT_TRUE(listed().empty());
  // A folder that does not exist counts as empty, not as an error.
  for (const char* kind : {"skill", "tool", "agent"}) EXPECT_TRUE(listed(kind).empty()) << kind;
  // The match is exact: another case, a leading space and the empty string are all refused. An
  // empty string is not the same as an omitted kind.
  for (const std::string kind : {"Skill", " skill", ""}) {
    auto refused = list_self_healing_entries(kind);
    ASSERT_FALSE(refused.has_value()) << kind;
    EXPECT_EQ(refused.error().code, "invalid_request");
    EXPECT_EQ(refused.error().message, "unknown kind \"" + kind + "\" (expected skill | tool | agent | omitted)");
  }
}

// Each kind gets one entry that counts beside neighbours that must not: hidden names, a loose file
// among the skill folders, a folder among the tools, and an agent folder with no AGENT.md.
TEST_F(SelfHealingListing, OnlyDescribedVisibleEntriesOfTheRightShapeAreListed) {
  put(data() / "skills" / "kept" / "SKILL.md", "Kept.");
  // An authored skill's folder has no SKILL.md.
  for (const char* file : {"spec.json", "state.json", "source.py"}) put(data() / "skills" / "authored" / file, "{}");
  put(data() / "skills" / ".hidden" / "SKILL.md", "Hidden.");
  put(data() / "skills" / "loose.md", "A plain file in skills.");
  put(data() / "tools" / "report.py", "print(1)");
  put(data() / "tools" / ".secret.sh", "echo");
  put(data() / "tools" / "folder" / "inner.sh", "echo");
  put(data() / "agents" / "sorter" / "AGENT.md", "Sort things.");
  put(data() / "agents" / "empty" / "manifest.json", "{}");
  // Links are followed: a linked skill folder counts.
  put(data() / "elsewhere" / "SKILL.md", "Linked.");
  // The target lies outside the skills folder, and the entry takes the link's name, "linked", not
  // "elsewhere".
  fs::create_directory_symlink(data() / "elsewhere", data() / "skills" / "linked");

  auto all = listed();
  // All these files share put()'s default time, so this test sorts by text and leaves the order to
  // the tie test below.
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<std::string>{"agent:sorter:user", "skill:kept:user", "skill:linked:user",
                                           "tool:report.py:user"}));
}

TEST_F(SelfHealingListing, ABundledSkillIsListedUnlessASavedSkillHasItsName) {
  put(data() / "skills" / "greet" / "SKILL.md", "Saved greeting.");
  put(bundled() / "greet" / "SKILL.md", "Bundled greeting.");
  put(bundled() / "weather" / "SKILL.md", "Bundled weather.");
  auto entries = list_self_healing_entries("skill");
  ASSERT_TRUE(entries.has_value());
  // Three files give two entries: the saved "greet" hides the bundled one.
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& entry : *entries) {
    if (entry.name == "greet") {
      EXPECT_EQ(entry.source, "user");
      EXPECT_EQ(entry.headline, "Saved greeting.");
      EXPECT_EQ(entry.path, (data() / "skills" / "greet" / "SKILL.md").string());
    } else {
      EXPECT_EQ(entry.name, "weather");
      EXPECT_EQ(entry.source, "bundled");
      EXPECT_EQ(entry.kind, "skill");
    }
  }
}

TEST_F(SelfHealingListing, HeadlineRules) {
  // 130 characters make 260 bytes. A limit of 120 counted in bytes would keep only 60 of them, so
  // this line tells the two ways of counting apart.
  const std::string long_line = test::repeat("\xC3\xA9", 130);  // two bytes a character
  struct Case {
    std::string text;
    std::string headline;
  };
  // In front matter the trimmed description wins, and an empty one gives an empty headline without
  // falling back to the body. Otherwise the first line of prose counts: blank lines, lines
  // starting with '#' and "key: value" lines with a one-word key are passed over, so "owner: Ana"
  // is skipped but "two words: kept colon and all" stays. Text that is not valid UTF-8, like the
  // last case, gives "(no body)" as a whole.
  const std::vector<Case> cases = {
      {"---\nname: greet\ndescription:  Says hello.  \ntrigger: tool-call\n---\n\nBody.\n", "Says hello."},
      {"---\nname: greet\ndescription:\n---\nBody.\n", ""},
      {"# description: a heading\nProse line.", "Prose line."},
      {"#!/usr/bin/env python3\n# comment\n\r\nprint('hi')\r\n", "print('hi')"},
      {"owner: Ana\nNext line.", "Next line."},
      {"two words: kept colon and all", "two words: kept colon and all"},
      {long_line, test::repeat("\xC3\xA9", 120)},
      {"---\nname: only\ntrigger: tool-call\n---\n", "(no body)"},
      {"", "(no body)"},
      {"caf\xE9 latin-1", "(no body)"},
  };
  for (const Case& c : cases) EXPECT_EQ(self_healing_headline(c.text), c.headline) << c.text;

  // The listing takes it from the described file.
  put(data() / "agents" / "writer" / "AGENT.md", long_line);
  auto entries = list_self_healing_entries("agent");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].headline, test::repeat("\xC3\xA9", 120));
  // The size is that of the whole file, 260 bytes, not of the 240-byte headline.
  EXPECT_EQ((*entries)[0].bytes, long_line.size());
}

// Four entries share the time 5000 and must come out as saved skill, bundled skill, tool, agent.
// They are written in the reverse of that order, and their names sort differently too, so neither
// creation order nor name order would pass. The rest follow by time: 3000, 2000, 1000.
TEST_F(SelfHealingListing, NewestFirstAcrossKindsAndEqualTimesKeepSkillToolAgentOrder) {
  put(data() / "skills" / "old-skill" / "SKILL.md", "s", 1'000);
  put(data() / "tools" / "new-tool.sh", "t", 3'000);
  put(data() / "agents" / "mid-agent" / "AGENT.md", "a", 2'000);
  put(data() / "agents" / "tied-agent" / "AGENT.md", "a", 5'000);
  put(data() / "tools" / "tied-tool.sh", "t", 5'000);
  put(bundled() / "tied-bundled" / "SKILL.md", "b", 5'000);
  put(data() / "skills" / "tied-skill" / "SKILL.md", "s", 5'000);
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"skill:tied-skill:user", "skill:tied-bundled:bundled", "tool:tied-tool.sh:user",
                                      "agent:tied-agent:user", "tool:new-tool.sh:user", "agent:mid-agent:user",
                                      "skill:old-skill:user"}));
  auto entries = list_self_healing_entries(std::nullopt);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->front().modifiedUnix, 5'000);
}

TEST_F(SelfHealingListing, AKindFolderThatCannotBeReadFailsTheWholeListing) {
  put(data() / "skills" / "kept" / "SKILL.md", "Kept.");
  // A plain file where the folder belongs: it exists but cannot be read as a directory, which is
  // an error, unlike a missing folder.
  put(data() / "tools", "not a folder");
  // The failure shows both when tools are asked for and when the kind is omitted; the readable
  // skill is not returned as a partial result.
  for (const std::optional<std::string>& kind : {std::optional<std::string>("tool"), std::optional<std::string>()}) {
    auto failed = list_self_healing_entries(kind);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "io_failed");
    EXPECT_EQ(failed.error().message, "read " + (data() / "tools").string() + ": Not a directory");
  }
  // Asking for skills alone does not touch the tools folder, so its fault does no harm here.
  EXPECT_EQ(listed("skill"), std::vector<std::string>{"skill:kept:user"});
}

TEST_F(SelfHealingListing, TheListingToolsAnswerTheirShapesThroughTheBroker) {
  put(data() / "skills" / "greet" / "SKILL.md", "Say hello.", 1'234);
  put(data() / "agents" / "sorter" / "AGENT.md", "Sort things.", 99);
  const Json skills_listed = completed("skills.list", Json::object());
  // One entry although an agent is saved as well: skills.list answers with skills only. ASSERT
  // stops the test before an empty array is indexed.
  ASSERT_EQ(skills_listed["artifacts"].size(), 1u);
  EXPECT_EQ(skills_listed["artifacts"][0], (Json{{"kind", "skill"},
                                                 {"name", "greet"},
                                                 {"path", (data() / "skills" / "greet" / "SKILL.md").string()},
                                                 {"bytes", 10},
                                                 {"modifiedUnix", 1'234},
                                                 {"headline", "Say hello."},
                                                 {"source", "user"}}));
  const Json agents_listed = completed("agents.list", Json::object());
  // Agents come under "agents" and without "kind" and "source", unlike the skill entry above. The
  // whole answer is compared, so an added field would fail here.
  EXPECT_EQ(agents_listed, (Json{{"agents",
                                  {{{"name", "sorter"},
                                    {"path", (data() / "agents" / "sorter" / "AGENT.md").string()},
                                    {"headline", "Sort things."},
                                    {"bytes", 12},
                                    {"modifiedUnix", 99}}}}}));
}

}  // namespace
}  // namespace zorvik::skills
