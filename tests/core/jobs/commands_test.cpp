// The job commands as the pages call them: arguments as JSON, answers and refusals as the page
// receives them, and what each leaves in the job's folder.
#include "core/jobs/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/authority/mandate_home.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"
#include "support/command_rows.h"
#include "support/test_support.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;

// Looks the command up by name in the table and hands it the arguments as a page would send them.
// The tests reach the commands only through this, by way of ok and refused.
foundation::CommandOutcome call(std::string_view name, const Json& args) {
  return test::call_command_row(kCommandRows, name, args);
}

// For calls that must succeed. A refusal is recorded with its error text and a null value is
// returned, so the test goes on. ASSERT cannot be used here because it needs a function returning
// void.
OrderedJson ok(std::string_view name, const Json& args) {
  auto outcome = call(name, args);
  EXPECT_TRUE(outcome) << name << ": " << (outcome ? "" : outcome.error().dump());
  return outcome.value_or(OrderedJson());
}

// The reverse of ok: returns the error value. It comes in two shapes, an object with kind and
// message when the command itself refuses, and a bare string when the arguments cannot be read.
OrderedJson refused(std::string_view name, const Json& args) {
  auto outcome = call(name, args);
  EXPECT_FALSE(outcome) << name << " answered " << (outcome ? outcome->dump() : "");
  return outcome ? OrderedJson() : outcome.error();
}

// The commands expect their parameters inside an "args" object; a job_id at the top level is
// refused, as the first test below shows.
Json id_args(const std::string& id) { return Json{{"args", {{"job_id", id}}}}; }

OrderedJson error_value(std::string_view kind, std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind;
  out["message"] = message;
  return out;
}

// A temporary home of its own.
class PlainHome : public ::testing::Test {
 protected:
  // Must stay above home_env, whose initialiser uses its path. Members are destroyed in reverse
  // order, so the folder also outlives both environment settings.
  test::TempDir own_home;
  test::ScopedEnv home_env{"HOME", own_home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
};

// The jobs folder of the home `Base` sets up, and jobs made through the store. No web API is
// configured, so a cancelled job uploads nothing.
template <typename Base>
class JobCommandsHomeOf : public Base {
 protected:
  test::ScopedEnv no_web_api{"ZORVIK_WEB_API_URL", std::nullopt};
  // Filled in by SetUp and not by an initialiser, because open_default may only run once
  // Base::SetUp has prepared the home.
  JobStore store;

