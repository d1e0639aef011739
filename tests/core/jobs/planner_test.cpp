// The job planner: its fixed system text, the prompt's exact sections, the request record of both
// kinds of job, the forgiving reading of the answer, and one planning through a client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/jobs/fake_model.h"
#include "core/jobs/iteration_result.h"
#include "core/jobs/planner.h"

namespace zorvik::jobs {
namespace {

// The refusal's text, or empty when the answer reads.
std::string refusal(std::string_view answer) {
  auto plan = parse_planner_response(answer);
  return plan ? std::string() : plan.error().message;
}

// The digest changes with any edit, even of one blank. The size, line count and ending narrow down
// what changed, and a deliberate edit of the text has to update these numbers together with the
// digest.
TEST(JobPlanner, TheSystemTextIsTheFixedOneByteForByte) {
  const std::string_view text = planner_system_text();
  EXPECT_EQ(text.size(), 1561u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);  // 30 lines, none after the brace
  EXPECT_TRUE(text.ends_with("  ]\n}"));
  EXPECT_EQ(sha256_hex_text(text), "f6098110fd7989ebfbb3e5bb14c5376cee9230d845f9e3c1b753ffd705342237");
}

TEST(JobPlanner, ThePromptHasItsSectionsInOrder) {
  struct Case {
    std::string name;
    // Filled by position in the table: goal, goal summary, tools, persona, the single-step flag,
    // goal kind. The first two are both strings, so swapping them would still compile and only
    // show up as a wrong prompt.
    PlanningRequest request;
    std::string prompt;
  };
  const std::string none = "(none \u2014 fall back to model-internal reasoning + final summary)\n\n";
  const std::string multi = "[hint]\nMulti-step job. 4-8 steps is the sweet spot.\n";
  // The goal and summary are trimmed, so " count files \n" becomes "count files". A persona of
  // blanks drops its whole section, just as an absent one does, while an empty tool list keeps its
  // section and says (none ...) there.
  const std::vector<Case> cases = {
      {"a persona of blanks and no tools",
       {" count files \n", "\tcount", {}, std::string("   "), false, GoalKind::produce_artifact},
       "[goal]\ncount files\n\n[goal_summary]\ncount\n\n[goal_kind]\nproduce_artifact\n\n[available_tools]\n" + none +
           multi},
      {"a persona and two tools",
       {"g", "s", {"read_files", "search_web"}, std::string(" terse \n"), false, GoalKind::reactive_watch},
       "[persona]\nterse\n\n[goal]\ng\n\n[goal_summary]\ns\n\n[goal_kind]\nreactive_watch\n\n[available_tools]\n"
       "read_files, search_web\n\n" +
           multi},
      {"single step",
       {"g", "s", {"read_files"}, std::nullopt, true, GoalKind::mutate_state},
       "[goal]\ng\n\n[goal_summary]\ns\n\n[goal_kind]\nmutate_state\n\n[available_tools]\nread_files\n\n"
       "[hint]\nThis is a single-step job. Aim for 1-3 steps total.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_planner_prompt(c.request), c.prompt) << c.name;
}

TEST(JobPlanner, TheRequestRecordFollowsTheKindOfJob) {
  PlanningRequest request{"g", "s", {}, std::nullopt, false, GoalKind::produce_artifact};
  const model::ModelRequest multi = planner_model_request(request);
  EXPECT_EQ(multi.system, planner_system_text());
  EXPECT_EQ(multi.user, build_planner_prompt(request));
  EXPECT_TRUE(multi.images.empty());
  EXPECT_EQ(multi.model, std::nullopt);
  EXPECT_EQ(multi.purpose, "multi_step_planning");
  EXPECT_EQ(multi.context_hash, std::nullopt);
  EXPECT_EQ(multi.max_output_tokens, 1500u);
  // The comparison is exact, and 0.2 as a float and as a double are different numbers, so the
  // suffix matters.
  EXPECT_EQ(multi.temperature, 0.2F);
  EXPECT_TRUE(multi.json_object);
  EXPECT_EQ(multi.role, model::ModelRole::Brenn);
  EXPECT_EQ(multi.reasoning_effort, model::ReasoningEffort::High);  // index 2
  // The same request is reused with only this flag changed, so the differences in purpose, role
  // and reasoning effort below come from the flag alone.
  request.single_step = true;
  const model::ModelRequest single = planner_model_request(request);
  EXPECT_EQ(single.purpose, "single_step_planning");
  EXPECT_EQ(single.role, model::ModelRole::Dovan);
  EXPECT_EQ(single.reasoning_effort, model::ReasoningEffort::Medium);  // index 1
}

TEST(JobPlanner, TheAnswerIsReadForgivinglyAndRefusedOnlyWithoutStepsOrJson) {
  // The model answers in snake_case keys, unlike the camelCase of plan.json. The blanks in " as is
  // " must survive, because the reader doesn't trim the summary as the prompt builder does.
  const std::string one = R"({"goal_summary":" as is ","goal_kind":"mutate_state","steps":[{"id":"a","title":"t",)"
                          R"("detail":"d","tool_affinity":["read_files"],"estimated_tokens":1200}]})";
  // Uses EXPECT_TRUE because a gtest ASSERT returns without a value and can't be used in a lambda
  // that returns a Plan. On a refusal it reports the message and hands back an empty Plan.
  const auto ok = [](std::string_view answer) {
    auto plan = parse_planner_response(answer);
    EXPECT_TRUE(plan) << answer << " -> " << (plan ? "" : plan.error().message);
    return plan.value_or(Plan{});
  };
  const Plan plain = ok(one);
  EXPECT_EQ(plain,
            (Plan{" as is ", GoalKind::mutate_state, {{"a", "t", "d", {"read_files"}, StepStatus::pending, 1200}}, 1}));
  // A code fence around the JSON is stripped, with or without the json tag, along with the blanks
  // outside it. The next line shows that a doubled closing fence goes too.
  EXPECT_EQ(ok(" \n```json\n" + one + "\n```\n"), plain);
  EXPECT_EQ(ok("```\n" + one + "``````"), plain);

  // The fence tag is matched in lower case only, so this answer reaches the JSON parser with its
  // fence on and fails. The message ends with the whole answer, so the log shows what the model
  // said.
  const std::string capital = "```JSON\n" + one + "\n```";
  auto refused = parse_planner_response(capital);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("response not JSON: ")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with("; raw=" + capital)) << refused.error().message;
  // Valid JSON of the wrong shape gets one shared refusal: a top-level array, steps that are an
  // object, and no steps at all. An empty steps array has its own message.
  for (const std::string& answer :
       {std::string("[]"), std::string(R"({"steps":{}})"), std::string(R"({"goal_kind":"x"})")})
    EXPECT_EQ(refusal(answer), "missing steps array") << answer;
  EXPECT_EQ(refusal(R"({"steps":[]})"), "plan has zero steps");

  // Elements that aren't objects still count as steps and take every default. The id and title
  // come from the position counted from one, so the element at index 1 becomes "s2" and "Step 2".
  const Plan defaults = ok(R"({"steps":[1,"x"]})");
  EXPECT_EQ(
      defaults,
      (Plan{"",
            GoalKind::produce_artifact,
            {{"s1", "Step 1", "", {}, StepStatus::pending, 800}, {"s2", "Step 2", "", {}, StepStatus::pending, 800}},
            1}));

  // The kind text follows the steps value inside the object, so it needs a leading comma, or may
  // be empty to leave the key out.
  const auto kind_of = [&](const std::string& kind) { return ok(R"({"steps":[{}])" + kind + "}").goalKind; };
  // An unknown kind, wrong case or wrong type falls back to produce_artifact here, while the
  // plan.json reader refuses such a value.
  EXPECT_EQ(kind_of(R"(,"goal_kind":"Reactive_watch")"), GoalKind::produce_artifact);
  EXPECT_EQ(kind_of(R"(,"goal_kind":"unknown")"), GoalKind::produce_artifact);
  EXPECT_EQ(kind_of(R"(,"goal_kind":3)"), GoalKind::produce_artifact);
  EXPECT_EQ(kind_of(""), GoalKind::produce_artifact);
  EXPECT_EQ(kind_of(R"(,"goal_kind":"reactive_watch")"), GoalKind::reactive_watch);

  const auto tokens_of = [&](const std::string& value) {
    return ok(R"({"steps":[{"estimated_tokens":)" + value + "}]}").steps[0].estimatedTokens;
  };
  EXPECT_EQ(tokens_of("1200"), 1200u);
  // Only a non-negative JSON integer is taken. 1.0 is written as a fraction, so it gives the
  // default 800 rather than 1.
  EXPECT_EQ(tokens_of("1.0"), 800u);
  EXPECT_EQ(tokens_of("-1"), 800u);
  EXPECT_EQ(tokens_of("\"5\""), 800u);
  // Entries that aren't strings are dropped one by one and the rest kept. A value that isn't an
  // array gives an empty list, not a list of one.
  EXPECT_EQ(ok(R"({"steps":[{"tool_affinity":["read_files",3,null]}]})").steps[0].toolAffinity,
            std::vector<std::string>{"read_files"});
  EXPECT_EQ(ok(R"({"steps":[{"tool_affinity":"read_files"}]})").steps[0].toolAffinity, std::vector<std::string>{});

  // The second step has no id and gets "s2" from its position, which the first step already uses.
  // The clash is left as it is, so ids in a plan can't be assumed unique.
  const Plan twins = ok(R"({"steps":[{"id":"s2"},{"title":"second"}]})");
  EXPECT_EQ(twins.steps[0].id, "s2");
  EXPECT_EQ(twins.steps[1].id, "s2");
  EXPECT_EQ(twins.steps[1].title, "second");
}

TEST(JobPlanner, PlanningMakesOneCallAndPassesItsErrorsOn) {
  // The fake gives its replies in the order they were queued, so each plan_job call below consumes
  // one: a plan, unreadable text, then a failure.
  test::FakeModel model;
  model.say(R"({"goal_summary":"g","steps":[{"id":"s1","title":"t"}]})");
  model.say("not json");
  model.fail_with(model::model_error_auth("no credentials"));
  const PlanningRequest request{"count", "count", {}, std::nullopt, true, GoalKind::produce_artifact};
  auto plan = plan_job(model, request);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->revision, 1u);
  EXPECT_EQ(plan->steps[0].status, StepStatus::pending);
  auto unreadable = plan_job(model, request);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "parse");
  EXPECT_TRUE(unreadable.error().message.ends_with("; raw=not json")) << unreadable.error().message;
  auto refused = plan_job(model, request);
  ASSERT_FALSE(refused);
  // An error of the model itself keeps its code and message and isn't turned into a "parse" error.
  EXPECT_EQ(refused.error().code, "auth");
  EXPECT_EQ(refused.error().message, "no credentials");
  // Three requests for three calls: neither the unreadable answer nor the failed call is tried
  // again.
  ASSERT_EQ(model.requests().size(), 3u);
  EXPECT_EQ(model.requests()[0].purpose, "single_step_planning");
}

TEST(JobIterationResult, TheCommonFormTakesTheJobAndTheWordAndWritesSnakeCaseKeys) {
  Job job;
  job.id = "job_0123456789ab";
  job.status = JobStatus::waiting_user;
  job.budget.iterationsRemaining = 7;
  job.budget.dollarsRemainingCents = 321;
  // The id, status and remaining budget come from the job and the paused reason from the word. The
  // step fields start empty and both flags false, for the caller to fill in as is done for stepped
  // below.
  const IterationResult result = iteration_result(job, kStopAwaitingApproval);
  EXPECT_EQ(result, (IterationResult{"job_0123456789ab", JobStatus::waiting_user, std::nullopt, std::nullopt, false,
                                     false, "awaiting_approval", 7, 321}));
  IterationResult stepped = iteration_result(job, std::nullopt);
  stepped.step_id = "s1";
  stepped.step_status = StepStatus::done;
  // Compares the compact text whole, so key order counts. iterationsRemaining is written as
  // turns_remaining, and an absent paused reason as null rather than left out.
  EXPECT_EQ(json_text(iteration_result_to_json(stepped)),
            R"({"job_id":"job_0123456789ab","status":"waiting_user","step_id":"s1","step_status":"done",)"
            R"("did_reflect":false,"goal_achieved":false,"paused_reason":null,"turns_remaining":7,)"
            R"("dollars_remaining_cents":321})");
}

}  // namespace
}  // namespace zorvik::jobs
