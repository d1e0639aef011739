// Jobs the assistant creates from a turn without the owner's authority: the installation's
// context mode and its rollout, the arguments made into a job, the refusals that leave no job
// behind, the context pinned on the job (and an image goal's grant), and jobs.create through the
// broker's entry with the files the store lays out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/broker/toolcall_fixture.h"
#include "core/context/instructions/index.h"
#include "core/foundation/runtime_backend.h"
#include "core/jobs/job_context.h"
#include "core/jobs/job_create.h"
#include "core/jobs/job_store.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using zorvik::test::ScopedEnv;

// The rollout bucket of a key, computed independently of the code under test.
std::uint32_t bucket_of(const std::string& key) {
  // The first four digest bytes are read as one big-endian number and reduced modulo 100. Bytes 00
  // 00 01 2c give 300 and so bucket 0; bytes 00 00 00 31 give bucket 49.
  const Sha256Digest d = sha256(key);
  std::uint64_t value = 0;
  for (int i = 0; i < 4; ++i) value = value * 256 + d[i];
  return static_cast<std::uint32_t>(value % 100);
}

// The search tries numbered paths until one hashes into the wanted bucket, so a bucket gives the
// same key on every run. The bucket must lie in 0 to 99, because for a larger number no path ever
// matches and the loop finds no end.
std::string key_in_bucket(std::uint32_t bucket) {
  for (int i = 0;; ++i) {
    const std::string key = "/home/owner-" + std::to_string(i) + "/.zorvik-studio/agent-runtime/workspace";
    if (bucket_of(key) == bucket) return key;
  }
}

// The exact words "legacy" and "shadow" decide alone. Otherwise the percentage decides: a key
// whose bucket is below it gets retrieval and the rest get shadow, while an absent or unreadable
// percentage means retrieval.
TEST(JobContextMode, EnvironmentAndRolloutChooseTheMode) {
  // Buckets 49 and 50 lie on either side of a 50 percent rollout: 49 is below 50 and gets
  // retrieval, 50 is not and gets shadow. Bucket 0 marks the same edge between 0 and 1 percent.
  const std::string key49 = key_in_bucket(49);
  const std::string key50 = key_in_bucket(50);
  const std::string key0 = key_in_bucket(0);
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> percent;
    std::string key;
    std::string_view expected;
  };
  // The malformed percentages are paired with bucket 50 so that a lenient reader would show. "30 "
  // read as 30 would put bucket 50 in shadow, and 4294967296 wrapped to 32 bits would be 0 and do
  // the same, yet both expect retrieval. "+50" does count as a number, and 250 simply covers every
  // bucket. "SHADOW" and " legacy" expect retrieval as well, so the mode is compared with its case
  // and blanks intact.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, key50, "external-retrieval"},
      {std::nullopt, std::nullopt, "", "external-retrieval"},
      {"SHADOW", std::nullopt, key50, "external-retrieval"},
      {" legacy", std::nullopt, key50, "external-retrieval"},
      {"legacy", "0", key50, "legacy"},
      {"shadow", "100", key49, "shadow"},
      {"anything", "50", key49, "external-retrieval"},
      {std::nullopt, "50", key49, "external-retrieval"},
      {std::nullopt, "50", key50, "shadow"},
      {std::nullopt, "+50", key49, "external-retrieval"},
      {std::nullopt, "+50", key50, "shadow"},
      {std::nullopt, "-5", key50, "external-retrieval"},
      {std::nullopt, "30 ", key50, "external-retrieval"},
      {std::nullopt, "30%", key50, "external-retrieval"},
      {std::nullopt, "", key50, "external-retrieval"},
      {std::nullopt, "+", key50, "external-retrieval"},
      {std::nullopt, "4294967296", key50, "external-retrieval"},
      {std::nullopt, "4294967295", key50, "external-retrieval"},
      {std::nullopt, "0", key0, "shadow"},
      {std::nullopt, "0", key49, "shadow"},
      {std::nullopt, "1", key0, "external-retrieval"},
      {std::nullopt, "250", key50, "external-retrieval"},
      {std::nullopt, "99", "", "shadow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(none)") + " / " + c.percent.value_or("(none)") + " / " + c.key);
    ScopedEnv mode("ZORVIK_CONTEXT_MODE", c.mode);
    ScopedEnv percent("ZORVIK_CONTEXT_ROLLOUT_PERCENT", c.percent);
    EXPECT_EQ(context_mode_for(c.key), c.expected);
  }
}

