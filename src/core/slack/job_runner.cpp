/*
 * Runs one stored job from planning to its closing message, on a task of its own.
 * spawn_slack_job_runner puts run_slack_job on the blocking pool and keeps the handle in a shared
 * list guarded by a mutex; run_slack_job calls drive_slack_job, wipes the token and logs a
 * failure. The job itself travels by id through the job store, so it has to be stored, with its
 * source text and origin message id, before a runner starts. join_slack_job_runners empties the
 * list and waits for what was in it.
 */
#include "core/slack/job_runner.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "core/agent/job_turn.h"
#include "core/channels/channel_reply.h"
#include "core/channels/history.h"
#include "core/jobs/completion.h"
#include "core/jobs/driver.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/plan.h"
#include "core/jobs/planner.h"
#include "core/jobs/progress_text.h"
#include "core/model/account_client.h"
#include "core/model/chat_model_client.h"
#include "platform/runtime.h"

namespace zorvik::slack {

namespace {

std::string slack_job_error_text(const Error& error) { return error.code + " " + error.message; }

// The mutex guards the list of handles, not the tasks' work; a running job does not take it.
struct SlackJobRunners {
  std::mutex mutex;
  std::vector<platform::TaskHandle> tasks;
};
SlackJobRunners& slack_job_runners() {
  static SlackJobRunners runners;
  return runners;
}

// Failures before the source text and origin id are known can only be returned, since a reply
// needs both. From the credentials on, a failure is also told to the owner, and the outcome of
// that reply is ignored so that the first cause is what gets returned.
Result<void> drive_slack_job(const std::string& token, const std::string& channel_id, const std::string& job_id,
                             const SlackPollerServices& services) {
  const auto io = [](const Error& error) { return fail(tool_error_io_text(slack_job_error_text(error))); };
  auto store = jobs::open_default();
  if (!store) return io(store.error());
  auto job = jobs::job_store_load(*store, job_id);
  if (!job) return io(job.error());
  auto source = jobs::job_source_text(*job);
  if (!source) return io(source.error());
  if (!job->authorizationOriginMessageId) return fail(tool_error_io_text("job is missing its inbound message binding"));
  const std::string origin = *job->authorizationOriginMessageId;
  // Captures the source and origin by reference, so both locals have to live until the last
  // answer. All of a job's answers hang on the message that asked for it.
  const auto answer = [&](std::string_view stage, std::string_view text) {
    return channels::deliver_slack_owner_reply(token, channel_id, origin, *source, stage, text);
  };

  // Loaded only after the job and its origin, so that missing credentials can be reported in the
  // conversation.
  auto bearer = model::load_wizard_credentials();
  if (!bearer) {
    const std::string cause = slack_job_error_text(bearer.error());
    static_cast<void>(answer("failure", "\xE2\x9C\x97 Job needs Quillmere creds: " + cause));
    return fail(tool_error_with_message("creds", cause));
  }
  const model::ChatCompletionsClient client(std::string(bearer->view()));
  auto plan = jobs::plan_job(client, jobs::job_planning_request(*job, *source));
  if (!plan) {
    const std::string cause = slack_job_error_text(plan.error());
    static_cast<void>(answer("failure", "\xE2\x9C\x97 Planner failed: " + cause));
    return fail(tool_error_with_message("upstream", cause));
  }
  // A plan that cannot be saved is logged and the run goes on; drive_job gets the store and the
  // job id, not this plan object.
  if (auto saved = jobs::save_plan(*store, job_id, *plan); !saved)
    diagnostic_line("slack", "save_plan: " + slack_job_error_text(saved.error()));

  const jobs::ModelCompletionEvaluator evaluator(client);
  const agent::DelegatedJobTurn executor(services.run);
  if (auto driven = jobs::drive_job(*store, job_id, kSlackJobSteps, executor, evaluator); !driven) {
    const std::string cause = slack_job_error_text(driven.error());
    static_cast<void>(answer("failure", "\xE2\x9C\x97 Job failed: " + cause));
    return fail(tool_error_with_message("upstream", cause));
  }

  // `job` is the copy read before the drive. The progress text has to come from the job as the
  // drive left it, so it is loaded again.
  auto settled = jobs::job_store_load(*store, job_id);
  if (!settled) return io(settled.error());
  const std::string text = jobs::job_progress_text(*settled);
  // Unlike the failure replies, this delivery counts: when it fails the run fails, and the history
  // does not record a message that did not go out.
  ZORVIK_TRY(answer("settlement", text));
  // No owner text is passed, because it was recorded with the acknowledgement before the runner
  // started.
  channels::channel_history_append("slack:" + channel_id, std::nullopt, text);
  return {};
}

}  // namespace

// Takes the token by value so that it has a copy of its own to wipe. The wipe waits until the
// drive has returned, since the drive works on a reference to it, and it happens on success and
// failure alike.
Result<void> run_slack_job(std::string token, std::string channel_id, std::string job_id,
                           const SlackPollerServices& services) {
  auto outcome = drive_slack_job(token, channel_id, job_id, services);
  secure_wipe(token);
  if (!outcome) diagnostic_line("slack", "job " + job_id + " failed: " + slack_job_error_text(outcome.error()));
  return outcome;
}

bool spawn_slack_job_runner(std::string token, std::string channel_id, std::string job_id,
                            const SlackPollerServices& services) {
  SlackJobRunners& runners = slack_job_runners();
  std::lock_guard lock(runners.mutex);
  // Finished handles are cleared at each start, so the list does not grow with every job the
  // program has run.
  std::erase_if(runners.tasks, [](const platform::TaskHandle& task) { return task.done(); });
  // The task outlives this call, so it owns what it uses: token and channel are moved in and the
  // services are copied. The job id is copied rather than moved because the failure line below
  // still needs it.
  auto task = platform::spawn_blocking(
      "slack-job-" + job_id,
      [token = std::move(token), channel_id = std::move(channel_id), job_id, services](std::stop_token) mutable {
        static_cast<void>(run_slack_job(std::move(token), std::move(channel_id), std::move(job_id), services));
      });
  // A handle without a task is not kept, so the join never meets one. The job stays in the store
  // as it was.
  if (!task.valid()) {
    diagnostic_line("slack", "job " + job_id + " failed: runtime_failed the job runner could not be started");
    return false;
  }
  runners.tasks.push_back(std::move(task));
  return true;
}

void join_slack_job_runners() {
  std::vector<platform::TaskHandle> tasks;
  {
    SlackJobRunners& runners = slack_job_runners();
    std::lock_guard lock(runners.mutex);
    // The handles are taken out under the lock and joined outside it, so a new runner can start
    // meanwhile instead of blocking until the old ones end. Runners added after the swap are not
    // waited for, and nobody is asked to stop: the wait lasts as long as the jobs do.
    tasks.swap(runners.tasks);
  }
  for (auto& task : tasks) task.join();
}

}  // namespace zorvik::slack
