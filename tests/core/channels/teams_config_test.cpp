// The Teams channel's file and the setup's choice of the self-chat: the record as written and
// read back, the files that do not read (and are never replaced by an empty record), the
// generation given to an older file, and which chat of a list is the owner's notes-to-self.
#include "core/channels/teams.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zorvik::channels {
namespace {

namespace fs = std::filesystem;

class TeamsConfigFile : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  fs::path file() const { return home.path() / ".zorvik-studio" / "teams" / "config.json"; }
  void write(const std::string& text) const {
    fs::create_directories(file().parent_path());
    test::write_file(file(), text);
  }
};

TEST_F(TeamsConfigFile, IsWrittenInItsKeyOrderWithTheLedgerAlwaysPresentAndReadsBack) {
  TeamsConfig config;
  config.enabled = true;
  config.selfChatId = "19:self@unq.gbl.spaces";
  ASSERT_TRUE(save_teams_config(config));
  EXPECT_GT(config.createdAt, 0U);
  EXPECT_EQ(config.updatedAt, config.createdAt);
  const std::string text = test::read_text_file(file());
  EXPECT_EQ(text,
            "{\n  \"enabled\": true,\n  \"selfChatId\": \"19:self@unq.gbl.spaces\",\n  \"ownerUserId\": null,\n"
            "  \"bindingGeneration\": null,\n  \"lastSeen\": null,\n  \"sentLedger\": [],\n  \"createdAt\": " +
                std::to_string(config.createdAt) + ",\n  \"updatedAt\": " + std::to_string(config.updatedAt) + "\n}");
  EXPECT_EQ(test::mode_of(file()) & 0077, 0U);
  auto loaded = load_teams_config();
  ASSERT_TRUE(loaded) << test::outcome(loaded.error());
  EXPECT_EQ(*loaded, config);
}

TEST_F(TeamsConfigFile, FilesThatDoNotReadAreIoParseErrorsAndStayAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a key twice", R"({"enabled":true,"enabled":false,"createdAt":1,"updatedAt":1})"},
      {"enabled missing", R"({"createdAt":1,"updatedAt":1})"},
      {"updatedAt missing", R"({"enabled":true,"createdAt":1})"},
      {"a mistyped id", R"({"enabled":true,"selfChatId":7,"createdAt":1,"updatedAt":1})"},
      {"a mistyped ledger entry", R"({"enabled":true,"sentLedger":["a",2],"createdAt":1,"updatedAt":1})"},
      {"text after the object", R"({"enabled":true,"createdAt":1,"updatedAt":1} x)"},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write(text);
    auto loaded = load_teams_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, "io");
    EXPECT_TRUE(loaded.error().message.starts_with("parse config: ")) << loaded.error().message;
    // No writer replaces it: not the ledger, not the switch-off.
    auto changed = update_teams_config([](TeamsConfig& c) -> Result<void> {
      c.sentLedger.push_back("x");
      return {};
    });
    EXPECT_FALSE(changed);
    EXPECT_FALSE(teams_disable());
    EXPECT_EQ(test::read_text_file(file()), text);
  }
  auto mistyped = parse_teams_config(R"({"enabled":true,"selfChatId":7,"createdAt":1,"updatedAt":1})");
  ASSERT_FALSE(mistyped);
  EXPECT_NE(mistyped.error().message.find("struct TeamsConfig"), std::string::npos) << mistyped.error().message;
}

TEST_F(TeamsConfigFile, AnOlderBoundFileGainsAGenerationOnItsFirstLoadAndKeepsIt) {
  write(R"({"enabled":true,"selfChatId":"chat","ownerUserId":"me","lastSeen":"2025-03-01T10:00:05Z","createdAt":5,)"
        R"("updatedAt":5,"unknown":1})");
  auto first = load_teams_config();
  ASSERT_TRUE(first) << test::outcome(first.error());
  ASSERT_TRUE(first->bindingGeneration);
  EXPECT_EQ(first->bindingGeneration->size(), 32U);
  EXPECT_EQ(first->bindingGeneration->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->createdAt, 5U);
  auto second = load_teams_config();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bindingGeneration, first->bindingGeneration);
  EXPECT_EQ(second->lastSeen, "2025-03-01T10:00:05Z");
  // An unbound file gets none.
  write(R"({"enabled":false,"selfChatId":"chat","createdAt":5,"updatedAt":5})");
  auto unbound = load_teams_config();
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(unbound->bindingGeneration);
}