  void SetUp() override {
    Base::SetUp();
    // An ASSERT or GTEST_SKIP inside Base::SetUp leaves only that function. Without this check the
    // setup would go on and open a store in a home that is not ready.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    auto opened = open_default();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store = *opened;
  }
  // Puts the status straight into the stored record, without going through a command, so a test
  // can start from any state. The returned job is a copy: once a command changes the stored one,
  // load it again before saving, or the save undoes the command's work.
  Job created(JobStatus status = JobStatus::pending, const std::string& goal = "tidy the downloads folder") {
    auto job = job_store_create(store, job_new(goal, JobClassification::multi_step_job, JobOrigin::user_chat));
    EXPECT_TRUE(job.has_value());
    if (!job) return Job{};
    job->status = status;
    EXPECT_TRUE(job_store_save(store, *job).has_value());
    return *job;
  }
  // Raw file text, so a test can show that a refusal changed no byte, which comparing parsed
  // records could miss.
  std::string file(const Job& job, const std::string& name) const {
    return test::read_text_file(store.root / job.id / name);
  }
  // Reads at most the last 5,000 events, and value() throws if the transcript cannot be read,
  // which fails the test.
  std::vector<TranscriptEvent> events(const Job& job) const { return read_transcript(store, job.id, 5000).value(); }
  void append(Job& job, TranscriptBody body) {
    ASSERT_TRUE(append_transcript_event(store, job, std::move(body)).has_value());
  }
  // Many lines at once, straight into the file after the job's own, numbered on from its count.
  void append_lines(const Job& job, int count, const TranscriptBody& body) {
    // A new job's opening prompt has number 0, so 119 lines after it get 1 to 119. The job's own
    // count is not raised, so a second call with the same job would repeat the numbers.
    for (int i = 0; i < count; ++i) {
      const TranscriptEvent event{body, 1'800'000'000, job.transcriptCount + static_cast<std::uint64_t>(i)};
      ASSERT_TRUE(write_transcript_line(store.root / job.id / "transcript.jsonl", event).has_value());
    }
  }
};
using JobCommandsHome = JobCommandsHomeOf<PlainHome>;

TEST_F(JobCommandsHome, ListGetAndPlanAnswerTheStoredRecords) {
  EXPECT_EQ(ok("jobs_list", Json::object()), OrderedJson::array());

  const Job first = created();
  Job sealed = created(JobStatus::paused, "the owner's request");
  sealed.authorizationSourceSha256 = std::string(64, 'a');
  sealed.authorizationSourceSealed = SealedText{1, "bm9uY2U", "Y2lwaGVydGV4dA"};
  sealed.authorizationOwnerPrincipal = "telegram:4242";
  ASSERT_TRUE(job_store_save(store, sealed).has_value());
  // A job folder whose state file is not valid JSON. One damaged record must not make the whole
  // list fail.
  fs::create_directories(store.root / "job_0000000000ff");
  std::ofstream(store.root / "job_0000000000ff" / "state.json") << "{broken";

  const OrderedJson list = ok("jobs_list", Json::object());
  ASSERT_EQ(list.size(), 2u) << "the broken folder is left out";
  // The expected values are loaded from the store again, not taken from the local copies, so that
  // anything the store sets while saving is part of the comparison.
  const Job stored_sealed = job_store_load(store, sealed.id).value();
  const Job stored_first = job_store_load(store, first.id).value();
  EXPECT_EQ(list, (OrderedJson{job_to_json(stored_first), job_to_json(stored_sealed)}));
  // The sealed text is answered in its sealed form, as three separate fields, and listing the job
  // does not need it to open.
  EXPECT_EQ(list[1]["authorizationSourceSealed"]["nonceBase64url"], "bm9uY2U");
  // This compares the text, not the parsed value, so the order and spelling of the keys count as
  // well.
  EXPECT_EQ(ok("jobs_get", id_args(first.id)).dump(), json_text(job_to_json(stored_first), JsonStyle::compact));
  EXPECT_EQ(ok("jobs_get", Json{{"args", {{"job_id", first.id}, {"limit", 3}}}}), job_to_json(stored_first))
      << "other keys are ignored";
  EXPECT_EQ(ok("jobs_get_plan", id_args(first.id)), plan_to_json(job_store_load_plan(store, first.id).value()));
  EXPECT_EQ(ok("jobs_get_plan", id_args(first.id))["steps"], OrderedJson::array()) << "a new job's plan is empty";

  // The same unknown id is refused differently by the two commands: jobs_get finds no job folder
  // and says not_found, while jobs_get_plan fails on reading the file and says io.
  EXPECT_EQ(refused("jobs_get", id_args("job_000000000000")), error_value("not_found", "no job dir: job_000000000000"));
  const OrderedJson no_plan = refused("jobs_get_plan", id_args("job_000000000000"));
  EXPECT_EQ(no_plan["kind"], "io");
  EXPECT_TRUE(no_plan["message"].get<std::string>().starts_with("read plan.json: ")) << no_plan.dump();
  // The id is present but outside "args". The refusal is a plain string that has to name both the
  // missing argument and the command.
  const OrderedJson top_level = refused("jobs_get", Json{{"job_id", first.id}});
  ASSERT_TRUE(top_level.is_string()) << top_level.dump();
  EXPECT_NE(top_level.get<std::string>().find("args"), std::string::npos) << top_level.dump();
  EXPECT_NE(top_level.get<std::string>().find("jobs_get"), std::string::npos) << top_level.dump();
}

TEST_F(JobCommandsHome, PauseResumeAndCancelMoveOnlyLiveJobs) {
  Job done = created(JobStatus::done);
  const std::string done_state = file(done, "state.json");
  for (const char* name : {"jobs_pause", "jobs_resume"}) {
    const std::string verb = std::string(name) == "jobs_pause" ? "pause" : "resume";
    // The message spells the status Done, while the status in answered records is in lower case,
    // such as "paused". The two forms are not interchangeable in the expected values.
    EXPECT_EQ(refused(name, id_args(done.id)), error_value("invalid", "job " + done.id + " is Done; cannot " + verb));
  }
  EXPECT_EQ(file(done, "state.json"), done_state);

  // Pausing a paused job records a second pause and keeps the waiting reason.
  Job waiting = created(JobStatus::waiting_user);
  waiting.waitingReason = "Needs approval: delete_files";
  ASSERT_TRUE(job_store_save(store, waiting).has_value());
  // Pausing works from waiting_user as well as from pending or running. The job keeps its reason
  // for waiting, so the page can still show what it was held for.
  EXPECT_EQ(ok("jobs_pause", id_args(waiting.id))["status"], "paused");
  const OrderedJson again = ok("jobs_pause", id_args(waiting.id));
  EXPECT_EQ(again["waitingReason"], "Needs approval: delete_files");
  // Both calls must leave an event, even though the second did not change the status.
  std::size_t pauses = 0;
  for (const auto& event : events(waiting)) pauses += std::holds_alternative<Pause>(event.body) ? 1 : 0;
  EXPECT_EQ(pauses, 2u);
  EXPECT_EQ(std::get<Pause>(events(waiting).back().body).reason, "user_request");

  // Resuming a job without a grant needs no credential; a waiting job is not approved by it.
  Job held = created(JobStatus::waiting_user);
  held.waitingReason = "Needs approval: delete_files";
  ASSERT_TRUE(job_store_save(store, held).has_value());
  // Unlike a pause, a resume clears the waiting reason. It does not count as a yes to the question
  // the job was waiting on, so no approval event may appear in the transcript.
  const OrderedJson resumed = ok("jobs_resume", id_args(held.id));
  EXPECT_EQ(resumed["status"], "running");
  EXPECT_TRUE(resumed["waitingReason"].is_null());
  EXPECT_TRUE(std::holds_alternative<Resume>(events(held).back().body));
  for (const auto& event : events(held)) EXPECT_FALSE(std::holds_alternative<ApprovalGranted>(event.body));

  // Cancelling twice: both answers cancelled, one cancel event, then the transcript stays.
  Job pending = created();
  EXPECT_EQ(ok("jobs_cancel", id_args(pending.id))["status"], "cancelled");
  // Taken after the first cancel. The second one has to answer success and leave these bytes as
  // they are.
  const std::string transcript = file(pending, "transcript.jsonl");
  EXPECT_EQ(ok("jobs_cancel", id_args(pending.id))["status"], "cancelled");
  EXPECT_EQ(file(pending, "transcript.jsonl"), transcript);
  std::size_t cancels = 0;
  for (const auto& event : events(pending)) cancels += std::holds_alternative<Cancel>(event.body) ? 1 : 0;
  EXPECT_EQ(cancels, 1u);
  // A cancelled job accepts another cancel but not a pause, so repeating a command is not treated
  // the same way for both.
  EXPECT_EQ(refused("jobs_pause", id_args(pending.id)),
            error_value("invalid", "job " + pending.id + " is Cancelled; cannot pause"));
}

TEST_F(JobCommandsHome, PendingApprovalIsTheNewestUnansweredRequest) {
  Job job = created(JobStatus::waiting_user);
  // Waiting with no request on record answers null, not a refusal. The page can tell "nothing to
  // approve" from an unknown job, which is refused at the end of this test.
  EXPECT_EQ(ok("jobs_pending_approval", id_args(job.id)), OrderedJson(nullptr));
  append(job, ApprovalRequested{"s1", "a"});
  append(job, ApprovalGranted{"s1", "a"});
  EXPECT_EQ(ok("jobs_pending_approval", id_args(job.id)), OrderedJson(nullptr)) << "answered";
  append(job, ApprovalRequested{"s2", "b"});
  // requested_at has to be the time stored with the request event, so it is read back from the
  // transcript and not taken from the clock.
  const TranscriptEvent requested = events(job).back();
  OrderedJson expected = OrderedJson::object();
  expected["step_id"] = "s2";
  expected["action_name"] = "b";
  expected["requested_at"] = requested.ts;
  expected["job_waiting_user"] = true;
  EXPECT_EQ(ok("jobs_pending_approval", id_args(job.id)), expected);

  job.status = JobStatus::paused;
  ASSERT_TRUE(job_store_save(store, job).has_value());
  // The request is found from the transcript alone, and only this flag depends on the job's
  // status.
  expected["job_waiting_user"] = false;
  EXPECT_EQ(ok("jobs_pending_approval", id_args(job.id)), expected) << "a paused job still shows its request";

  // A request older than the last 5,000 events is never reported.
  Job old = created(JobStatus::waiting_user);
  append(old, ApprovalRequested{"s0", "ancient"});
  // With 5,000 lines after it, the request is the 5,001st event from the end, the first one
  // outside the window.
  append_lines(old, 5000, Pause{"user_request"});
  EXPECT_EQ(ok("jobs_pending_approval", id_args(old.id)), OrderedJson(nullptr));
  EXPECT_EQ(refused("jobs_pending_approval", id_args("job_000000000000")),
            error_value("not_found", "no job dir: job_000000000000"));
}

TEST_F(JobCommandsHome, AnApprovalAnswersOnlyTheOpenRequestOfAWaitingJob) {
  // Builds the complete arguments for one answer. The step and the action together pick out the
  // request, and "approve" says yes or no.
  auto approve = [](const Job& job, const std::string& step, const std::string& action, bool yes) {
    return Json{{"args", {{"job_id", job.id}, {"step_id", step}, {"action_name", action}, {"approve", yes}}}};
  };
  Job job = created(JobStatus::waiting_user);
  append(job, ApprovalRequested{"s1", "delete_files"});
  const std::string state = file(job, "state.json");
  const std::string transcript = file(job, "transcript.jsonl");
  // Refused with nothing written: a pair that is not the open one, and a job that is not waiting.
  EXPECT_EQ(refused("jobs_approve_action", approve(job, "s1", "send_mail", true)),
            error_value("invalid", "no pending approval for step s1 action send_mail"));
  // Here the action is right and the step is wrong; in the call before, it was the other way
  // round. Matching only one half of the pair must not approve anything.
  EXPECT_EQ(refused("jobs_approve_action", approve(job, "s9", "delete_files", true)),
            error_value("invalid", "no pending approval for step s9 action delete_files"));
  EXPECT_EQ(file(job, "state.json"), state);
  EXPECT_EQ(file(job, "transcript.jsonl"), transcript);
  // Leaving out "approve" is refused as unreadable arguments and is not taken as either answer.
  const OrderedJson no_approve = refused(
      "jobs_approve_action", Json{{"args", {{"job_id", job.id}, {"step_id", "s1"}, {"action_name", "delete_files"}}}});
  ASSERT_TRUE(no_approve.is_string());
  EXPECT_NE(no_approve.get<std::string>().find("approve"), std::string::npos) << no_approve.dump();

  // Approved: running, preapproved once even over two waits; a retry of an answered pair is refused.
  OrderedJson answered = ok("jobs_approve_action", approve(job, "s1", "delete_files", true));
  EXPECT_EQ(answered["status"], "running");
  EXPECT_TRUE(answered["waitingReason"].is_null());
  // The approval changed the stored record, so it has to be loaded before the next save. Saving
  // the older copy would drop the preapproved entry that the count below relies on.
  job = job_store_load(store, job.id).value();
  const std::size_t events_after = events(job).size();
  EXPECT_TRUE(std::holds_alternative<ApprovalGranted>(events(job).back().body));
  // Set back to waiting so that the refusal can only come from the request being answered already,
  // not from the job's status.
  job.status = JobStatus::waiting_user;
  ASSERT_TRUE(job_store_save(store, job).has_value());
  EXPECT_EQ(refused("jobs_approve_action", approve(job, "s1", "delete_files", true)),
            error_value("invalid", "no pending approval for step s1 action delete_files"));
  EXPECT_EQ(events(job).size(), events_after);
  append(job, ApprovalRequested{"s2", "delete_files"});
  answered = ok("jobs_approve_action", approve(job, "s2", "delete_files", true));
  // Two steps asked for the same action and both were approved. The envelope is a list of action
  // names, so the second approval must find its entry there and not add another.
  std::size_t entries = 0;
  for (const auto& name : answered["safetyEnvelope"]["preapproved"]) entries += name == "delete_files" ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // Denied: paused with the reason; the same call on the running job is refused unwritten.
  job = job_store_load(store, job.id).value();
  job.status = JobStatus::waiting_user;
  ASSERT_TRUE(job_store_save(store, job).has_value());
  append(job, ApprovalRequested{"s3", "send_mail"});
  answered = ok("jobs_approve_action", approve(job, "s3", "send_mail", false));
  EXPECT_EQ(answered["status"], "paused");
  EXPECT_EQ(answered["waitingReason"], "Approval denied for send_mail");
  EXPECT_TRUE(std::holds_alternative<ApprovalDenied>(events(job).back().body));
  // The request is open but the job is not waiting. Even a denial is refused then, with a message
  // that names the status and not the request.
  Job running = created(JobStatus::running);
  append(running, ApprovalRequested{"s1", "delete_files"});
  const std::string running_state = file(running, "state.json");
  EXPECT_EQ(refused("jobs_approve_action", approve(running, "s1", "delete_files", false)),
            error_value("invalid", "job " + running.id + " not waiting for approval (status=Running)"));
  EXPECT_EQ(file(running, "state.json"), running_state);
}

TEST_F(JobCommandsHome, TailAnswersTheLastEventsOldestFirst) {
  Job job = created();
  const OrderedJson fresh = ok("jobs_tail_transcript", id_args(job.id));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["kind"], "user_prompt");
  EXPECT_EQ(fresh[0]["seq"], 0);
  // Together with the prompt this makes 120 events, numbered 0 to 119.
  append_lines(job, 119, Pause{"p"});
  struct Case {
    Json limit;
    std::size_t count;
  };
  // No limit means 50, zero is raised to one, 7 is taken as given, and 10000 yields the 120 events
  // there are.
  for (const Case& c : {Case{nullptr, 50}, Case{0, 1}, Case{7, 7}, Case{10000, 120}}) {
    SCOPED_TRACE(c.limit.dump());
    const OrderedJson tail = ok("jobs_tail_transcript", Json{{"args", {{"job_id", job.id}, {"limit", c.limit}}}});
    ASSERT_EQ(tail.size(), c.count);
    EXPECT_EQ(tail.back()["seq"], 119);
    // The last event stays the same whatever the limit, so the first one moves: limit 7 gives
    // numbers 113 to 119, since 120 - 7 = 113.
    EXPECT_EQ(tail.front()["seq"], 120 - c.count);
  }
  // Arguments may also come as an array in the order id, limit. A third element is refused, as the
  // end of this test shows.
  EXPECT_EQ(ok("jobs_tail_transcript", Json{{"args", {job.id, 2}}}).size(), 2u) << "the array form";
  // An unknown job has an empty transcript here, while jobs_get refuses the same id as not_found.
  EXPECT_EQ(ok("jobs_tail_transcript", id_args("job_000000000000")), OrderedJson::array());
  const OrderedJson no_id = refused("jobs_tail_transcript", Json{{"args", {{"limit", 5}}}});
  ASSERT_TRUE(no_id.is_string());
  for (const char* named : {"`args`", "jobs_tail_transcript", "job_id"})
    EXPECT_NE(no_id.get<std::string>().find(named), std::string::npos) << no_id.dump();
  EXPECT_TRUE(refused("jobs_tail_transcript", Json{{"args", {job.id, 2, 3}}}).is_string());
}

TEST_F(JobCommandsHome, TailNeverAnswersMoreThanFiveThousand) {
  Job job = created();
  // With the prompt that makes 5,010 events. The cap keeps the newest 5,000, which are numbers 10
  // to 5009, and the oldest ten fall away.
  append_lines(job, 5009, Pause{"p"});
  const OrderedJson tail = ok("jobs_tail_transcript", Json{{"args", {{"job_id", job.id}, {"limit", 10000}}}});
  ASSERT_EQ(tail.size(), 5000u);
  EXPECT_EQ(tail.back()["seq"], 5009);
}

// A job bound to the owner's paired Telegram chat, resumed under the standing grant.
class JobResumeAuthority : public JobCommandsHomeOf<authority::MandateHome> {
 protected:
  // The bound job as it was stored, paused. Tests change copies of it through store_as and leave
  // this one alone, so it serves as the record to return to.
  Job job;
  void SetUp() override {
    JobCommandsHomeOf::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    authority::StandingGrantRecord standing = active_grant();
    // Dated one second back, so the grant has already begun when it is checked. The change has to
    // come before the signing, because a signature made earlier would not cover it.
    standing.issuedAtMs = now_unix_ms() - 1000;
    authority::sign_standing_grant(standing, identity);
    publish(standing);
    fs::create_directories(data() / "telegram");
    // The owner id and the binding generation have to agree with "telegram:4242" and
    // "tg-generation-0001" in the authorization below. If you change one, change the other.
    test::write_private_file(data() / "telegram" / "config.json",
                             R"({"enabled": true, "ownerUserId": 4242, "bindingGeneration": "tg-generation-0001"})");
    ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-token-0123456789abcdef"));
    Job fresh = job_new("Reply on telegram with the notes.", JobClassification::multi_step_job, JobOrigin::user_chat);
    // The job is bound before it is created in the store, so its first stored record already holds
    // the grant and the sealed request.
    auto bound = authorize_job_from_ingress(fresh, authority::RequestIngress::paired_telegram, "telegram:4242",
                                            "tg-generation-0001", "msg-1", "Reply on telegram with the notes.");
    ASSERT_TRUE(bound.has_value()) << bound.error().code << ": " << bound.error().message;
    auto stored = job_store_create(store, fresh);
    ASSERT_TRUE(stored.has_value());
    job = *stored;
    job.status = JobStatus::paused;
    ASSERT_TRUE(job_store_save(store, job).has_value());
  }
  // Each call starts from the untouched job, so changes do not add up, and an empty change puts
  // the original record back. Only the job record is restored, not other files in the home.
  void store_as(const std::function<void(Job&)>& change) {
    Job changed = job;
    change(changed);
    ASSERT_TRUE(job_store_save(store, changed).has_value());
  }
};

// The owner's pages read the owner's own words beside the placeholder the record keeps; a seal
// that does not open adds nothing.
TEST_F(JobResumeAuthority, TheOwnersPagesSeeTheOwnersRequestAndTheRecordKeepsItsPlaceholder) {
  const OrderedJson got = ok("jobs_get", id_args(job.id));
  EXPECT_EQ(got["ownerRequest"], "Reply on telegram with the notes.");
  EXPECT_EQ(got["goal"], kOwnerJobGoal);
  EXPECT_EQ(got["label"], kOwnerJobLabel);
  const OrderedJson listed = ok("jobs_list", Json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["ownerRequest"], "Reply on telegram with the notes.");
  // Looks at the file itself, because the command's answer adds the opened words and would hide
  // whether they had also been stored in plain text.
  const std::string stored = test::read_text_file(store.root / job.id / "state.json");
  EXPECT_EQ(stored.find("Reply on telegram"), std::string::npos) << "the file holds only the sealed words";

  store_as([](Job& j) {
    auto& text = j.authorizationSourceSealed->ciphertextBase64url;
    // Swaps one character for another valid one and picks B when it is already A, so the text
    // surely changes but still decodes. The seal then fails to open because of its content, not
    // its format.
    text[4] = text[4] == 'A' ? 'B' : 'A';
  });
  // The command still succeeds: a seal that does not open costs the page one field, not the whole
  // job.
  EXPECT_FALSE(ok("jobs_get", id_args(job.id)).contains("ownerRequest"));
  Job plain = job_new("Tidy the downloads", JobClassification::multi_step_job, JobOrigin::user_chat);
  ASSERT_TRUE(job_store_create(store, plain).has_value());
  EXPECT_FALSE(ok("jobs_get", id_args(plain.id)).contains("ownerRequest"));
}

TEST_F(JobResumeAuthority, ResumeProvesTheOwnersAuthorityAgainAndRefusesUnwritten) {
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    std::string message;
  };
  // The order matters. The last two cases remove files that store_as cannot bring back, so they
  // must stay at the end. When the credential is deleted, the standing grant is already gone, yet
  // the message names the credential, which shows that it is checked before the grant.
  const std::vector<Case> cases = {
      {"a changed signature",
       [](Job& j) {
         auto& s = j.requestGrant->signature;
         s[10] = s[10] == 'A' ? 'B' : 'A';
       },
       "job request grant is stale: request_signature_invalid"},
      {"no binding generation", [](Job& j) { j.authorizationBindingGeneration.reset(); },
       "job pairing generation binding is missing"},
      {"neither principal nor digest",
       [](Job& j) {
         j.authorizationOwnerPrincipal.reset();
         j.authorizationSourceSha256.reset();
       },
       "job owner principal binding is missing"},
      {"uses spent",
       [](Job& j) {
         // The offset leaves a single use, and the one iteration spent below takes it. The grant
         // then has nothing left for the resumed job.
         j.authorizationUseOffset = j.requestGrant->useLimit - 1;
         j.budget.iterationsRemaining = j.budget.initialIterations - 1;
       },
       "job request grant is stale: request_use_limit_exhausted"},
      {"no standing grant", [this](Job&) { fs::remove(grant_file()); }, "owner mandate is stale: grant_missing"},
      {"no credential", [](Job&) { ASSERT_TRUE(foundation::delete_account_credential()); },
       "owner credential is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_as(c.change);
    // Read after the change is stored, so the comparison below shows what the refused resume did
    // and not what the case itself altered.
    const std::string state = file(job, "state.json");
    const std::string transcript = file(job, "transcript.jsonl");
    EXPECT_EQ(refused("jobs_resume", id_args(job.id)), error_value("invalid", c.message));
    EXPECT_EQ(file(job, "state.json"), state);
    EXPECT_EQ(file(job, "transcript.jsonl"), transcript);
    store_as([](Job&) {});
  }
}

TEST_F(JobResumeAuthority, ResumeCountsTheGrantsUsesFromTheIterationsSpent) {
  // One use left and no iteration spent, also with more iterations left than the job began with.
  store_as([](Job& j) {
    // The record claims three more iterations left than it began with. The spent count must come
    // out as zero and not wrap below it, so the last use is still free and the resume goes
    // through.
    j.authorizationUseOffset = j.requestGrant->useLimit - 1;
    j.budget.iterationsRemaining = j.budget.initialIterations + 3;
  });
  const OrderedJson resumed = ok("jobs_resume", id_args(job.id));
  EXPECT_EQ(resumed["status"], "running");
  // Still one below the limit after the resume, so resuming does not itself use up the grant.
  EXPECT_EQ(job_grant_use_count(job_store_load(store, job.id).value()), job.requestGrant->useLimit - 1);
  Job saturated = job;
  // So many spent iterations push the count past 32 bits. It has to stop at 4294967295, the
  // largest unsigned value, because a wrapped count would be small and make a spent grant look
  // nearly unused.
  saturated.budget.initialIterations = 4'000'000'000u;
  saturated.budget.iterationsRemaining = 0;
  EXPECT_EQ(job_grant_use_count(saturated), 4294967295u);
}

}  // namespace
}  // namespace zorvik::jobs
