// Contract selection for the planner (keyword scores, the 22-contract and 14336-byte limits,
// the framing text) and the entries of the argument repair request.
#include <gtest/gtest.h>

#include "core/engine/tool_contracts.h"

namespace zorvik::engine {
namespace {

// The selected contracts of a contracts text, parsed, and the names listed after them.
struct Framed {
  // Parsed from the JSON array that stands between the two fixed sentences.
  Json selected;
  // The names as one string joined by ", ", so tests can compare their order as well as their
  // presence.
  std::string others;
  // Keeps its leading newline, and stays empty when nothing follows the line of names.
  std::string tail;
};

// Cuts the text at its two fixed sentences, which are matched to the byte, so a change to the
// planner's wording fails every test that comes through here.
Framed unframe(const std::string& text) {
  const std::string head =
      "Tool contracts (exact input schemas; args must validate against `input` before dispatch):\n";
  const std::string middle =
      "\nOther available tools (name only; their exact contract is supplied if you choose one and the arguments "
      "need repair): ";
  EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  const auto split = text.find(middle);
  EXPECT_NE(split, std::string::npos);
  Framed out;
  out.selected = *parse_json_strict(text.substr(head.size(), split - head.size()));
  const std::string rest = text.substr(split + middle.size());
  const auto line = rest.find('\n');
  out.others = rest.substr(0, line);
  if (line != std::string::npos) out.tail = rest.substr(line);
  return out;
}

// Keeps the order of selection, so comparing the result with a list checks the ranking too.
std::vector<std::string> names_of(const Json& selected) {
  std::vector<std::string> names;
  for (const auto& c : selected) names.push_back(c["name"]);
  return names;
}

// The description is plain letters that need no JSON escaping: each byte more of it makes the
// contract's JSON one byte longer, which the size limits below count on.
broker::AgentToolEntry synthetic(std::string name, std::size_t description_bytes = 10) {
  broker::AgentToolEntry e;
  e.name = std::move(name);
  e.description = std::string(description_bytes, 'd');
  e.input_schema = Json{{"type", "object"}};
  e.governance = "read";
  e.authorization = "standing:routine";
  e.platforms = {"linux"};
  e.descriptor_sha256 = std::string(64, 'a');
  return e;
}

TEST(ToolContracts, CommitAndPushPutsTheNamedGitToolsFirst) {
  const Json no_calls = {{"mode", "zero_tool_execute"}, {"toolCalls", Json::array()}};
  const Framed framed = unframe(classify_tool_groups("Please commit and push the repo", no_calls, nullptr));
  std::vector<std::string> git_tools;
  for (const auto& entry : broker::build_agent_tool_catalog()) {
    if (entry.name.starts_with("git.")) git_tools.push_back(entry.name);
  }
  // Tools with equal scores are expected in name order, so the git tools the prompt does not name
  // follow the two it does alphabetically.
  std::sort(git_tools.begin(), git_tools.end());
  std::vector<std::string> expected = {"git.commit", "git.push"};
  for (const auto& name : git_tools) {
    if (name != "git.commit" && name != "git.push") expected.push_back(name);
  }
  EXPECT_EQ(names_of(framed.selected), expected);
  // 17 is the 9 points git.status also gets from this prompt, plus 8 for the word that names the
  // tool itself.
  EXPECT_EQ(tool_group_score("git.commit", "Please commit and push the repo", {}), 17u);
  EXPECT_EQ(tool_group_score("git.status", "Please commit and push the repo", {}), 9u);
  // A tool whose contract was selected is not named again among the others.
  EXPECT_EQ(framed.others.find("git."), std::string::npos);
  EXPECT_NE(framed.others.find("runtime.status, time.now"), std::string::npos);

  const Json& contract = framed.selected[0];
  EXPECT_EQ(contract["contractSha256"].get<std::string>().size(), 16u);
  std::vector<std::string> keys;
  // The whole list of members is compared, so one added to the planner's contract or dropped from
  // it fails here.
  for (auto it = contract.begin(); it != contract.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"authorization", "contractSha256", "description", "examples", "governance",
                                            "input", "name", "platforms"}));
}

TEST(ToolContracts, Scores) {
  // Two-letter words never count; a hyphenated word counts as its parts.
  EXPECT_EQ(tool_group_score("files.read", "go to read-me", {}), 8u + 3u);
  // The pieces on either side of a space are not joined: "re" and "ad" are two words, both too
  // short to count.
  EXPECT_EQ(tool_group_score("files.read", "re ad", {}), 0u);
  // A tool already called gets 100 on top; a family outside the table gets no keyword points.
  EXPECT_EQ(tool_group_score("vault.get", "vault", {"vault.get"}), 108u);
  // Case does not matter to the score: "enableteams" earns the 8 points for the name enableTeams,
  // and the family's keywords add 3.
  EXPECT_EQ(tool_group_score("channels.enableTeams", "enableteams on teams", {}), 8u + 3u);
}

// The process's own catalogue is scored from facts kept per entry; a copy of it is scored from
// scratch. Both must choose and order alike.
TEST(ToolContracts, TheOwnCatalogueScoresAsACopyOfIt) {
  // Bound by reference on purpose: a copy here would no longer be the process's own catalogue, and
  // the test would compare two scorings from scratch.
  const auto& own = broker::agent_tool_catalog();
  const std::vector<broker::AgentToolEntry> copy(own.begin(), own.end());
  const Json trace = {{"mode", "local_tool_execute"}, {"toolCalls", {{{"toolName", "files.read"}}}}};
  for (const char* prompt : {"Please commit and push the repo", "what time is it", "open the browser page and click",
                             "remember my preference", "xyzzy"}) {
    // The whole texts are compared, so contracts, order and the names left over must all agree.
    EXPECT_EQ(classify_tool_groups_in(own, prompt, trace, nullptr),
              classify_tool_groups_in(copy, prompt, trace, nullptr))
        << prompt;
  }
}

