// The application's start pauses the jobs a previous process left running: a home holding a
// running job silent for two minutes and a pending one silent for half a minute, the application
// started under its own X server, and what the start leaves of both.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "core/jobs/job_store.h"
#include "support/desktop_session.h"

namespace zorvik::test {
namespace {

using jobs::Job;
using jobs::JobStatus;

TEST(DesktopJobRecovery, TheStartPausesAJobSilentForTwoMinutesAndLeavesARecentOne) {
  DesktopSession s;
  const std::uint64_t now = unix_now_secs();
  std::uint64_t clock = now;
  jobs::JobStore store{s.home() / ".zorvik-studio" / "jobs", [&clock] { return clock; }};
  const auto made = [&](JobStatus status, std::uint64_t heartbeat) {
    clock = heartbeat;
    auto job = jobs::job_store_create(store, jobs::job_new("count the files", jobs::JobClassification::multi_step_job,
                                                           jobs::JobOrigin::user_chat, heartbeat));
    EXPECT_TRUE(job);
    job->status = status;
    EXPECT_TRUE(jobs::job_store_save(store, *job));
    return *job;
  };
  const Job stale = made(JobStatus::running, now - 120);
  const Job recent = made(JobStatus::pending, now - 30);

  const std::uint64_t started = unix_now_secs();
  ASSERT_TRUE(s.start({}));
  const auto log = [&] { return read_text_file(s.home() / "app.log"); };
  ASSERT_TRUE(wait_until(
      [&] {
        return log().find("[jobs] recovered 1 crashed job(s) from previous run; surfacing in Active Jobs panel\n") !=
               std::string::npos;
      },
      kDesktopStepSeconds))
      << log();
  const std::uint64_t seen = unix_now_secs();

  auto paused = jobs::job_store_load(store, stale.id);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_EQ(paused->status, JobStatus::paused);
  ASSERT_TRUE(paused->waitingReason);
  const std::string prefix = "Quillmere restarted while this job was running (";
  ASSERT_TRUE(paused->waitingReason->starts_with(prefix)) << *paused->waitingReason;
  const std::uint64_t age = std::stoull(paused->waitingReason->substr(prefix.size()));
  // The age is read once when the pass runs: between the application's start and the line.
  EXPECT_GE(age, started - (now - 120));
  EXPECT_LE(age, seen - (now - 120));
  EXPECT_TRUE(paused->waitingReason->ends_with("s ago)."));
  auto untouched = jobs::job_store_load(store, recent.id);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, recent);
}

}  // namespace
}  // namespace zorvik::test
