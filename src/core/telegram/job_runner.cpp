/*
 * Runs a stored Telegram job in the background and reports to the owner's chat. The job is loaded,
 * planned by the model, driven to its bound and loaded again, and its progress text is sent and
 * added to the chat's history. Task handles are kept in a process-wide registry behind a mutex, so
 * that running jobs can be waited for.
 */
#include "core/telegram/job_runner.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "core/agent/job_turn.h"
#include "core/channels/channel_reply.h"
#include "core/channels/history.h"
#include "core/channels/telegram.h"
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

namespace zorvik::telegram {

namespace {

std::string telegram_job_code_text(const Error& error) { return error.code + " " + error.message; }

// Puts the inner error's code and message into the text, so the cause stays visible under the
// broader Telegram kind.
Error telegram_job_error(std::string_view kind, const Error& inner) {
  return channels::make_telegram_error(kind, telegram_job_code_text(inner));
}

struct TelegramJobTasks {
  std::mutex mutex;
  std::vector<platform::TaskHandle> tasks;
};

TelegramJobTasks& telegram_job_tasks() {
  static TelegramJobTasks tasks;
  return tasks;
}

// Works from the store alone: the caller passes an id, and the job's text and origin message come
// from its record. Failures before the credentials step are only returned, while those in
// credentials, planning or driving are also posted to the owner.
Result<void> telegram_job_steps(const std::string& token, const std::string& job_id, std::int64_t chat_id,
                                const agent::SessionTurnRunner& run) {
  auto store = jobs::open_default();
  if (!store) return fail(telegram_job_error("io", store.error()));
  auto job = jobs::job_store_load(*store, job_id);
  if (!job) return fail(telegram_job_error("io", job.error()));
  auto source = jobs::job_source_text(*job);
  if (!source) return fail(telegram_job_error("io", source.error()));
  // Every reply is tied to the message that started the job, so without its id nothing can be
  // posted.
  if (!job->authorizationOriginMessageId)
    return fail(channels::make_telegram_error("io", "job is missing its inbound message binding"));
  const std::string origin = *job->authorizationOriginMessageId;
  const auto post = [&](std::string_view stage, const std::string& text) {
    return channels::deliver_telegram_owner_reply(token, origin, *source, stage, text, chat_id);
  };

  auto bearer = model::load_wizard_credentials();
  if (!bearer) {
    // The result of the post is ignored, so the caller gets the credential error even when the
    // chat could not be reached.
    static_cast<void>(
        post("failure", "\xE2\x9C\x97 Job needs Quillmere creds: " + telegram_job_code_text(bearer.error())));
    return fail(telegram_job_error("auth", bearer.error()));
  }
  const model::ChatCompletionsClient client(std::string(bearer->view()));
  auto plan = jobs::plan_job(client, jobs::job_planning_request(*job, *source));
  if (!plan) {
    static_cast<void>(post("failure", "\xE2\x9C\x97 Planner failed: " + telegram_job_code_text(plan.error())));
    return fail(telegram_job_error("upstream", plan.error()));
  }
  if (auto saved = jobs::save_plan(*store, job_id, *plan); !saved)
    diagnostic_line("telegram", "save_plan: " + telegram_job_code_text(saved.error()));

  const agent::DelegatedJobTurn executor(run);
  const jobs::ModelCompletionEvaluator evaluator(client);
  if (auto driven = jobs::drive_job(*store, job_id, kTelegramJobDriveBound, executor, evaluator); !driven) {
    static_cast<void>(post("failure", "\xE2\x9C\x97 Job failed: " + telegram_job_code_text(driven.error())));
    return fail(telegram_job_error("upstream", driven.error()));
  }

  // The first copy was read before planning and driving, so the job is loaded again to report the
  // state it ended in.
  auto settled = jobs::job_store_load(*store, job_id);
  if (!settled) return fail(telegram_job_error("io", settled.error()));
  const std::string text = jobs::job_progress_text(*settled);
  ZORVIK_TRY(post("settlement", text));
  // Reached only after the settlement was posted. The owner's side is left empty because the
  // inbound handling recorded it with the acknowledgement.
  channels::channel_history_append("telegram:" + std::to_string(chat_id), std::nullopt, text);
  return {};
}

}  // namespace

Result<void> run_telegram_job(std::string token, std::string job_id, std::int64_t chat_id,
                              const agent::SessionTurnRunner& run) {
  auto outcome = telegram_job_steps(token, job_id, chat_id, run);
  // Wipes this function's own copy of the token on success and failure alike, once the steps no
  // longer need it.
  secure_wipe(token);
  if (!outcome)
    diagnostic_line("telegram", "job " + job_id + " failed: " + outcome.error().code + " " + outcome.error().message);
  return outcome;
}

// Returns true once the task is spawned, not when the job is done; the job's own failure shows
// only in the log. False means no task was started.
bool start_telegram_job_task(std::string token, std::string job_id, std::int64_t chat_id,
                             agent::SessionTurnRunner run) {
  platform::TaskHandle handle = platform::spawn_blocking(
      "telegram-job",
      [token = std::move(token), job_id = std::move(job_id), chat_id, run = std::move(run)](std::stop_token) mutable {
        // Token and id are moved out of the closure, so its body can run only once.
        static_cast<void>(run_telegram_job(std::move(token), std::move(job_id), chat_id, run));
      });
  if (!handle.valid()) return false;
  TelegramJobTasks& registry = telegram_job_tasks();
  std::lock_guard lock(registry.mutex);
  // Finished tasks are cleared out at each start, which keeps the registry from growing with every
  // job the process has run.
  std::erase_if(registry.tasks, [](const platform::TaskHandle& task) { return task.done(); });
  registry.tasks.push_back(std::move(handle));
  return true;
}

// Takes the handles out under the lock and joins them after releasing it, so a job starting
// meanwhile can still register. Tasks registered after the swap are not waited for.
void wait_for_telegram_job_tasks() {
  std::vector<platform::TaskHandle> tasks;
  {
    TelegramJobTasks& registry = telegram_job_tasks();
    std::lock_guard lock(registry.mutex);
    tasks.swap(registry.tasks);
  }
  for (auto& task : tasks) task.join();
}

}  // namespace zorvik::telegram