class JobCreation : public broker::ToolCallHome {
 protected:
  ScopedEnv mode{"ZORVIK_CONTEXT_MODE", "legacy"};
  ScopedEnv percent{"ZORVIK_CONTEXT_ROLLOUT_PERCENT", std::nullopt};
  ScopedEnv backend{std::string(foundation::kRuntimeBackendVariable), std::nullopt};
  ScopedEnv no_semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};

  fs::path jobs_root() const { return data() / "jobs"; }
  // An absent jobs folder counts as zero, because a directory iterator throws on a missing path. A
  // test can therefore ask before any job has been stored.
  std::size_t job_folders() const {
    if (!fs::exists(jobs_root())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(jobs_root()), fs::directory_iterator()));
  }
  static JobsCreateArgs goal(std::string text) { return JobsCreateArgs{.goal = std::move(text)}; }
  // Builds a job without storing it. The check is non-fatal because a fatal one returns without a
  // value and cannot stand in a function that has a result; after a failure the test goes on with
  // an empty job.
  Job prepared(const JobsCreateArgs& args) const {
    auto job = prepare_job_from_args(args);
    EXPECT_TRUE(job.has_value()) << job.error().code << ": " << job.error().message;
    return job.value_or(Job{});
  }
  static std::string refusal(const Result<Job>& job) {
    return job ? "ok" : job.error().code + ": " + job.error().message;
  }
  // The instruction store's database path taken by a folder, so the store cannot open.
  void break_instruction_store() const {
    const fs::path database = data() / std::string(context::kInstructionDatabaseFile);
    // The file has to go first, because create_directories cannot make a folder where a file
    // stands. The damage lasts for the rest of the test, so whatever needs a working store must
    // run before this.
    fs::remove(database);
    fs::create_directories(database / "blocked");
  }
};

TEST_F(JobCreation, ArgumentsAreNormalisedIntoTheNewJob) {
  EXPECT_EQ(refusal(prepare_job_from_args(goal(" \t\n "))), "invalid: goal is empty");

  JobsCreateArgs args = goal("  tidy the downloads folder \n");
  // Blanks around the goal, label, parent and dependencies are cut, and what is then empty counts
  // as absent: the label becomes none and three dependencies shrink to one. The chat id keeps its
  // blanks.
  args.chatId = "  chat-1 ";
  args.label = "   ";
  args.parentTaskId = " task_9 ";
  args.dependsOn = std::vector<std::string>{"", "  ", " job_x "};
  const Job job = prepared(args);
  EXPECT_EQ(job.goal, "tidy the downloads folder");
  EXPECT_EQ(job.status, JobStatus::pending);
  EXPECT_EQ(job.chatId, "  chat-1 ");
  EXPECT_EQ(job.label, std::nullopt);
  EXPECT_EQ(job.parentTaskId, "task_9");
  EXPECT_EQ(job.dependsOn, std::vector<std::string>{"job_x"});
  EXPECT_EQ(job.runtimeBackend, "agent_session");
  EXPECT_FALSE(job.contextEnvelope.has_value()) << "legacy mode pins nothing";
  EXPECT_FALSE(job.requestGrant || job.authorizationSourceSealed || job.authorizationOwnerPrincipal);
  args.label = " weekly report ";
  EXPECT_EQ(prepared(args).label, "weekly report");

  struct Words {
    std::optional<std::string> classification;
    std::optional<std::string> origin;
    JobClassification expected_classification;
    JobOrigin expected_origin;
  };
  // Words are matched without regard to case but with their blanks: "Quick_Reply" is recognised,
  // while "quick_reply " is not and falls back to multi_step_job. An unknown origin falls back to
  // user_chat in the same way instead of refusing the job.
  const std::vector<Words> words = {
      {"SINGLE_STEP", "TELEGRAM", JobClassification::single_step_job, JobOrigin::telegram},
      {"single_step_job", "Scheduled_Task", JobClassification::single_step_job, JobOrigin::scheduled_task},
      {"Quick_Reply", "voice_session", JobClassification::quick_reply, JobOrigin::voice_session},
      {"quick_reply ", "slack", JobClassification::multi_step_job, JobOrigin::user_chat},
      {"multi_step", "email_in", JobClassification::multi_step_job, JobOrigin::user_chat},
      {std::nullopt, " resume", JobClassification::multi_step_job, JobOrigin::user_chat},
      {std::nullopt, std::nullopt, JobClassification::multi_step_job, JobOrigin::user_chat},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.classification.value_or("(none)") + " / " + w.origin.value_or("(none)"));
    JobsCreateArgs mapped = goal("g");
    mapped.classification = w.classification;
    mapped.origin = w.origin;
    const Job made = prepared(mapped);
    EXPECT_EQ(made.classification, w.expected_classification);
    EXPECT_EQ(made.origin, w.expected_origin);
    EXPECT_EQ(made.budget, default_budget(w.expected_classification));
  }
  EXPECT_EQ(job_folders(), 0u) << "preparing stores nothing";
}

