// Instruction embeddings: which rows need one, the backfill against a loopback proxy that
// speaks the embeddings format, and the context report that brings them up to date first.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context/instruction_fixtures.h"
#include "core/context/instructions/embeddings.h"
#include "core/context/instructions/index.h"
#include "core/context/turn_context_report.h"
#include "core/foundation/local_tool_credentials.h"
#include "support/loopback_tls_server.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::context {
namespace {

using zorvik::test::LoopbackTlsServer;
using zorvik::test::ScopedEnv;
using zorvik::test::ServerExchange;

// A proxy that embeds every text as [1, 0.5, 0.25], except texts holding "REFUSE".
struct EmbeddingProxy {
  EmbeddingProxy()
      : server([](ServerExchange& ex) {
          const Json request = Json::parse(ex.request().body);
          if (request["input"].get<std::string>().find("REFUSE") != std::string::npos) {
            ex.send_whole(500, "application/json", R"({"error":{"message":"no"}})");
            return;
          }
          ex.send_whole(200, "application/json", R"({"object":"list","data":[{"index":0,"embedding":[1,0.5,0.25]}]})");
        }),
        trust(server.ca_pem()),
        address("ZORVIK_MODEL_PROXY_URL", server.url("/v1")) {}
  std::vector<std::string> inputs() const {
    std::vector<std::string> texts;
    for (const auto& r : server.requests()) texts.push_back(Json::parse(r.body)["input"].get<std::string>());
    return texts;
  }
  LoopbackTlsServer server;
  zorvik::test::TrustedCa trust;
  ScopedEnv address;
};

TEST(InstructionEmbeddings, NeedsAnEmbeddingUnlessHashModelAndVectorAreCurrent) {
  const auto current = test::make_record("a.current", "alpha");
  const auto no_vector = test::make_record("b.no-vector", "beta");
  const auto other_model = test::make_record("c.other-model", "gamma");
  test::FixtureStore store({{current, {std::string(kInstructionEmbeddingModel), std::vector<float>{1}}},
                            {no_vector, {std::string(kInstructionEmbeddingModel), std::nullopt}},
                            {other_model, {std::string("other/model"), std::vector<float>{1}}}});
  const auto& db = store.registry().connection;
  const std::string model(kInstructionEmbeddingModel);
  auto needs_embedding = EmbeddingNeedCheck::prepare(db).value();
  EXPECT_FALSE(needs_embedding("a.current", current.content_hash, model).value());
  EXPECT_TRUE(needs_embedding("a.current", sha256_hex_text("changed"), model).value());
  EXPECT_TRUE(needs_embedding("b.no-vector", no_vector.content_hash, model).value());
  EXPECT_TRUE(needs_embedding("c.other-model", other_model.content_hash, model).value());
  EXPECT_TRUE(needs_embedding("d.absent", "x", model).value());
}

TEST(InstructionEmbeddings, ARefusedRequestSkipsOnlyItsRecord) {
  EmbeddingProxy proxy;
  auto first = test::make_record("a.first", "one");
  auto refused = test::make_record("b.refused", "REFUSE two");
  auto third = test::make_record("c.third", "three");
  test::FixtureStore store({{first, {}}, {refused, {}}, {third, {}}});
  const SecretString bearer("tenant-token-0123456789");
  auto stored = embed_missing_instructions(store.registry(), proxy.server.url("/v1"), bearer);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, 2u);
  EXPECT_EQ(proxy.inputs(), (std::vector<std::string>{"a.first\none", "b.refused\nREFUSE two", "c.third\nthree"}));
  const auto requests = proxy.server.requests();
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tenant-token-0123456789");
  EXPECT_EQ(Json::parse(requests[0].body)["model"], "openai/text-embedding-3-large");
  EXPECT_EQ(test::query_text(store.registry().connection,
                             "SELECT embedding_json FROM instruction_records WHERE instruction_id = ?1", "a.first"),
            "[1,0.5,0.25]");

  // Only the refused record is asked for again.
  auto again = embed_missing_instructions(store.registry(), proxy.server.url("/v1"), bearer);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(proxy.inputs().size(), 4u);
}

