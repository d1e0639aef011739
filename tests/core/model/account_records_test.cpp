// Account and provider records: the billing status reader and writer, catalogue entries,
// the catalogue match rule and the bring-your-own key arguments.
#include <gtest/gtest.h>

#include <vector>

#include "core/foundation/command_call.h"
#include "core/model/billing.h"
#include "core/model/byo_key.h"
#include "core/model/provider_catalog.h"

namespace zorvik {
namespace {

TEST(BillingStatus, AbsentMembersAreWrittenBackAsNull) {
  auto status = model::read_billing_status(R"({"tenantId":"t-1","extra":{"any":[1,2]}})");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->tenantId, "t-1");
  EXPECT_FALSE(status->tier.has_value());
  EXPECT_EQ(model::write_billing_status(*status),
            R"({"tenantId":"t-1","tier":null,"unbilledCents":null,"rechargeThresholdCents":null,)"
            R"("minRechargeThresholdCents":null,"maxRechargeThresholdCents":null,"hasPaymentMethod":null,)"
            R"("byoConfigured":null,"stripeCustomerId":null,"subscriptionId":null,"subscriptionStatus":null,)"
            R"("comp":null,"last5Charges":[]})");
}

TEST(BillingStatus, ChargesComeBackExactlyAsSent) {
  auto status = model::read_billing_status(
      R"({"unbilledCents":-5,"comp":true,"tier":null,"last5Charges":[{"z":1,"a":"x"},7,null]})");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->unbilledCents, -5);
  EXPECT_EQ(status->comp, true);
  const std::string written = model::write_billing_status(*status);
  EXPECT_NE(written.find(R"("last5Charges":[{"z":1,"a":"x"},7,null])"), std::string::npos) << written;
}

TEST(BillingStatus, RefusesWhatTheRecordCannotHold) {
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"last5Charges":null})", "last5Charges"},
      {R"({"unbilledCents":1.5})", "unbilledCents"},
      {R"({"unbilledCents":9223372036854775808})", "unbilledCents"},
      {R"({"unbilledCents":-9223372036854775809})", "unbilledCents"},
      {R"({"tier":"a","tier":"b"})", "tier"},
      {R"({"hasPaymentMethod":"yes"})", "hasPaymentMethod"},
      {R"({"tier":"a"} x)", ""},
      {R"([])", ""},
  };
  for (const auto& [text, names] : refused) {
    auto status = model::read_billing_status(text);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_NE(status.error().message.find(names), std::string::npos) << status.error().message;
  }
  EXPECT_TRUE(model::read_billing_status(R"({"unbilledCents":9223372036854775807})").has_value());
}

TEST(AccountError, IsAnObjectWithKindThenMessage) {
  EXPECT_EQ(json_text(*foundation::command_error_to_value({"network", "The service is unreachable."})),
            R"({"kind":"network","message":"The service is unreachable."})");
  EXPECT_EQ(json_text(*foundation::command_error_to_value({"auth", "x"})), R"({"kind":"auth","message":"x"})");
  EXPECT_FALSE(foundation::command_error_to_value({"auth", "\xff"}).has_value());
}

model::ProviderCatalogEntry oauth_entry() {
  return {"notes",
          "Note Board",
          "Shared  notes\u3000and boards",
          "https://mcp.example/notes",
          model::OAuthAuth{{"read", "write"}, std::nullopt, std::nullopt},
          std::nullopt};
}

TEST(ProviderCatalog, EntriesAreWrittenInFieldOrderWithNulls) {
  EXPECT_EQ(json_text(model::provider_catalog_entry_json(oauth_entry())),
            R"({"key":"notes","label":"Note Board","blurb":"Shared  notes)"
            "\u3000"
            R"(and boards",)"
            R"("mcp_server_url":"https://mcp.example/notes","auth":{"kind":"oauth","scopes":["read","write"],)"
            R"("metadata_fallback":null,"preregistered_client":null},"docs_url":null})");
  model::ProviderCatalogEntry keyed{
      "keyed", "Keyed", "b", "https://k", model::ApiKeyAuth{"https://k/keys", "Paste it.", {"kk_"}}, "https://k/docs"};
  std::string out = "[";
  model::provider_catalog_entry_to_json(keyed, out);
  EXPECT_EQ(out, R"([{"key":"keyed","label":"Keyed","blurb":"b","mcp_server_url":"https://k",)"
                 R"("auth":{"kind":"api_key","key_generation_url":"https://k/keys","guidance":"Paste it.",)"
                 R"("clipboard_prefix_hints":["kk_"]},"docs_url":"https://k/docs"})");
}

TEST(ProviderCatalog, MatchesKeyLabelOrAnyBlurbWord) {
  const auto entry = oauth_entry();
  struct Case {
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"connect mynotesapp", true},  // key inside a longer word
      {"open note board please", true},
      {"share and tell", true},  // "and" from the blurb, however common
      {"boards", true},
      {"something else entirely", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model::provider_entry_matches(c.text, entry), c.match) << c.text;
}

TEST(ByoKey, ReadsProviderAndKeyAndNamesWhatIsMissing) {
  auto ok = model::read_save_byo_key_args(Json::parse(R"({"provider":"openai","key":"k","x":1})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->provider, "openai");
  EXPECT_EQ(model::read_save_byo_key_args(Json::parse(R"({"provider":"openai"})")).error().message,
            "missing field `key`");
  EXPECT_NE(model::read_save_byo_key_args(Json::parse(R"({"provider":1,"key":"k"})")).error().message.find("provider"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvik
