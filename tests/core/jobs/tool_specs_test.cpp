// The job tools' specs: the status limit's default and bounds, the defects (the list of jobs
// depended on is read before the goal), and jobs.create's choice of authority from the grants the
// call carries: an owner's request with its words but without its verified principal is a defect,
// never a job created from the arguments alone.
#include <gtest/gtest.h>

#include "core/authority/call_grants.h"
#include "core/jobs/job_create.h"
#include "core/jobs/job_store.h"
#include "core/jobs/tools.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/spec_calls.h"
#include "support/test_support.h"

namespace zorvik::jobs {
namespace {

using test::read_as;

// A number out of range is pulled to the nearest bound, while a value that is not an unsigned
// number falls back to the default. That is why 0 gives 1 but -3 gives 20, the same as no limit at
// all; 500 also gives 20, by way of the upper bound.
TEST(JobToolSpecs, StatusLimitDefaultsAndIsHeldToTwenty) {
  const std::vector<std::pair<Json, std::uint64_t>> cases = {
      {Json::object(), 20}, {{{"limit", 0}}, 1}, {{{"limit", 7}}, 7}, {{{"limit", 500}}, 20}, {{{"limit", -3}}, 20},
  };
  for (const auto& [args, limit] : cases) {
    auto read = read_as<JobsStatusArgs>(tool_specs(), "jobs.status", args);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->limit, limit) << args.dump();
    EXPECT_EQ(read->job_id, std::nullopt);
  }
  EXPECT_EQ(read_as<JobsStatusArgs>(tool_specs(), "jobs.status", {{"jobId", "j1"}})->job_id, "j1");
}

// Optional arguments that are left out stay empty instead of taking a default, so the executor can
// tell "not given" from an empty list or text.
TEST(JobToolSpecs, CreateAndCancelReadTheirArgumentsOrReportTheDefect) {
  auto plain = read_as<JobsCreateArgs>(tool_specs(), "jobs.create", {{"goal", "g"}, {"label", "l"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->goal, "g");
  EXPECT_EQ(plain->label, "l");
  EXPECT_EQ(plain->dependsOn, std::nullopt);
  EXPECT_EQ(plain->origin, std::nullopt);
  EXPECT_EQ(read_as<JobsCreateArgs>(tool_specs(), "jobs.create", {{"goal", "g"}, {"dependsOn", {"j1"}}})->dependsOn,
            std::vector<std::string>{"j1"});
  EXPECT_EQ(read_as<JobsCancelArgs>(tool_specs(), "jobs.cancel", {{"jobId", "j1"}})->job_id, "j1");

  // The second row lacks a goal as well, yet dependsOn is the defect reported, which pins the
  // reading order. In the third, one element that is not text spoils the whole list; it is not
  // skipped.
  const std::vector<std::tuple<std::string, Json, Error>> defects = {
      {"jobs.create", Json::object(), toolkit::reader_defect("goal")},
      {"jobs.create", {{"dependsOn", "j1"}}, toolkit::reader_defect("dependsOn")},
      {"jobs.create", {{"goal", "g"}, {"dependsOn", {"j1", 2}}}, toolkit::reader_defect("dependsOn")},
      {"jobs.cancel", Json::object(), toolkit::reader_defect("jobId")},
  };
  // The argument type matters just for a successful read. These rows all fail, so JobsCancelArgs
  // can stand in for the jobs.create rows too.
  for (const auto& [tool, args, error] : defects)
    EXPECT_EQ(read_as<JobsCancelArgs>(tool_specs(), tool, args).error(), error) << tool << " " << args.dump();
}

TEST(JobToolSpecs, CreateWithTheOwnersRequestButNotItsPrincipalIsADefect) {
  const auto& create = test::spec_named(tool_specs(), "jobs.create");
  // Default-built grants are enough, because the refusal depends on which grants the call carries
  // and not on what they contain.
  const authority::StandingGrantRecord standing;
  const authority::RequestGrant request;
  const std::string words = "make a job";
  toolkit::CallAuthority caller{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};
  // The grants hold pointers, so the records and the words above must live until the last run. The
  // verified principal is deliberately left unset.
  caller.grants =
      authority::CallGrants{.standing_grant = &standing, .request_grant = &request, .owner_source_text = &words};
  const toolkit::HostPin pin = test::holding_pin();
  toolkit::ToolCall call{
      .tool_name = "jobs.create", .pin = &pin, .arguments = JobsCreateArgs{.goal = "g"}, .authority = &caller};
  EXPECT_EQ(create.run(call).error(),
            (Error{"internal_error", "jobs.create reached its executor without the owner's authority"}));
  // The call still lacks its principal, yet the answer changes to the integrity error: the pin is
  // checked before the authority is looked at.
  const toolkit::HostPin changed = test::moved_pin();
  call.pin = &changed;
  EXPECT_EQ(create.run(call).error().code, "host_integrity_failed");
}

// A job made during a turn asked in a saved chat reports to that chat, whatever chat the model
// named; without a chat in the turn, the model's argument stands.
TEST(JobToolSpecs, CreateTakesTheChatOfTheTurnItWasMadeIn) {
  // The folder is declared before the variable that points to it, so HOME is restored before the
  // folder is removed.
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  const auto& create = test::spec_named(tool_specs(), "jobs.create");
  const toolkit::HostPin pin = test::holding_pin();
  const std::string turn_chat = "chat-of-the-turn";
  // Runs jobs.create and reads the job back from the default store, so the chat compared is the
  // one saved and not the one echoed in the result. A failed creation returns a text of its own,
  // because an empty value is a valid answer in the last case below.
  auto created_chat = [&](const authority::CallGrants& grants, std::optional<std::string> named) {
    toolkit::CallAuthority caller{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};
    caller.grants = grants;
    toolkit::ToolCall call{.tool_name = "jobs.create",
                           .pin = &pin,
                           .arguments = JobsCreateArgs{.goal = "tidy the folder", .chatId = std::move(named)},
                           .authority = &caller};
    auto result = create.run(call);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    if (!result) return std::optional<std::string>{"(not created)"};
    auto store = open_default();
    auto job = job_store_load(*store, (*result)["job"]["id"].get<std::string>());
    EXPECT_TRUE(job.has_value());
    return job ? job->chatId : std::nullopt;
  };
  // Four combinations of turn chat and named chat: the turn's wins even against a different name,
  // the name counts when the turn has none, and with neither the job has no chat. These grants
  // carry no owner's request, so no principal is demanded as in the test above.
  EXPECT_EQ(created_chat(authority::CallGrants{.chat_id = &turn_chat}, std::nullopt), turn_chat);
  EXPECT_EQ(created_chat(authority::CallGrants{.chat_id = &turn_chat}, "another-chat"), turn_chat);
  EXPECT_EQ(created_chat(authority::CallGrants{}, "named-chat"), "named-chat");
  EXPECT_EQ(created_chat(authority::CallGrants{}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorvik::jobs
