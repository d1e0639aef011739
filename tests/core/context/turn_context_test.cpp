// The turn's instruction context: the kernel, the model route and its reasons, rendering with
// its markup escaping and budget, and the sealed context hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/context/turn_context.h"
#include "support/test_support.h"

namespace zorvik::context {
namespace {

using model::ModelRole;

// Each test opens its own registry in its own temporary home. Members are destroyed in reverse
// order, so the registry goes before the directory it was opened in.
class TurnContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = open_instruction_registry_in(home_.path() / ".zorvik-studio");
    ASSERT_TRUE(reg.has_value()) << reg.error().message;
    registry_ = std::move(*reg);
  }
  InstructionContext assemble(const std::string& prompt) {
    // The facts and the assembly must use the same registry, since the facts carry the alias
    // matches found in these records.
    auto context = assemble_instruction_context(read_prompt_facts(prompt, registry_.records), registry_,
                                                ContextBudgets{}, std::nullopt);
    // This check is not fatal: after a failure the test goes on with an empty context, so later
    // mismatches in the log follow from this message.
    EXPECT_TRUE(context.has_value()) << (context ? "" : context.error().message);
    return context.value_or(InstructionContext{});
  }
  test::TempDir home_;
  InstructionRegistry registry_;
};

// Joins n copies with single spaces and none at the ends, so words(3) is "word word word" and the
// word count is exactly n; zero gives an empty string.
std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + std::string("word");
  return text;
}

TEST(Kernel, TextAndDigestAreFixed) {
  EXPECT_EQ(kernel_text().size(), 2329u);
  EXPECT_TRUE(kernel_text().starts_with("You are Quillmere: one governed entity"));
  // The digest covers the version line and its newline as well as the text, so a new version
  // string changes it even when the text stays.
  EXPECT_EQ(kernel_digest(), sha256_hex_text(std::string("kelvar-context-v1\n") + std::string(kernel_text())));
}

TEST_F(TurnContextTest, RoutesByWhatThePromptAsks) {
  struct Case {
    std::string prompt;
    std::optional<std::string> routing;  // ZORVIK_QUORIN_ROUTING
    ModelRole role;
    const char* reason;
    // Independent of the role: "Please send the report" stays governed when the routing switch
    // moves it to Brenn, and "sync my notes" goes to Quorin ungoverned.
    bool governed;
  };
  // Several rows sit on the edge of a rule. 79 words stay on Brenn and 80 go to Quorin; "gpt-6.5"
  // still counts as naming gpt-6, while "gpt-6x" does not. "false", "FALSE" and "0" turn Quorin
  // off, and asking for the model by name does not override that.
  const std::vector<Case> cases = {
      {"hello", std::nullopt, ModelRole::Brenn, "brenn_default", false},
      {"Please send the report", std::nullopt, ModelRole::Quorin, "quorin_demanding_turn", true},
      {"Please send the report", "false", ModelRole::Brenn, "brenn_quorin_routing_disabled", true},
      {"Refund the order", std::nullopt, ModelRole::Quorin, "quorin_demanding_turn", true},
      {"destroy the cache", std::nullopt, ModelRole::Quorin, "quorin_demanding_turn", false},
      {"destroy the cache", "0", ModelRole::Brenn, "brenn_quorin_routing_disabled", false},
      {"use gpt-6 for this", std::nullopt, ModelRole::Quorin, "quorin_owner_requested", false},
      {"which is the Frontier Model", std::nullopt, ModelRole::Quorin, "quorin_owner_requested", false},
      {"try gpt-6.5 here", std::nullopt, ModelRole::Quorin, "quorin_owner_requested", false},
      {"try gpt-6x here", std::nullopt, ModelRole::Brenn, "brenn_default", false},
      {"use gpt-6 for this", "FALSE", ModelRole::Brenn, "brenn_quorin_routing_disabled", false},
      {"sync my notes", std::nullopt, ModelRole::Quorin, "quorin_demanding_turn", false},
      {words(79), std::nullopt, ModelRole::Brenn, "brenn_default", false},
      {words(80), std::nullopt, ModelRole::Quorin, "quorin_demanding_turn", false},
      {words(80), "false", ModelRole::Brenn, "brenn_quorin_routing_disabled", false},
      {"make an image of a harbour", std::nullopt, ModelRole::Quorin, "quorin_demanding_turn", true},
  };
  for (const auto& c : cases) {
    // Set before assembling, because the route depends on it, and scoped to one pass of the loop
    // so that a row's value does not carry into the next.
    test::ScopedEnv routing("ZORVIK_QUORIN_ROUTING", c.routing);
    const InstructionContext context = assemble(c.prompt);
    EXPECT_EQ(context.route.role, c.role) << c.prompt;
    EXPECT_EQ(context.route.reason, c.reason) << c.prompt;
    EXPECT_EQ(context.route.governedAction, c.governed) << c.prompt;
    EXPECT_EQ(context.route.officialModelId,
              c.role == ModelRole::Quorin ? "openai/gpt-6-quorin" : "openai/gpt-5.6-brenn");
    EXPECT_EQ(context.call_settings.output_token_cap, c.role == ModelRole::Quorin ? 64000u : 32000u);
    // The role's enum value fills the second and third flag bytes, so reordering ModelRole changes
    // the settings and fails here.
    const auto ordinal = static_cast<std::uint8_t>(c.role);
    EXPECT_EQ(context.call_settings.flags, (std::array<std::uint8_t, 4>{1, ordinal, ordinal, 32}));
  }
}

