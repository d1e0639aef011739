// The diagnostics upload of ended jobs, posted by the real curl to a loopback TLS server that
// records what arrives: the body's keys in order and its counts, what is never sent, and the one
// line each failure leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/version.h"
#include "core/jobs/diagnostics.h"
#include "core/jobs/job_home.h"
#include "core/model/curl_model_transport.h"
#include "support/loopback_tls_server.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using test::JobHome;

// The members are initialised in the order written, and trust and web_api both read from server,
// so server has to stay first.
class JobDiagnostics : public JobHome {
 protected:
  zorvik::test::LoopbackTlsServer server{
      [](zorvik::test::ServerExchange& exchange) { exchange.send_whole(500, "text/plain", "not today"); }};
  zorvik::test::TrustedCa trust{server.ca_pem()};
  zorvik::test::ScopedEnv web_api{"ZORVIK_WEB_API_URL", server.url("")};

  // An ended multi-step job with a three-step plan, two done and one skipped.
  Job cancelled_job() {
    // The word "secret" is planted in the goal, the plan summary, the first action's arguments and
    // observation, the second one's error and the reflection notes. The first test searches the
    // posted body for that one word, so free text added here should carry it too.
    Job job = created(JobStatus::running, clock, "secret goal words");
    EXPECT_TRUE(save_plan(store, job.id,
                          Plan{"secret summary",
                               GoalKind::bounded_enumeration,
                               {test::step("s1", StepStatus::done), test::step("s2", StepStatus::done),
                                test::step("s3", StepStatus::skipped)},
                               2}));
    // The expected counts come from this list. Two actions give 2 turns, 100 + 50 = 150 tokens in,
    // 20 + 5 = 25 tokens out and 3 + 1 = 4 cents. There are two pauses but one expected user
    // intervention: the app_restart pause does not count.
    for (const TranscriptBody& body :
         {TranscriptBody(Action{"s1", "files.read", "secret args", 100, 20, 3, "secret observation", std::nullopt}),
          TranscriptBody(Action{"s2", "files.list", "a", 50, 5, 1, "o", std::string("secret error")}),
          TranscriptBody(PlanUpdated{2, "~s3"}), TranscriptBody(Reflection{2, false, "secret notes"}),
          TranscriptBody(ApprovalRequested{"s2", "mail.send"}), TranscriptBody(ApprovalDenied{"s2", "mail.send"}),
          TranscriptBody(Pause{"user_intervention_needed"}), TranscriptBody(Pause{"app_restart"}),
          TranscriptBody(Resume{}), TranscriptBody(Cancel{})}) {
      EXPECT_TRUE(append_transcript_event(store, job, body));
    }
    // The clock moves after the creation and the appends, so the final save falls 75 seconds after
    // the start; that difference is the expected wallClockSeconds.
    clock += 75;
    job.status = JobStatus::cancelled;
    EXPECT_TRUE(job_store_save(store, job));
    return job;
  }
};

TEST_F(JobDiagnostics, AnEndedJobPostsItsSummaryWithTheKeysInOrderAndNoTextOfItsOwn) {
  const Job job = cancelled_job();
  EXPECT_EQ(upload_job_diagnostics(store, job.id, kAppVersion), std::nullopt);  // a 500 counts as sent
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/zorvik/job-diagnostics");
  EXPECT_EQ(request.header("content-type"), "application/json");
  const OrderedJson body = OrderedJson::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion",
                                            "appVersion",
                                            "platform",
                                            "tenantHash",
                                            "jobIdHash",
                                            "classification",
                                            "goalKind",
                                            "outcome",
                                            "origin",
                                            "turns",
                                            "wallClockSeconds",
                                            "tokensIn",
                                            "tokensOut",
                                            "costCents",
                                            "stepsPlanned",
                                            "stepsCompleted",
                                            "stepsFailed",
                                            "stepsSkipped",
                                            "planRevisions",
                                            "reflectionsRun",
                                            "approvalsRequested",
                                            "approvalsGranted",
                                            "approvalsDenied",
                                            "userInterventions",
                                            "loopDetections"}));
  // A space inside a value fails this as well as one between tokens, so it also rules out free
  // text of more than one word.
  EXPECT_EQ(request.body.find(' '), std::string::npos);  // compact
  EXPECT_EQ(body["schemaVersion"], 1);
  EXPECT_EQ(body["appVersion"], std::string(kAppVersion));
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_TRUE(body["tenantHash"].is_null());
  // Twelve hex characters are the first 48 bits of the digest. The search for the raw id at the
  // end of the test makes sure it does not travel beside its hash.
  EXPECT_EQ(body["jobIdHash"], sha256_hex_text(job.id).substr(0, 12));
  EXPECT_EQ(body["classification"], "multi_step_job");
  EXPECT_EQ(body["goalKind"], "bounded_enumeration");
  EXPECT_EQ(body["outcome"], "cancelled");
  EXPECT_EQ(body["origin"], "user_chat");
  EXPECT_EQ(body["turns"], 2);
  EXPECT_EQ(body["wallClockSeconds"], 75);
  EXPECT_EQ(body["tokensIn"], 150);
  EXPECT_EQ(body["tokensOut"], 25);
  EXPECT_EQ(body["costCents"], 4);
  EXPECT_EQ(body["stepsPlanned"], 3);
  EXPECT_EQ(body["stepsCompleted"], 2);
  EXPECT_EQ(body["stepsFailed"], 0);
  EXPECT_EQ(body["stepsSkipped"], 1);
  // The plan was saved at revision 2 and the transcript has one PlanUpdated, so this field counts
  // changes to the plan and is not the revision number itself.
  EXPECT_EQ(body["planRevisions"], 1);
  EXPECT_EQ(body["reflectionsRun"], 1);
  EXPECT_EQ(body["approvalsRequested"], 1);
  EXPECT_EQ(body["approvalsGranted"], 0);
  EXPECT_EQ(body["approvalsDenied"], 1);
  EXPECT_EQ(body["userInterventions"], 1);
  EXPECT_EQ(body["loopDetections"], 0);
  EXPECT_EQ(request.body.find("secret"), std::string::npos) << request.body;
  EXPECT_EQ(request.body.find(job.id), std::string::npos);
}

