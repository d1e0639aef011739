// The turn's instruction context: the token and byte bounds of the rendering, and when the
// build asks the proxy for a query embedding (and how long it waits for one).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/context/instructions/embeddings.h"
#include "core/engine/instruction_context.h"
#include "platform/runtime.h"
#include "support/loopback_tls_server.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

using zorvik::test::ScopedEnv;
using zorvik::test::ServerExchange;

// Checks the bounds on hand-made contexts and runs the real build against a temporary home and a
// loopback TLS proxy. This helper sets the token count directly and does not derive it from the
// kernel text, so each bound can be reached without touching the other. For the builds, the
// fixtures redirect the home folder and the proxy address through environment variables, which the
// whole process shares, so they must live as long as the work that reads them. The proxy keeps the
// requests it received, and the tests judge by their number and content whether an embedding was
// asked for.
context::InstructionContext context_of(std::uint64_t tokens, std::size_t kernel_chars) {
  context::InstructionContext c;
  c.kernel_version = "kelvar-context-v1";
  c.kernel_digest = std::string(64, 'd');
  c.kernel_text = std::string(kernel_chars, 'k');
  c.total_tokens = tokens;
  return c;
}

TEST(InstructionContext, ContextBoundCountsTokensThenBytes) {
  EXPECT_TRUE(check_context_bound(context_of(1500, 10)).has_value());
  // The text is tiny here, so only the token count can cause the refusal: 1500 is still accepted
  // and 1501 is not.
  auto over_tokens = check_context_bound(context_of(1501, 10));
  ASSERT_FALSE(over_tokens.has_value());
  EXPECT_EQ(over_tokens.error(),
            turn_failure_new("context_too_large", "The Kelvar context exceeded its existing token budget."));

  // Pad the kernel until the rendering is exactly at the byte bound, then one byte over it.
  const std::size_t base = check_context_bound(context_of(1, 0))->size();
  // Each added k takes one byte in the rendering, since it needs no escaping. If the empty
  // rendering had 300 bytes, 24276 letters would fill it to 24576. The token count stays 1 in all
  // three calls so that its digits do not change the size.
  const std::size_t at_bound = kRenderedContextByteLimit - base;
  auto exact = check_context_bound(context_of(1, at_bound));
  ASSERT_TRUE(exact.has_value());
  // The plain number pins the limit itself; a comparison with the constant would follow any change
  // to it.
  EXPECT_EQ(exact->size(), 24576U);
  auto over_bytes = check_context_bound(context_of(1, at_bound + 1));
  ASSERT_FALSE(over_bytes.has_value());
  EXPECT_EQ(over_bytes.error(),
            turn_failure_new("context_too_large", "The rendered Kelvar authority exceeded its byte bound."));
}