TEST_F(TurnContextTest, GovernedPromptsCarryTheMandatoryPolicies) {
  const InstructionContext context = assemble("Please send the report");
  std::vector<std::string> mandatory;
  for (const auto& s : context.selected) {
    if (s.mandatory) mandatory.push_back(s.instruction_id);
  }
  EXPECT_FALSE(mandatory.empty());
  EXPECT_EQ(context.mode, "shadow");
  EXPECT_EQ(context.total_tokens, context.kernel_tokens + context.retrieval_used_tokens);
}

TEST_F(TurnContextTest, RenderingEscapesMarkupAndFiltersByTrust) {
  InstructionContext context = assemble("hello");
  SelectedInstruction odd;
  odd.instruction_id = "x<\"id\">";
  // This text already looks escaped. Its ampersand must be escaped once more, or a reader would
  // decode the entity and see something other than what was written.
  odd.content = "&lt; 'quoted' & more";
  odd.provenance.source = "a&b";
  odd.trust = InstructionTrust::User;
  context.selected = {odd};
  const std::string all = render_system_context(context, InstructionTrust::ExternalContent).value();
  EXPECT_NE(
      all.find("<instruction id=\"x&lt;&quot;id&quot;&gt;\" source=\"a&amp;b\" trust=\"User\" required=\"false\">\n"
               "&amp;lt; &#39;quoted&#39; &amp; more\n</instruction>"),
      std::string::npos)
      << all;
  EXPECT_TRUE(all.starts_with("[Quillmere sealed kernel version=kelvar-context-v1 sha256=" + kernel_digest() + "]\n"));
  EXPECT_TRUE(
      all.ends_with("\n\n[Internal route role=Brenn model=openai/gpt-5.6-brenn reason=brenn_default governed=false]"));
  // At the TenantPolicy level the User instruction is dropped, yet the section heading stays, with
  // the route line directly after it.
  const std::string tenant = render_system_context(context, InstructionTrust::TenantPolicy).value();
  EXPECT_EQ(tenant.find("<instruction"), std::string::npos);
  EXPECT_NE(tenant.find("[Policy-closed instructions; authenticated by the Quillmere host]\n\n[Internal route"),
            std::string::npos);
}