TEST(ToolContracts, NothingMatchedListsEveryNameAndTheManifest) {
  const ManifestTools manifest = {"web.fetch", "files.read"};
  const std::string text = classify_tool_groups("xyzzy", Json::object(), &manifest);
  const Framed framed = unframe(text);
  EXPECT_EQ(framed.selected, Json::array());
  // The manifest does not narrow this list: runtime.status is named although the manifest lacks
  // it, and the restriction is told only in the tail.
  EXPECT_TRUE(framed.others.starts_with("runtime.status, time.now, "));
  EXPECT_EQ(framed.tail, "\nThis is a sub-agent turn: only these tools may be called: files.read, web.fetch");
}

TEST(ToolContracts, UsedToolsComeFirst) {
  // No word of the prompt names vault.list, so its first place comes from the earlier call alone.
  // The entries with a numeric toolName and with none are passed over without failing the
  // selection.
  const Json trace = {{"mode", "local_tool_execute"},
                      {"toolCalls", {{{"toolName", "vault.list"}}, {{"toolName", 7}}, {{"status", "x"}}}}};
  const Framed framed = unframe(classify_tool_groups("read the file", trace, nullptr));
  ASSERT_FALSE(framed.selected.empty());
  EXPECT_EQ(framed.selected[0]["name"], "vault.list");
}

TEST(ToolContracts, SelectionLimits) {
  {
    // 30 tools that all score: 22 contracts, the rest by name in catalogue order.
    std::vector<broker::AgentToolEntry> contracts;
    // Counting from 100 gives every name three digits, so name order equals number order: t100 to
    // t121 fill the 22 places and t122 is the first left over.
    for (int i = 0; i < 30; ++i) contracts.push_back(synthetic("files.t" + std::to_string(100 + i)));
    const Framed framed = unframe(classify_tool_groups_in(contracts, "read", Json::object(), nullptr));
    EXPECT_EQ(framed.selected.size(), 22u);
    EXPECT_EQ(framed.others,
              "files.t122, files.t123, files.t124, files.t125, files.t126, files.t127, files.t128, files.t129");
  }
  {
    // The walk ends at the first contract that would pass 14336 bytes, even when later ones are small.
    std::vector<broker::AgentToolEntry> contracts = {synthetic("files.big", 9000), synthetic("files.bigger", 9000),
                                                     synthetic("files.small")};
    contracts[0].name = "files.read";  // scores 11, ahead of the others' 3
    // files.read takes over 9000 bytes and files.bigger would bring the sum past 18000, so the
    // walk stops there and files.small is never tried.
    const Framed framed = unframe(classify_tool_groups_in(contracts, "read", Json::object(), nullptr));
    EXPECT_EQ(names_of(framed.selected), std::vector<std::string>{"files.read"});
    EXPECT_EQ(framed.others, "files.bigger, files.small");
  }
  {
    // Exactly at the bound still fits.
    auto one = synthetic("files.a");
    const std::size_t base = json_text(planner_contract_json(one)).size();
    // Both names are equally long, so files.b takes base bytes and files.a takes the limit less
    // base. With a base of 200, that is 14136 + 200 = 14336. The sum covers the contracts alone,
    // not the commas between them.
    std::vector<broker::AgentToolEntry> contracts = {synthetic("files.a", 10 + (kMaxContractBytes - 2 * base)),
                                                     synthetic("files.b")};
    const Framed framed = unframe(classify_tool_groups_in(contracts, "read", Json::object(), nullptr));
    EXPECT_EQ(framed.selected.size(), 2u);
    // One byte more makes the sum 14337, and files.b drops out.
    contracts[0].description += "d";
    EXPECT_EQ(unframe(classify_tool_groups_in(contracts, "read", Json::object(), nullptr)).selected.size(), 1u);
  }
}

TEST(ToolContracts, RepairEntries) {
  const std::vector<PlannerToolCall> planned = {
      {"no.such.tool", Json{{"x", 1}}, {}},
      {"files.read", Json{{"path", "notes.txt"}, {"apiToken", "s3cret"}}, "read it"},
  };
  // Only the middle one gives an entry: call 0 names a tool without a contract, and index 2 lies
  // past the two planned calls.
  const std::vector<InvalidCall> invalid = {{0, "unknown"}, {1, "missing field"}, {2, "beyond the plan"}};
  const auto entries = invalid_call_entries(planned, invalid);
  ASSERT_EQ(entries.size(), 1u);
  const Json& entry = entries[0];
  // The index is the call's place in the plan, not in the entries, so it is 1 although this entry
  // comes first.
  EXPECT_EQ(entry["index"], 1);
  EXPECT_EQ(entry["tool"], "files.read");
  EXPECT_EQ(entry["validationError"], "missing field");
  // The arguments are shown as written, secret-looking members included.
  EXPECT_EQ(entry["args"]["apiToken"], "s3cret");
  const auto contract = tool_contract_for("files.read");
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ(entry["contract"]["description"], contract->description);
  EXPECT_EQ(entry["contract"]["input"], contract->input_schema);
  EXPECT_TRUE(entry["contract"]["examples"].is_array());
  // The repair contract holds just these three members, not the eight the planner is shown.
  EXPECT_EQ(entry["contract"].size(), 3u);

  // Unlike scoring, the lookup minds case and wants the exact name.
  EXPECT_FALSE(tool_contract_for("Files.read").has_value());
  EXPECT_FALSE(tool_contract_for("").has_value());
}

}  // namespace
}  // namespace zorvik::engine