// A proxy that answers each embeddings request after `delay`.
struct EmbeddingProxy {
  explicit EmbeddingProxy(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : server([delay](ServerExchange& ex) {
          // The delay is captured by value because the handler runs after the constructor has
          // returned.
          if (delay.count() > 0) ex.stall(delay);
          ex.send_whole(200, "application/json", R"({"object":"list","data":[{"index":0,"embedding":[1,0.5]}]})");
        }),
        trust(server.ca_pem()),
        address("ZORVIK_MODEL_PROXY_URL", server.url("/v1")) {}
  std::size_t requests() const { return server.requests().size(); }
  // The order of these members matters: trust and address are initialised from the running server,
  // so it has to be declared first. Destruction runs backwards, so the address is released before
  // the server goes away.
  zorvik::test::LoopbackTlsServer server;
  zorvik::test::TrustedCa trust;
  ScopedEnv address;
};

// The folder must be declared before the variable that takes its path. The switch has to be unset
// because any value, even "false", turns the query embedding off.
struct ContextHome {
  zorvik::test::TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv switch_env{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", std::nullopt};
  SecretString credential{std::string("tenant-token-0123456789")};
};

TEST(InstructionContext, QueryEmbeddingOnlyWithoutAliasWithCredentialAndNotDisabled) {
  ContextHome env;
  EmbeddingProxy proxy;
  const auto before = std::chrono::steady_clock::now();
  auto built = build_turn_instruction_context("Sort the photos from last summer", &env.credential);
  ASSERT_TRUE(built.outcome.has_value()) << built.outcome.error().error.message;
  EXPECT_EQ(built.accepted_text, *built.outcome);
  // The compute deadline counts from the stage's start.
  EXPECT_GE(built.started, before);
  TurnLimits limits;
  // Without a compute limit there is no deadline at all; with 60 seconds it lies 60 seconds after
  // the start of the stage, not after this call.
  EXPECT_EQ(turn_deadline(built, limits), std::nullopt);
  limits.compute_deadline = std::chrono::seconds(60);
  EXPECT_EQ(turn_deadline(built, limits), built.started + std::chrono::seconds(60));
  // Run on the test's own thread, the build sends the query and nothing else. The next test runs
  // it in a spawned task and there expects the stored instructions to be sent too.
  ASSERT_EQ(proxy.requests(), 1U);
  const auto request = proxy.server.requests()[0];
  EXPECT_EQ(request.target, "/v1/embeddings");
  EXPECT_EQ(Json::parse(request.body)["input"], "Sort the photos from last summer");

  // An alias match, a missing credential, or the switch set to any value: no request.
  EXPECT_TRUE(build_turn_instruction_context("please follow instructions", &env.credential).outcome.has_value());
  EXPECT_TRUE(build_turn_instruction_context("Sort the photos", nullptr).outcome.has_value());
  {
    ScopedEnv disabled("ZORVIK_DISABLE_SEMANTIC_CONTEXT", "false");
    EXPECT_TRUE(build_turn_instruction_context("Sort the photos", &env.credential).outcome.has_value());
  }
  // The count is still 1 after three more builds, all of which had to succeed, so the context does
  // not depend on getting an embedding.
  EXPECT_EQ(proxy.requests(), 1U);
}

TEST(InstructionContext, TurnOnTheSharedRuntimeStartsTheBackfillOnce) {
  ContextHome env;
  EmbeddingProxy proxy;
  for (int turn = 0; turn < 2; ++turn) {
    platform::TaskHandle task = platform::spawn("context-turn", [&](std::stop_token) {
      EXPECT_TRUE(build_turn_instruction_context("Sort the photos from last summer", &env.credential).outcome);
    });
    // Joining inside the loop runs the turns one after the other, so the second one meets whatever
    // the first has started.
    ASSERT_TRUE(task.join(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  }
  // Besides the two query embeddings, the stored instructions are embedded, by one run only.
  auto backfilled = [&] {
    std::vector<std::string> inputs;
    for (const auto& r : proxy.server.requests()) {
      const std::string input = Json::parse(r.body)["input"];
      if (input != "Sort the photos from last summer") inputs.push_back(input);
    }
    return inputs;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The backfill runs on its own after the turns, so its first request is polled for, up to 10
  // seconds.
  while (backfilled().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Leaves time for a second run, if there were one, to send its requests and show up as repeated
  // inputs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto inputs = backfilled();
  // The run is detached: the process must not end under it.
  const auto finished = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The run still uses the home folder and the proxy, which are destroyed when the test ends, so
  // it is waited for before the assertions that could leave early.
  while (context::instruction_embedding_backfill_running() && std::chrono::steady_clock::now() < finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(context::instruction_embedding_backfill_running());
  ASSERT_FALSE(inputs.empty());
  // A set drops repeats, so the sizes differ if a text was sent twice: A, B, A gives 2 against 3.
  EXPECT_EQ(std::set<std::string>(inputs.begin(), inputs.end()).size(), inputs.size());
}

TEST(InstructionContext, SlowEmbeddingIsNotAwaitedPastItsLimit) {
  ContextHome env;
  EmbeddingProxy proxy(std::chrono::milliseconds(4000));
  const auto start = std::chrono::steady_clock::now();
  auto built = build_semantic_instruction_context("Sort the photos from last summer", &env.credential, false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The proxy answers after 4000 ms. Returning after at least 1400 ms shows that the build did
  // wait, and returning before 3000 ms shows that it gave up and went on without the embedding.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(proxy.requests(), 1U);
}

TEST(InstructionContext, UnopenableStoreGivesTheInvalidOutcome) {
  zorvik::test::TempDir home;
  // The data folder is a file, so the store cannot be opened.
  std::ofstream(home.path() / ".zorvik-studio") << "not a folder";
  ScopedEnv home_env("HOME", home.path().string());
  // Without a credential no embedding is requested, so this test needs no proxy.
  auto built = build_turn_instruction_context("Sort the photos", nullptr);
  EXPECT_FALSE(built.context.has_value());
  ASSERT_FALSE(built.outcome.has_value());
  EXPECT_EQ(built.outcome.error(),
            turn_failure_new("context_invalid", "The bounded Kelvar host context could not be constructed."));
  // The accepted text is filled in on failure too, with a fixed JSON marker in place of the
  // rendering, so a caller has a text to record in both cases.
  EXPECT_EQ(built.accepted_text, R"({"contextStatus":"invalid"})");
}

}  // namespace
}  // namespace zorvik::engine