TEST_F(TurnContextTest, RenderingRefusesMoreThanFifteenHundredTokens) {
  InstructionContext context = assemble("hello");
  // Rendering goes by this stored field and does not count the text again: the same context passes
  // at 1500 and is refused at 1501.
  context.total_tokens = 1500;
  EXPECT_TRUE(render_system_context(context, InstructionTrust::ExternalContent).has_value());
  context.total_tokens = 1501;
  auto refused = render_system_context(context, InstructionTrust::ExternalContent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "total context token budget exceeded: 1501 > 1500");
}

TEST_F(TurnContextTest, BudgetsAreCheckedKernelFirst) {
  const PromptFacts hello = read_prompt_facts("hello", registry_.records);
  // The first figure limits the kernel and the third the whole. Ten is too small for the kernel,
  // so its error comes back; 600 below lets the kernel through, and the total of 100 then fails.
  auto kernel = assemble_instruction_context(hello, registry_, ContextBudgets{10, 900, 1500}, std::nullopt);
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().message,
            "kernel token budget exceeded: " + std::to_string(estimate_tokens(kernel_text())) + " > 10");
  auto total = assemble_instruction_context(hello, registry_, ContextBudgets{600, 900, 100}, std::nullopt);
  ASSERT_FALSE(total.has_value());
  EXPECT_TRUE(total.error().message.starts_with("total context token budget exceeded: "));
}

TEST_F(TurnContextTest, SealingHashesTheRenderedTextAndTheImageScope) {
  const InstructionContext context = assemble("make an image of a harbour");
  const TurnContextReport plain = seal_turn_context(context, std::nullopt);
  // The image scope enters the hash but not the rendered text, so two turns with identical text
  // get different hashes when one carries a scope.
  const TurnContextReport scoped = seal_turn_context(context, std::string("make an image of a harbour"));
  EXPECT_EQ(plain.contextHash, sha256_hex_text("kelvar-context-v1\n" + plain.systemContext));
  EXPECT_NE(plain.contextHash, scoped.contextHash);
  EXPECT_EQ(plain.systemContext, scoped.systemContext);
  ASSERT_EQ(plain.selectedInstructionIds.size(), context.selected.size());
  const std::string json = json_text(turn_context_report_json(plain));
  // Raw text is compared, so key order and spacing count. The role is lower case here, while the
  // rendered route line capitalises it.
  EXPECT_TRUE(
      json.starts_with("{\"ok\":true,\"contextHash\":\"" + plain.contextHash + "\",\"selectedInstructionIds\":["));
  EXPECT_NE(json.find(",\"route\":{\"role\":\"quorin\",\"officialModelId\":\"openai/gpt-6-quorin\","
                      "\"reason\":\"quorin_demanding_turn\",\"governedAction\":true},\"estimatedTotalTokens\":"),
            std::string::npos);
}

TEST(Phrases, AreFoundInTheFullyLowerCasedTextWithoutWordBoundaries) {
  constexpr std::string_view kPhrases[] = {"send", "change access"};
  // "SENDER" matches because "send" is sought as a plain substring; "change the access" fails
  // because a phrase's words must be adjacent.
  EXPECT_TRUE(contains_any_phrase("Ask the SENDER", kPhrases));
  EXPECT_TRUE(contains_any_phrase("CHANGE\u0020ACCESS now", kPhrases));
  EXPECT_FALSE(contains_any_phrase("change the access", kPhrases));
  EXPECT_FALSE(contains_any_phrase("", kPhrases));
}

TEST(ContextErrors, DisplayTexts) {
  EXPECT_EQ(grant_failed_error(tool_error_new("invalid_hash", "invalid context hash")).message,
            "context grant failed: invalid context hash");
  EXPECT_EQ(mandatory_budget_error(950, 900).message,
            "mandatory instruction closure needs 950 tokens but budget is 900");
  // Escaping is not idempotent: a second pass escapes the ampersands of the first, so text must go
  // through it just once.
  EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace zorvik::context
