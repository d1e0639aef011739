// Saving a sub-agent through the broker's road: the exact manifest text, the persona byte for
// byte, the result's path and bytes, and the manifest reader's rules for what it accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/broker/toolcall_fixture.h"
#include "core/skills/sub_agents.h"
#include "support/test_support.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;

using SubAgentSave = broker::ToolCallHome;

// Saves sub-agents and checks the two files each save produces, a generated manifest.json and an
// AGENT.md holding the persona. One test goes through the broker and compares exact texts, one
// calls agent_save directly for refusals, and the last checks that the manifest reader accepts the
// writer's output and rejects malformed input.
TEST_F(SubAgentSave, OneToolAndNoPurposeGiveTheEightLineManifestAndTheFolderIsThePath) {
  // Carriage returns and a front matter block of its own make any rewriting of the persona
  // visible; it must come back unchanged.
  const std::string persona = "---\r\nrole: sorter\r\n---\r\nSort the files.";
  const Json saved =
      completed("agents.save", {{"name", "sorter"}, {"content", persona}, {"allowedTools", {"time.now"}}});
  const fs::path folder = data() / "agents" / "sorter";
  const std::string manifest =
      "{\n"
      "  \"allowedTools\": [\n"
      "    \"time.now\"\n"
      "  ],\n"
      "  \"allowedSkills\": [],\n"
      "  \"allowedMcpServers\": [],\n"
      "  \"purposeTag\": null\n"
      "}";
  EXPECT_EQ(test::read_text_file(folder / "manifest.json"), manifest);
  EXPECT_EQ(test::read_text_file(folder / "AGENT.md"), persona);
  // The path is the folder, as two files were written, and the byte count is their sum: 114 for
  // the manifest and 39 for the persona, 153 in all.
  EXPECT_EQ(saved, (Json{{"kind", "agent"},
                         {"name", "sorter"},
                         {"path", folder.string()},
                         {"bytes", manifest.size() + persona.size()},
                         {"safetyWarning", nullptr}}));

  // Saved again without tools and with a purpose: overwritten, the empty list on the key's line.
  completed("agents.save", {{"name", "sorter"}, {"content", "Sort."}, {"purposeTag", "tidy \"up\""}});
  EXPECT_EQ(test::read_text_file(folder / "manifest.json"),
            "{\n  \"allowedTools\": [],\n  \"allowedSkills\": [],\n  \"allowedMcpServers\": [],\n"
            "  \"purposeTag\": \"tidy \\\"up\\\"\"\n}");
}

TEST_F(SubAgentSave, OversizedPersonaAndHiddenNamesAreRefusedBeforeAnythingIsWritten) {
  // One byte over the cap is the smallest text that must be refused.
  const std::string big(kAgentContentMaxBytes + 1, 'x');
  auto oversized = agent_save("big", big, AgentManifest{});
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().message, "agent content is 32769 bytes; cap is 32768 bytes");
  auto hidden = agent_save(".hidden", "x", AgentManifest{});
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().code, "invalid_request");
  // Both refusals come before the agents folder is created.
  EXPECT_FALSE(fs::exists(data() / "agents"));
}

TEST(AgentManifestReading, ReadsWhatTheWriterWritesAndRefusesDuplicatesWrongTypesAndTrailingText) {
  const AgentManifest full{{"a", "b"}, {"s"}, {}, "tag"};
  EXPECT_EQ(parse_agent_manifest(agent_manifest_text(full)), full);
  // Missing lists and a null tag read as the defaults, and an unknown key is ignored rather than
  // refused.
  EXPECT_EQ(parse_agent_manifest(R"({"purposeTag":null,"other":1})"), AgentManifest{});
  // A repeated key is refused, so neither of two competing lists can win silently. The others are
  // a string in place of a list, a number inside one, a number as tag, a second value after the
  // first, and an array at the top.
  for (const char* bad : {R"({"allowedTools":["a"],"allowedTools":["b"]})", R"({"allowedTools":"a"})",
                          R"({"allowedTools":[1]})", R"({"purposeTag":3})", R"({} {})", R"([])"}) {
    EXPECT_FALSE(parse_agent_manifest(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zorvik::skills
