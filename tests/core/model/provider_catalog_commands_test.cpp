// The provider catalogue commands: the nine entries as the pages receive them, look-up by key in
// any letter case, and the suggestions for a free text.
#include <gtest/gtest.h>

#include "core/model/account_commands_fixture.h"
#include "core/model/provider_catalog.h"
#include "support/test_support.h"

namespace zorvik {
namespace {

using test::outcome_text;
using test::run_model_command;

TEST(ProviderCatalogCommands, ListHoldsTheNineEntriesInOrder) {
  test::ScopedEnv domain("ZORVIK_PRODUCT_DOMAIN", "maker.test");
  auto list = run_model_command("provider_catalog_list");
  ASSERT_TRUE(list) << outcome_text(list);
  ASSERT_TRUE(list->is_array());
  std::vector<std::string> keys;
  for (const auto& entry : *list) keys.push_back(entry["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"zorvik", "quillmere", "notion", "linear", "github", "slack", "stripe",
                                            "openai", "anthropic"}));
  for (const auto& entry : *list) {
    const std::string kind = entry["auth"]["kind"].get<std::string>();
    EXPECT_EQ(kind, entry["key"] == "openai" || entry["key"] == "anthropic" ? "api_key" : "oauth") << entry["key"];
    EXPECT_TRUE(entry["mcp_server_url"].get<std::string>().starts_with("https://")) << entry["key"];
  }
  EXPECT_EQ(
      json_text((*list)[0]),
      R"({"key":"zorvik","label":"Zorvik AI","blurb":"Voice + chat agent platform you deploy to your customers",)"
      R"("mcp_server_url":"https://mcp.maker.test/v1","auth":{"kind":"oauth","scopes":["read_agents","write_agents"],)"
      R"("metadata_fallback":null,"preregistered_client":null},"docs_url":"https://maker.test/docs/mcp"})");
  const auto& openai = (*list)[7]["auth"];
  EXPECT_EQ(openai["key_generation_url"], "https://platform.openai.com/api-keys");
  EXPECT_EQ(json_text(openai["clipboard_prefix_hints"]), R"(["sk-"])");
  EXPECT_EQ(json_text((*list)[8]["auth"]["clipboard_prefix_hints"]), R"(["sk-ant-"])");
}

// Without a product domain the maker's own services have no address to offer, and no other.
TEST(ProviderCatalogCommands, MakerEntriesHaveNoAddressWithoutAProductDomain) {
  test::ScopedEnv domain("ZORVIK_PRODUCT_DOMAIN", std::nullopt);
  const auto entries = model::provider_catalog_entries();
  ASSERT_EQ(entries.size(), 9u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].mcp_server_url.empty(), i < 2) << entries[i].key;
    EXPECT_EQ(entries[i].docs_url.has_value(), i >= 2) << entries[i].key;
  }
}

TEST(ProviderCatalogCommands, LookupFoldsCaseAndAnswersNullForNoEntry) {
  struct Case {
    const char* key;
    const char* found;  // nullptr: null
  };
  const Case cases[] = {
      {"GitHub", "github"}, {"ANTHROPIC", "anthropic"}, {"git", nullptr}, {"", nullptr}, {" github", nullptr}};
  for (const auto& c : cases) {
    auto answer = run_model_command("provider_catalog_lookup", Json{{"key", c.key}});
    ASSERT_TRUE(answer) << outcome_text(answer);
    if (c.found == nullptr) {
      EXPECT_TRUE(answer->is_null()) << c.key;
    } else {
      EXPECT_EQ((*answer)["key"], c.found) << c.key;
    }
  }
  EXPECT_EQ(outcome_text(run_model_command("provider_catalog_lookup", Json::object())),
            R"("command provider_catalog_lookup missing required key key")");
  EXPECT_EQ(outcome_text(run_model_command("provider_catalog_lookup", Json{{"key", 3}})),
            R"("invalid args `key` for command `provider_catalog_lookup`: invalid type: a number, expected a string")");
}

TEST(ProviderCatalogCommands, MatchSuggestsEveryEntryTheTextMentions) {
  struct Case {
    const char* text;
    const char* keys;
  };
  const Case cases[] = {
      {"Linear", R"(["notion","linear"])"},  // Notion's blurb word "in" is inside "linear"
      {"own", R"(["openai","anthropic"])"},
      {"NOTION", R"(["notion"])"},
      {"xyz", "[]"},
      {"", "[]"},
      {"ask GITHUB and stripe", R"(["github","stripe"])"},
  };
  for (const auto& c : cases) {
    auto answer = run_model_command("provider_catalog_match", Json{{"text", c.text}});
    ASSERT_TRUE(answer) << outcome_text(answer);
    EXPECT_EQ(json_text(*answer), std::string(R"({"suggestedKeys":)") + c.keys + "}") << c.text;
  }
  EXPECT_EQ(outcome_text(run_model_command("provider_catalog_match", Json{{"text", nullptr}})),
            R"("invalid args `text` for command `provider_catalog_match`: invalid type: null, expected a string")");
}

}  // namespace
}  // namespace zorvik