TEST_F(JobDiagnostics, ALiveJobSendsNothingAndMissingFilesSendZeros) {
  const Job live = created(JobStatus::running, clock);
  // The return value is the same nullopt that a sent upload gives, so the connection count below
  // is what shows that a running job was skipped.
  EXPECT_EQ(upload_job_diagnostics(store, live.id, "1.2.3"), std::nullopt);
  EXPECT_EQ(server.connections(), 0);

  Job bare = created(JobStatus::failed, clock, "g", JobClassification::quick_reply);
  // Written straight, so that the record's times stay as set: updated before created.
  bare.createdAt = 500;
  // 400 - 500 would be -100 seconds; the expected wallClockSeconds is 0, so a negative span is
  // held at zero.
  bare.updatedAt = 400;
  // The stream is a temporary, closed at the end of this statement, so the whole record is written
  // out before the upload reads it.
  std::ofstream(folder(bare) / "state.json", std::ios::trunc) << encode_job_pretty(bare);
  fs::remove(folder(bare) / "plan.json");
  fs::remove(folder(bare) / "transcript.jsonl");
  EXPECT_EQ(upload_job_diagnostics(store, bare.id, "1.2.3"), std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  const Json body = Json::parse(server.requests()[0].body);
  EXPECT_EQ(body["outcome"], "failed");
  EXPECT_EQ(body["appVersion"], "1.2.3");
  EXPECT_EQ(body["wallClockSeconds"], 0);
  // With plan.json gone the goal kind falls back to produce_artifact instead of being left out,
  // and the counts taken from the plan and the transcript fall to 0.
  EXPECT_EQ(body["goalKind"], "produce_artifact");
  for (const char* zero : {"turns", "stepsPlanned", "reflectionsRun", "userInterventions", "tokensIn"})
    EXPECT_EQ(body[zero], 0) << zero;

  const auto unknown = upload_job_diagnostics(store, "job_000000000000", "1.2.3");
  EXPECT_EQ(unknown, "load job job_000000000000: not_found no job dir: job_000000000000");
}

TEST_F(JobDiagnostics, EachFailureOfThePostIsOneLine) {
  const Job job = cancelled_job();
  {
    model::test_seams::set_curl_program("/nonexistent/curl");
    const auto line = upload_job_diagnostics(store, job.id, "1");
    // Put back before the assertions, because a failing ASSERT_TRUE returns from the test at once
    // and would leave the bad path set for later tests.
    model::test_seams::set_curl_program(std::nullopt);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("POST failed: spawn ")) << *line;
  }
  {
    // A port nobody listens on: curl cannot connect (its exit 7).
    int closed_port = 0;
    {
      // The server is started just to obtain a free port and is destroyed at the end of this
      // block, so the port is closed by the time curl runs.
      zorvik::test::LoopbackTlsServer gone([](zorvik::test::ServerExchange&) {});
      closed_port = gone.port();
    }
    zorvik::test::ScopedEnv nowhere("ZORVIK_WEB_API_URL", "https://127.0.0.1:" + std::to_string(closed_port));
    const auto line = upload_job_diagnostics(store, job.id, "1");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("POST failed: exit curl exit Some(7): curl: (7)")) << *line;
    // curl ends its message with a line break, which has to be cut for the failure to stay one
    // line.
    EXPECT_FALSE(line->ends_with("\n"));
  }
  {
    zorvik::test::ScopedEnv unset("ZORVIK_WEB_API_URL", std::nullopt);
    // Both the address and the program are broken here. The expected line is about the
    // configuration, so the address is checked before curl is started.
    model::test_seams::set_curl_program("/nonexistent/curl");
    const auto line = upload_job_diagnostics(store, job.id, "1");
    model::test_seams::set_curl_program(std::nullopt);
    EXPECT_EQ(line, "POST failed: config the web API (ZORVIK_WEB_API_URL) is not configured in this installation");
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace zorvik::jobs