TEST_F(JobCreation, ARemovedOrUnknownBackendRefusesEveryJob) {
  // The padded, mixed-case name gets the same refusal as "legacy", so the setting is trimmed and
  // compared without case before it is judged.
  for (const std::string name : {"legacy", " OpenClaw ", "turbo"}) {
    SCOPED_TRACE(name);
    ScopedEnv configured(std::string(foundation::kRuntimeBackendVariable), name);
    const std::string expected = name == "turbo" ? "invalid: unknown agent runtime backend: turbo"
                                                 : "invalid: OpenClaw legacy backend removed; use agent_session";
    EXPECT_EQ(refusal(create_job_from_args(goal("count the files"))), expected);
    auto called = call("jobs.create", {{"goal", "count the files"}});
    ASSERT_FALSE(called.has_value());
    // Cutting nine characters drops the leading "invalid: ", seven letters, a colon and a blank,
    // and leaves the bare message. It is searched for rather than compared, so the broker may put
    // its own words around it.
    EXPECT_NE(called.error().message.find(expected.substr(9)), std::string::npos) << called.error().message;
  }
  EXPECT_EQ(job_folders(), 0u);
}

// The order of the blocks matters: the first needs an intact instruction store, and the three
// after it meet the broken one, where only the mode differs.
TEST_F(JobCreation, TheContextModeDecidesWhatIsPinnedAndWhetherAFailedBuildRefusesTheJob) {
  {
    ScopedEnv retrieval("ZORVIK_CONTEXT_MODE", std::nullopt);
    const Job job = prepared(goal("summarise my notes"));
    ASSERT_TRUE(job.contextEnvelope.has_value());
    const JobContextEnvelope& envelope = *job.contextEnvelope;
    EXPECT_EQ(envelope.contextHash.size(), 64u);
    EXPECT_EQ(envelope.contextHash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(envelope.kernelVersion, "kelvar-context-v1");
    EXPECT_EQ(envelope.registryVersion, "desktop-instructions.v1");
    EXPECT_FALSE(envelope.instructionIds.empty());
    EXPECT_TRUE(envelope.modelRole == "mirel" || envelope.modelRole == "dovan" || envelope.modelRole == "brenn" ||
                envelope.modelRole == "quorin")
        << envelope.modelRole;
    EXPECT_FALSE(envelope.modelId.empty());
    EXPECT_EQ(envelope.runtimeBackend, "agent_session");
    EXPECT_FALSE(fs::exists(data() / "context-grants")) << "no image work, no grant";
  }
  break_instruction_store();
  {
    ScopedEnv retrieval("ZORVIK_CONTEXT_MODE", "external-retrieval");
    // The storing call is used here instead of the preparing one, so that the folder count below
    // can show that the refusal came before anything was written.
    auto refused = create_job_from_args(goal("summarise my notes"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "invalid");
    EXPECT_TRUE(refused.error().message.starts_with("policy_context_unavailable: ")) << refused.error().message;
    EXPECT_GT(refused.error().message.size(), std::string_view("policy_context_unavailable: ").size());
    EXPECT_EQ(job_folders(), 0u);
  }
  {
    ScopedEnv shadow("ZORVIK_CONTEXT_MODE", "shadow");
    // The capture encloses just the creating call and is ended before the first assertion that may
    // leave the test, so a failure does not leave stderr captured.
    testing::internal::CaptureStderr();
    auto created = create_job_from_args(goal("summarise my notes"));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_FALSE(created->contextEnvelope.has_value());
    EXPECT_NE(log.find("[kelvar-context] job shadow context failed: "), std::string::npos) << log;
    EXPECT_EQ(job_folders(), 1u);
  }
  {
    // Legacy builds nothing, so the broken store does not matter.
    auto created = create_job_from_args(goal("summarise my notes"));
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_FALSE(created->contextEnvelope.has_value());
  }
}

TEST_F(JobCreation, AnImageGoalWritesItsEditGrantForTheSealedContextBeforeTheJobIsStored) {
  ScopedEnv retrieval("ZORVIK_CONTEXT_MODE", std::nullopt);
  // Only the preparing step runs here, so a grant on disk while no job folder exists shows the
  // order: the grant first, the job later.
  const Job job = prepared(goal("  make this photo cleaner: remove the background "));
  ASSERT_TRUE(job.contextEnvelope.has_value());
  EXPECT_EQ(job_folders(), 0u);
  const fs::path grants = data() / "context-grants";
  ASSERT_TRUE(fs::is_directory(grants));
  std::vector<Json> written;
  for (const auto& entry : fs::directory_iterator(grants))
    written.push_back(Json::parse(zorvik::test::read_text_file(entry.path())));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["action"], "image.edit");
  EXPECT_EQ(written[0]["contextHash"], job.contextEnvelope->contextHash);
  // The difference is checked because the test does not fix the moment of issue. An expiry before
  // the issue would wrap around in unsigned arithmetic and fail the comparison too.
  EXPECT_EQ(written[0]["expiresAt"].get<std::uint64_t>() - written[0]["issuedAt"].get<std::uint64_t>(), 300u);
}

TEST_F(JobCreation, JobsCreateThroughTheBrokerStoresOnePendingJobWithoutAuthority) {
  const Json output = completed("jobs.create", {{"goal", "  count the files on the desktop "},
                                                {"classification", "single_step_job"},
                                                {"dependsOn", Json::array({" job_a ", "job_b"})}});
  // This check is fatal because the next line dereferences the first entry of the folder, which is
  // undefined when there is none. With exactly one folder, its name must be the id of the new job.
  ASSERT_EQ(job_folders(), 1u);
  const std::string id = fs::directory_iterator(jobs_root())->path().filename().string();
  EXPECT_EQ(output, (Json{{"job", {{"id", id}, {"status", "pending"}, {"goal", "count the files on the desktop"}}}}));

  const fs::path folder = jobs_root() / id;
  EXPECT_TRUE(fs::is_directory(folder / "artifacts"));
  EXPECT_EQ(zorvik::test::read_text_file(folder / "goal.md"), "count the files on the desktop");
  EXPECT_TRUE(fs::is_regular_file(folder / "plan.json"));
  EXPECT_NE(zorvik::test::read_text_file(folder / "transcript.jsonl").find("user_prompt"), std::string::npos);
  const Json state = Json::parse(zorvik::test::read_text_file(folder / "state.json"));
  EXPECT_EQ(state["status"], "pending");
  EXPECT_EQ(state["classification"], "single_step_job");
  EXPECT_EQ(state["dependsOn"], Json::array({"job_a", "job_b"}));
  // Without authority the grant and the four texts below are written as null and the use offset as
  // 0, while the key of the sealed source is left out altogether. A reader of the state has to
  // cope with both forms of absence.
  EXPECT_TRUE(state["requestGrant"].is_null());
  for (const char* key : {"authorizationOwnerPrincipal", "authorizationBindingGeneration",
                          "authorizationOriginMessageId", "authorizationSourceSha256"})
    EXPECT_TRUE(state[key].is_null()) << key;
  EXPECT_EQ(state["authorizationUseOffset"], 0);
  EXPECT_FALSE(state.contains("authorizationSourceSealed"));

  // The broker's argument check already refuses a goal of blanks; either way nothing is stored.
  EXPECT_FALSE(call("jobs.create", {{"goal", "   "}}).has_value());
  EXPECT_EQ(job_folders(), 1u);
}

}  // namespace
}  // namespace zorvik::jobs
