// One planning and one evaluation through the real chat-completions client, against a loopback
// TLS model proxy that records what arrives on the wire.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/jobs/completion.h"
#include "core/jobs/job_home.h"
#include "core/jobs/planner.h"
#include "core/model/chat_model_client.h"
#include "support/loopback_tls_server.h"

namespace zorvik::jobs {
namespace {

// Queues model answers, serves them in call order from a local proxy, and compares the recorded
// requests with what the planner and evaluator should send. The order of the members matters: the
// handler uses the mutex and the answers, the trust and the address need the running proxy, and
// the client comes last, when the environment is set. Destruction runs in reverse, so the proxy
// goes before the data its handler uses.
class JobModelWire : public test::JobHome {
 protected:
  std::mutex mutex;
  std::vector<std::string> answers;
  zorvik::test::LoopbackTlsServer proxy{[this](zorvik::test::ServerExchange& exchange) {
    std::string answer;
    {
      // The lock covers only the queue, which the test fills and the handler empties. Once the
      // queue is empty, the reply carries an empty content.
      std::lock_guard lock(mutex);
      if (!answers.empty()) {
        answer = answers.front();
        answers.erase(answers.begin());
      }
    }
    const Json reply{{"model", "gpt-test"}, {"choices", Json::array({{{"message", {{"content", answer}}}}})}};
    exchange.send_whole(200, "application/json", reply.dump());
  }};
  zorvik::test::TrustedCa trust{proxy.ca_pem()};
  zorvik::test::ScopedEnv home{"HOME", temp.path().string()};
  zorvik::test::ScopedEnv proxy_url{"ZORVIK_MODEL_PROXY_URL", proxy.url("/v1")};
  zorvik::test::ScopedEnv chat_route{"ZORVIK_KELVAR_MODELS_ENABLED", std::string("false")};
  model::ChatCompletionsClient client{"test-bearer-token"};

  Json body_of(const zorvik::test::RecordedRequest& request) { return Json::parse(request.body); }
};

TEST_F(JobModelWire, ThePlannerAndTheEvaluatorSendTheirRequestsAsTheirTablesSay) {
  // The planner calls first, so its answer must stand first; the handler does not look at who is
  // asking.
  answers = {R"({"goal_summary":"count","goal_kind":"bounded_enumeration","steps":[{"id":"s1","title":"list"}]})",
             R"({"goal_achieved":false,"notes":"not yet"})"};
  const PlanningRequest request{"count the files", "count", {"read_files"},
                                std::nullopt,      false,   GoalKind::bounded_enumeration};
  auto plan = plan_job(client, request);
  ASSERT_TRUE(plan) << plan.error().code << ": " << plan.error().message;
  EXPECT_EQ(plan->steps.at(0).title, "list");

  Job job = created(JobStatus::running, clock, "count the files");
  auto outcome = evaluate_job_completion(client, job, *plan, {});
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  EXPECT_EQ(outcome->notes, "not yet");

  const auto requests = proxy.requests();
  // Exactly two requests also means that neither call was repeated, and the indexing below depends
  // on it.
  ASSERT_EQ(requests.size(), 2u);
  const Json planner = body_of(requests[0]);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("x-zorvik-model-role"), "brenn");
  EXPECT_EQ(planner["messages"][0], (Json{{"role", "system"}, {"content", planner_system_text()}}));
  EXPECT_EQ(planner["messages"][1], (Json{{"role", "user"}, {"content", build_planner_prompt(request)}}));
  EXPECT_EQ(planner["max_tokens"], 1500);
  // Comparing the printed number catches a value that went through a float, which would print as
  // 0.200000003 or longer.
  EXPECT_EQ(planner["temperature"].dump(), "0.2");
  EXPECT_EQ(planner["response_format"], (Json{{"type", "json_object"}}));

  const Json evaluator = body_of(requests[1]);
  EXPECT_EQ(requests[1].header("x-zorvik-model-role"), "mirel");
  EXPECT_EQ(evaluator["messages"][0]["content"], evaluator_system_text());
  // The model's step named no status and shows as Pending. The tail is empty because
  // evaluate_job_completion was given no events.
  EXPECT_EQ(evaluator["messages"][1]["content"],
            "[goal]\ncount the files\n\n[plan]\n- s1 (Pending): list\n\n"
            "[transcript_tail]\n");
  EXPECT_EQ(evaluator["max_tokens"], 800);
  EXPECT_EQ(evaluator["temperature"].dump(), "0.1");
  EXPECT_EQ(evaluator["response_format"], (Json{{"type", "json_object"}}));
}

}  // namespace
}  // namespace zorvik::jobs