TEST_F(TeamsConfigFile, TheSwitchOffUnbindsTheChatAndKeepsTheLedger) {
  TeamsConfig config;
  config.enabled = true;
  config.selfChatId = "chat";
  config.ownerUserId = "me";
  config.bindingGeneration = std::string(32, 'a');
  config.lastSeen = "2025-03-01T10:00:05Z";
  config.sentLedger = {"m1", "m2"};
  ASSERT_TRUE(save_teams_config(config));
  ASSERT_TRUE(teams_disable());
  auto after = load_teams_config();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->enabled);
  EXPECT_FALSE(after->selfChatId);
  EXPECT_FALSE(after->ownerUserId);
  EXPECT_FALSE(after->bindingGeneration);
  EXPECT_EQ(after->sentLedger, config.sentLedger);
  EXPECT_EQ(after->lastSeen, config.lastSeen);
}

GraphChat chat(std::string id, std::optional<std::string> type, std::optional<std::vector<GraphChatMember>> members) {
  return GraphChat{std::move(id), std::move(type), std::move(members)};
}

TEST(TeamsSelfChat, IsTheFirstOneOnOneChatWhoseMembersAreAllTheOwner) {
  const std::string me = "user-me";
  const GraphChatMember mine{me}, other{"user-other"}, nobody{std::nullopt};
  struct Case {
    std::string name;
    std::vector<GraphChat> chats;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"after a chat with another person",
       {chat("with-other", "oneOnOne", std::vector{mine, other}), chat("self", "oneOnOne", std::vector{mine})},
       "self"},
      {"the first of two",
       {chat("a", "oneOnOne", std::vector{mine}), chat("b", "oneOnOne", std::vector{mine, mine})},
       "a"},
      {"a group of the owner alone", {chat("group", "group", std::vector{mine})}, std::nullopt},
      {"another case of the type", {chat("x", "OneOnOne", std::vector{mine})}, std::nullopt},
      {"no type", {chat("x", std::nullopt, std::vector{mine})}, std::nullopt},
      {"an empty member list", {chat("x", "oneOnOne", std::vector<GraphChatMember>{})}, std::nullopt},
      {"no member list", {chat("x", "oneOnOne", std::nullopt)}, std::nullopt},
      {"a member without a user id", {chat("x", "oneOnOne", std::vector{nobody})}, std::nullopt},
      {"a member of another case", {chat("x", "oneOnOne", std::vector{GraphChatMember{"USER-ME"}})}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_teams_self_chat(c.chats, me), c.chosen);
  }
}

TEST(TeamsSelfChat, TheChatListReadsAMissingValueAsEmptyAndRefusesAChatWithoutId) {
  auto empty = parse_graph_chat_list(R"({"@odata.count":0})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto read = parse_graph_chat_list(
      R"({"value":[{"id":"c1","chatType":"oneOnOne","members":[{"userId":"u"},{"userId":null,"x":1}]}]})");
  ASSERT_TRUE(read) << test::outcome(read.error());
  ASSERT_EQ(read->size(), 1U);
  ASSERT_TRUE((*read)[0].members);
  EXPECT_EQ((*read)[0].members->size(), 2U);
  EXPECT_FALSE((*read)[0].members->at(1).userId);
  for (const char* bad : {R"({"value":[{"chatType":"oneOnOne"}]})", R"({"value":[{"id":"c","members":{}}]})",
                          R"({"value":[{"id":"c","members":[{"userId":3}]}]})", R"({"value":{}})", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_graph_chat_list(bad));
  }
  auto named = parse_graph_chat_list(R"({"value":[{"id":"c","members":[{"userId":3}]}]})");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message.find("struct GraphChatMember"), std::string::npos) << named.error().message;
}

}  // namespace
}  // namespace zorvik::channels