TEST(InstructionEmbeddings, BackfillWithoutAProxyDegradesSendsNothingAndMayStartAgain) {
  zorvik::test::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", std::nullopt);
  ::testing::internal::CaptureStderr();
  const BackfillOutcome outcome = backfill_instruction_embeddings(SecretString("tenant-token-0123456789"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(err.starts_with("[kelvar-context] embedding warm degraded: ")) << err;

  // A failed run clears the start flag, so a later turn starts a new one.
  ASSERT_TRUE(start_instruction_embedding_backfill(SecretString("tenant-token-0123456789")));
  bool restarted = false;
  for (int i = 0; i < 200 && !restarted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    restarted = start_instruction_embedding_backfill(SecretString("tenant-token-0123456789"));
  }
  EXPECT_TRUE(restarted);
  // The run started last works in the background and reads the proxy's address when it asks:
  // left running, it would embed through the next test's proxy, in that test's home.
  EXPECT_TRUE(zorvik::test::wait_until([] { return !instruction_embedding_backfill_running(); }, 30));
}

TEST(InstructionEmbeddings, BackfillEmbedsTheCompiledStoreOncePerProcess) {
  zorvik::test::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  EmbeddingProxy proxy;
  ::testing::internal::CaptureStderr();
  const BackfillOutcome outcome = backfill_instruction_embeddings(SecretString("tenant-token-0123456789"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.ok);
  EXPECT_GT(outcome.stored, 0u);
  EXPECT_EQ(err, "[kelvar-context] embedded " + std::to_string(outcome.stored) + " instruction(s)\n");

  // Everything is current now: no request and no line.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(backfill_instruction_embeddings(SecretString("tenant-token-0123456789")).stored, 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(proxy.inputs().size(), outcome.stored);

  // A run that succeeded keeps the process from starting another.
  ASSERT_TRUE(start_instruction_embedding_backfill(SecretString("tenant-token-0123456789")));
  EXPECT_FALSE(start_instruction_embedding_backfill(SecretString("tenant-token-0123456789")));
  // The started run works in the background: it must end before its proxy and home go away.
  EXPECT_TRUE(zorvik::test::wait_until([] { return !instruction_embedding_backfill_running(); }, 30));
}

class ContextReportWithAccount : public zorvik::test::AccountCredentialTest {
 protected:
  void SetUp() override {
    AccountCredentialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential("tenant-1", "tenant-token-0123456789").has_value());
  }
  zorvik::test::TempDir home_;
  ScopedEnv h_{"HOME", home_.path().string()};
};

TEST_F(ContextReportWithAccount, AliasMatchesSkipEmbeddingsAndOthersEmbedOnce) {
  EmbeddingProxy proxy;
  // "create image" is an alias of the image instruction: no request at all.
  auto aliased = build_turn_context_report("please create image of a cat");
  ASSERT_TRUE(aliased.has_value()) << aliased.error().message;
  EXPECT_EQ(proxy.server.connections(), 0);

  auto first = build_turn_context_report("zqxv wobble");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto after_first = proxy.inputs();
  ASSERT_GT(after_first.size(), 1u);
  EXPECT_EQ(after_first.back(), "zqxv wobble");

  // With every instruction embedded, only the prompt is asked for.
  auto second = build_turn_context_report("zqxv wobble");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(proxy.inputs().size(), after_first.size() + 1);
  EXPECT_EQ(first->contextHash, second->contextHash);
}

TEST_F(ContextReportWithAccount, ARefusedPromptEmbeddingLeavesOutOnlyTheSemanticPart) {
  EmbeddingProxy proxy;
  auto report = build_turn_context_report("REFUSE zqxv");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(proxy.inputs().back(), "REFUSE zqxv");
}

// The fixture gives the test an account credential target of its own, nothing saved in it.
using ContextReportWithoutAccount = zorvik::test::AccountCredentialTest;

TEST_F(ContextReportWithoutAccount, ItSucceedsWithoutEmbeddings) {
  zorvik::test::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  EmbeddingProxy proxy;
  auto report = build_turn_context_report("zqxv wobble");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(proxy.server.connections(), 0);
}

}  // namespace
}  // namespace zorvik::context
