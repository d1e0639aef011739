/*
 * Polls each configured channel in a task of its own and turns owner messages into replies or
 * background jobs. A cycle fetches a batch and passes each message through the repeat check and
 * the channel's gate to answer_owner_message, which scans it, answers fixed words, and routes the
 * rest. A job that routing asks for is stored and acknowledged before its driver starts, by
 * default in a separate task that plans, runs and reports it. Tasks share ownership of their
 * channel's row, so the row outlives the runtime object if a poller had to be detached. At
 * shutdown the pollers are stopped before the jobs are waited for, because a live poller can still
 * add one.
 */
#include "core/channel_routing/runtime.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/agent/job_turn.h"
#include "core/channel_routing/routing.h"
#include "core/channels/channel_reply.h"
#include "core/channels/channel_state.h"
#include "core/channels/history.h"
#include "core/foundation/safety.h"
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

namespace zorvik::channel_routing {

namespace {

using channels::ChannelGate;
using channels::ChannelMessage;
using channels::ChannelSpec;

std::string runtime_error_text(const Error& error) { return error.code + " " + error.message; }

void runtime_log(const ChannelSpec& spec, const std::string& text) { diagnostic_line(spec.name, text); }

#ifdef ZORVIK_TEST_SEAMS
std::atomic<long long> g_runtime_wait_cap_ms{-1};  // negative: none
#endif

std::chrono::milliseconds runtime_sleep(std::chrono::milliseconds wait) {
#ifdef ZORVIK_TEST_SEAMS
  // Zero is a real cap that removes the wait, which is why "none" is negative. A cap of 20 turns a
  // wait of 5000 ms into 20 ms, and a shorter wait stays as it is.
  if (const long long cap = g_runtime_wait_cap_ms.load(); cap >= 0)
    return std::min(wait, std::chrono::milliseconds(cap));
#endif
  return wait;
}

jobs::JobOrigin runtime_job_origin(authority::RequestIngress ingress) {
  switch (ingress) {
    case authority::RequestIngress::paired_slack:
      return jobs::JobOrigin::slack;
    case authority::RequestIngress::paired_teams:
      return jobs::JobOrigin::teams;
    case authority::RequestIngress::paired_email:
      return jobs::JobOrigin::email_in;
    // Covers paired_telegram and whatever has no case above, so a new ingress needs its own case
    // to be recorded under its own origin.
    default:
      return jobs::JobOrigin::telegram;
  }
}

// Expects text already in lower case. "help" and "/help" match, while "help me" does not and is
// routed like other text. The size test also guarantees that front() has a character to read.
bool runtime_is_word(std::string_view lowered, std::string_view word) {
  return lowered == word || (lowered.size() == word.size() + 1 && lowered.front() == '/' && lowered.substr(1) == word);
}

// A job made from the owner's message: bound to it, stored, acknowledged, then started. A job its
// owner was never told about is never run.
Result<void> runtime_make_job(const ChannelSpec& spec, const channels::ChannelOwnerMessage& message,
                              const std::string& trimmed, const channels::ChannelOwner& owner,
                              jobs::JobClassification classification,
                              const std::function<void(ChannelJob)>& start_job) {
  // Gives the owner the full sentence, if the channel reports job failures, and the caller the
  // bare cause. The result of the reply is ignored because the cause is already being returned as
  // the error.
  const auto refused = [&](std::string text, const std::string& cause) -> Result<void> {
    if (spec.texts.job_failures)
      static_cast<void>(spec.reply(message.address, message.message_id, trimmed, "failure", text));
    return fail(tool_error_with_message("io", cause));
  };
  auto store = jobs::open_default();
  if (!store)
    return refused("\xE2\x9C\x97 Couldn't open job store: " + runtime_error_text(store.error()),
                   runtime_error_text(store.error()));
  jobs::Job job = jobs::job_new(trimmed, classification, runtime_job_origin(spec.ingress));
  job.chatId = message.address.conversation_id;
  // Has to come before the job is stored, so that the stored record carries its binding:
  // runtime_job_steps refuses a record without an origin message id.
  if (auto bound = jobs::authorize_job_from_ingress(job, spec.ingress, owner.principal, owner.binding_generation,
                                                    message.message_id, trimmed);
      !bound)
    return refused("\xE2\x9C\x97 I verified this " + std::string(spec.texts.place) +
                       ", but could not bind its authorization to the job: " + bound.error().message,
                   bound.error().message);
  auto created = jobs::job_store_create(*store, std::move(job));
  if (!created)
    return refused("\xE2\x9C\x97 Couldn't create job: " + runtime_error_text(created.error()),
                   runtime_error_text(created.error()));
  const std::string ack = spec.texts.ack(created->id);
  if (auto acked = spec.reply(message.address, message.message_id, trimmed, "ack", ack); !acked) {
    // This one code means that the owner did get the ack and only its receipt is lacking, so the
    // job goes on. After another error the stored job is marked cancelled, so that its record does
    // not pass for work still to be run.
    if (acked.error().code != channels::kDeliveredUnrecordedCode) {
      created->status = jobs::JobStatus::cancelled;
      static_cast<void>(jobs::job_store_save(*store, *created));
      return fail(acked.error());
    }
    diagnostic_line(spec.name,
                    "ack for job " + created->id + " delivered without a ledger receipt: " + acked.error().message);
  }
  // The ack enters the history before the driver starts, so that it precedes the settlement text
  // the driver appends.
  channels::channel_history_append(message.conversation_key, trimmed, ack);
  start_job(ChannelJob{message.address, message.conversation_key, created->id});
  return {};
}

// Works from the stored record, since only the address, the conversation key and the job id travel
// with the job. Errors met before the origin id and source text are known can only be returned,
// because a reply to the owner needs both.
Result<void> runtime_job_steps(const ChannelSpec& spec, const ChannelJob& job, const agent::SessionTurnRunner& run) {
  const auto io = [](const Error& error) { return fail(tool_error_io_text(runtime_error_text(error))); };
  auto store = jobs::open_default();
  if (!store) return io(store.error());
  auto record = jobs::job_store_load(*store, job.job_id);
  if (!record) return io(record.error());
  auto source = jobs::job_source_text(*record);
  if (!source) return io(source.error());
  if (!record->authorizationOriginMessageId)
    return fail(tool_error_io_text("job is missing its inbound message binding"));
  const std::string origin = *record->authorizationOriginMessageId;
  const auto post = [&](std::string_view stage, const std::string& text) {
    return spec.reply(job.address, origin, *source, stage, text);
  };
  const auto failed = [&](std::string_view code, std::string_view told, const Error& error) -> Result<void> {
    const std::string cause = runtime_error_text(error);
    if (spec.texts.job_failures) static_cast<void>(post("failure", std::string(told) + cause));
    return fail(tool_error_with_message(code, cause));
  };

  auto bearer = model::load_wizard_credentials();
  if (!bearer) return failed("auth", "\xE2\x9C\x97 Job needs Quillmere creds: ", bearer.error());
  const model::ChatCompletionsClient client(std::string(bearer->view()));
  auto plan = jobs::plan_job(client, jobs::job_planning_request(*record, *source));
  if (!plan) return failed("upstream", "\xE2\x9C\x97 Planner failed: ", plan.error());
  // A plan that cannot be saved is logged and the drive is still attempted; drive_job is given the
  // store and the job id, not the plan itself.
  if (auto saved = jobs::save_plan(*store, job.job_id, *plan); !saved)
    diagnostic_line(spec.name, "save_plan: " + runtime_error_text(saved.error()));

  const agent::DelegatedJobTurn executor(run);
  const jobs::ModelCompletionEvaluator evaluator(client);
  if (auto driven = jobs::drive_job(*store, job.job_id, kChannelJobSteps, executor, evaluator); !driven)
    return failed("upstream", "\xE2\x9C\x97 Job failed: ", driven.error());

  // The record loaded at the top predates the drive, so the settlement text needs a fresh copy.
  auto settled = jobs::job_store_load(*store, job.job_id);
  if (!settled) return io(settled.error());
  const std::string text = jobs::job_progress_text(*settled);
  // A failed post returns here, before the history is touched, so the history does not gain a
  // settlement whose post failed.
  ZORVIK_TRY(post("settlement", text));
  // No owner message belongs to this entry, hence the empty second argument.
  channels::channel_history_append(job.conversation_key, std::nullopt, text);
  return {};
}

}  // namespace

// Looks up and adds under one lock, so two callers cannot both find the same id new.
// ChannelLoop::handle takes false as a repeat and drops the message.
bool HandledMessages::insert(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.insert(id);
}

bool HandledMessages::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

// The order matters: the scan sees the raw text before anything else acts on it, the owner is
// looked up next, and the fixed words are tried before routing so that they cost no model call.
Result<void> answer_owner_message(const ChannelSpec& spec, const channels::ChannelOwnerMessage& message,
                                  const ChannelServices& services, const std::function<void(ChannelJob)>& start_job) {
  const auto reply = [&](std::string_view inbound, std::string_view stage, std::string_view text) {
    return spec.reply(message.address, message.message_id, inbound, stage, text);
  };
  const foundation::ScanReport scan = foundation::scan_prompt_injection(message.text, spec.scan_source);
  if (scan.recommendation == foundation::ScanRecommendation::block) {
    // The result is ignored so that the audit entry is written even when this reply cannot be
    // sent. A blocked message then ends as a success, so message_failed is not called for it.
    static_cast<void>(reply(message.text, "safety", spec.texts.safety));
    // Setting a key needs an object, so details of another kind are replaced by an empty one. What
    // is added is the number of flags, not their content.
    Json details = message.injection_details.is_object() ? message.injection_details : Json::object();
    details["flags"] = scan.flags.size();
    channels::record_channel_audit(spec.name, std::string(spec.injection_kind), std::string(spec.injection_summary),
                                   std::move(details));
    return {};
  }
  const std::string trimmed(unicode::trim_white_space(message.text));
  const auto owner = ZORVIK_TRY(spec.owner());
  // No owner ends the message without a reply or an error; a failed lookup has already left
  // through ZORVIK_TRY.
  if (!owner) return {};

  // Used for the word tests only; replies and routing get the text as the owner wrote it, trimmed.
  const std::string lowered = unicode::ascii_lower(trimmed);
  if (spec.texts.help && runtime_is_word(lowered, "help")) return reply(trimmed, "help", *spec.texts.help);
  if (spec.texts.status && runtime_is_word(lowered, "status"))
    return reply(trimmed, "status", spec.texts.status(jobs::count_jobs_under_way()));

  const RouteOutcome routed = route_inbound_message(
      {trimmed, message.conversation_key, owner->principal, owner->binding_generation, spec.ingress}, services.run);
  // The router has already put this exchange into the history, so only the delivery remains.
  if (routed.kind == RouteOutcome::Kind::replied) return reply(trimmed, "quick", routed.reply);
  return runtime_make_job(spec, message, trimmed, *owner, routed.classification, start_job);
}

Result<void> drive_channel_job(const ChannelSpec& spec, ChannelJob job, const agent::SessionTurnRunner& run) {
  auto outcome = runtime_job_steps(spec, job, run);
  // Comes after the steps because their replies use this address, and before the outcome is looked
  // at, so success and failure both wipe the credential. The job is taken by value, so this is the
  // function's own copy.
  secure_wipe(job.address.credential);
  if (!outcome) diagnostic_line(spec.name, "job " + job.job_id + " failed: " + runtime_error_text(outcome.error()));
  return outcome;
}

ChannelLoop::ChannelLoop(const ChannelSpec& spec, HandledMessages& handled, channels::ChannelDropLimiter& drops,
                         const ChannelServices& services, std::function<void(ChannelJob)> start_job)
    : spec_(spec), handled_(handled), drops_(drops), services_(services), start_job_(std::move(start_job)) {}

// The outcome tells cycle what to do with the position: carried means save it now, saved means it
// was stored here, and dropped means the save may wait. A failure still counts as carried, so one
// bad message does not hold up those behind it.
ChannelLoop::Outcome ChannelLoop::handle(const ChannelMessage& message) {
  // A message read again because its position was not saved is not handled again.
  if (!message.id.empty() && !handled_.insert(message.id)) return Outcome::dropped;
  auto gate = message.gate(drops_);
  if (!gate) {
    if (spec_.message_failed) spec_.message_failed(message, gate.error());
    return Outcome::carried;
  }
  if (gate->drop) channels::record_channel_drop(spec_.name, drops_, std::move(*gate->drop));
  if (gate->end == ChannelGate::End::dropped) return Outcome::dropped;
  // A gate that carries on without an owner message ends here, which makes the dereferences of the
  // owner below valid.
  if (gate->end == ChannelGate::End::carried || !gate->owner) return Outcome::carried;
  const bool saved = spec_.save_before_answer && message.cursor;
  // Saving first means that a message interrupted during its answer is not read again and answered
  // twice; the price is that its answer may be missing.
  if (saved) spec_.save_cursor(*message.cursor);
  auto answered = answer_owner_message(spec_, *gate->owner, services_, start_job_);
  // Wiped only after answering, since the replies need it. A job made from the message has its own
  // copy of the address by now.
  secure_wipe(gate->owner->address.credential);
  if (!answered && spec_.message_failed) spec_.message_failed(message, answered.error());
  return saved ? Outcome::saved : Outcome::carried;
}

// An empty result tells the poller to end; a duration is the wait before the next cycle. After a
// failed fetch the channel's own handler makes that choice.
std::optional<std::chrono::milliseconds> ChannelLoop::cycle(std::stop_token stop) {
  auto batch = spec_.fetch(stop);
  if (!batch) return spec_.failed(batch.error());
  if (batch->end) return std::nullopt;
  // A stop ends the batch between messages: those not reached keep the position where it is and
  // are fetched again by the next task.
  std::optional<std::string> unsaved;
  for (const ChannelMessage& message : batch->messages) {
    if (stop.stop_requested()) break;
    const Outcome outcome = handle(message);
    if (!message.cursor) continue;
    if (outcome == Outcome::dropped) {
      // Positions of dropped messages are held back so that a run of drops costs one save. With 5
      // dropped, 6 carried, 7 and 8 dropped, 6 is saved in the loop and 8 once after it.
      unsaved = *message.cursor;
      continue;
    }
    if (outcome == Outcome::carried) spec_.save_cursor(*message.cursor);
    // A later position is now stored, so the one held back is out of date and must not overwrite
    // it below.
    unsaved.reset();
  }
  if (unsaved) spec_.save_cursor(*unsaved);
  if (!spec_.drop_summary_kind.empty())
    channels::record_channel_drop_summary(spec_.name, spec_.drop_summary_kind, spec_.texts.service, drops_);
  return batch->wait;
}

// Shared by the rows of one runtime: the services as given, and the handles of the job tasks,
// which the mutex guards.
struct ChannelRuntime::Jobs {
  explicit Jobs(ChannelServices given) : services(std::move(given)) {
    if (!services.run)
      services.run = [](engine::AgentSessionTurn) -> Result<engine::TurnResult> {
        return fail(tool_error_new("unavailable", "no agent turns run in this channel runtime"));
      };
  }
  ChannelServices services;
  std::mutex mutex;
  std::vector<platform::TaskHandle> tasks;
};

// Members are initialised in the order they are declared, and the constructor depends on it:
// handled reads the spec already moved into place, and drops reads row_jobs before jobs takes it
// over. Keep spec ahead of handled and drops ahead of jobs.
struct ChannelRuntime::Row {
  Row(ChannelSpec row_spec, std::shared_ptr<Jobs> row_jobs)
      : spec(std::move(row_spec)),
        handled(spec.handled_kept),
        drops(row_jobs->services.drop_clock),
        jobs(std::move(row_jobs)) {}
  ChannelSpec spec;
  HandledMessages handled;
  channels::ChannelDropLimiter drops;
  std::shared_ptr<Jobs> jobs;
  // Set by start and cleared by the poller itself as it ends, so it stays true for a detached
  // poller that is still finishing a cycle.
  std::atomic<bool> running{false};
  // Guards the task handle below, which start, stop and stop_all replace.
  std::mutex mutex;
  platform::TaskHandle task;
};

namespace {

// The job's driver as a task of its own, unless the services start it themselves.
void runtime_start_job(const std::shared_ptr<ChannelRuntime::Row>& row, ChannelJob job);

}  // namespace

ChannelRuntime::ChannelRuntime(std::vector<ChannelSpec> specs, ChannelServices services)
    : jobs_(std::make_shared<Jobs>(std::move(services))) {
  for (auto& spec : specs) rows_.push_back(std::make_shared<Row>(std::move(spec), jobs_));
}

ChannelRuntime::~ChannelRuntime() {
  // The limit applies to each poller in turn, not to all together: three that do not end could
  // take 120 seconds.
  static_cast<void>(stop_all(std::chrono::seconds(40)));
  wait_for_jobs();
}

// The pointer is borrowed from rows_ and is null for an unknown name. start needs shared ownership
// for its task and therefore searches rows_ itself.
ChannelRuntime::Row* ChannelRuntime::find(std::string_view channel) const {
  for (const auto& row : rows_)
    if (row->spec.name == channel) return row.get();
  return nullptr;
}

namespace {

void runtime_start_job(const std::shared_ptr<ChannelRuntime::Row>& row, ChannelJob job) {
  ChannelRuntime::Jobs& jobs = *row->jobs;
  if (jobs.services.start_job) {
    jobs.services.start_job(row->spec, std::move(job));
    return;
  }
  // Copied first, because the job is moved into the task and the failure message still needs its
  // id.
  const std::string job_id = job.job_id;
  platform::TaskHandle task =
      platform::spawn_blocking(std::string(row->spec.name) + "-job",
                               [row, job = std::move(job), run = jobs.services.run](std::stop_token) mutable {
                                 static_cast<void>(drive_channel_job(row->spec, std::move(job), run));
                               });
  if (!task.valid()) {
    diagnostic_line(row->spec.name, "job " + job_id + " failed: runtime_failed the job runner could not be started");
    return;
  }
  std::lock_guard lock(jobs.mutex);
  // Handles of finished tasks are cleared whenever a job is added, so the list does not grow with
  // every job ever run.
  std::erase_if(jobs.tasks, [](const platform::TaskHandle& done) { return done.done(); });
  jobs.tasks.push_back(std::move(task));
}

ChannelLoop runtime_loop(const std::shared_ptr<ChannelRuntime::Row>& row) {
  // The callback holds its own shared pointer, so the row lives at least as long as a loop handed
  // out by ChannelRuntime::loop.
  return ChannelLoop(row->spec, row->handled, row->drops, row->jobs->services,
                     [row](ChannelJob job) { runtime_start_job(row, std::move(job)); });
}

void runtime_run_row(const std::shared_ptr<ChannelRuntime::Row>& row, std::stop_token stop) {
  runtime_log(row->spec, "poller starting");
  // Every channel call this task makes ends its transfer when the task is asked to stop.
  const channels::ChannelSendStopScope calls_end_at_stop(stop);
  ChannelLoop loop = runtime_loop(row);
  while (!stop.stop_requested()) {
    const auto wait = loop.cycle(stop);
    if (!wait) break;
    // A wait of zero goes straight to the next cycle; a sleep that returns false ends the poller.
    if (wait->count() > 0 && !platform::sleep_for(runtime_sleep(*wait), stop)) break;
  }
  runtime_log(row->spec, "poller exited");
  // Must stay the last step: once this is false, start lets another poller begin on the same row.
  row->running.store(false);
}

}  // namespace

void ChannelRuntime::start(std::string_view channel) {
  const auto named = std::ranges::find_if(rows_, [&](const auto& each) { return each->spec.name == channel; });
  if (named == rows_.end()) return;
  const std::shared_ptr<Row> row = *named;
  auto configured = row->spec.configured();
  // A configuration that cannot be read is logged, while a channel that is simply not configured
  // is passed over in silence.
  if (!configured) {
    runtime_log(row->spec, "start: load_config failed (" + runtime_error_text(configured.error()) + "); skipping");
    return;
  }
  if (!*configured) return;
  // Tests and sets in one step, so of two starts at the same time only one goes on. It follows the
  // configuration checks, so their early returns have no flag to undo.
  if (row->running.exchange(true)) {
    runtime_log(row->spec, "poller already running");
    return;
  }
  if (row->spec.on_start) row->spec.on_start();
  std::lock_guard lock(row->mutex);
  // The task that ran before cleared the flag at its last line: it is waited for before its
  // handle goes.
  if (row->task.valid()) row->task.join();
  row->task = platform::spawn_blocking(std::string(row->spec.name) + "-poller",
                                       [row](std::stop_token stop) { runtime_run_row(row, stop); });
  if (!row->task.valid()) {
    // Without this the channel would count as running with no task behind it, and later starts
    // would be turned away.
    row->running.store(false);
    runtime_log(row->spec, "poller could not be started");
  }
}

// True means that no poller task is left to wait for, which includes an unknown channel and one
// never started. False means the limit passed; the handle is then kept, so the caller can try
// again or detach it as stop_all does.
bool ChannelRuntime::stop(std::string_view channel, std::chrono::milliseconds limit) {
  Row* row = find(channel);
  if (!row) return true;
  std::lock_guard lock(row->mutex);
  if (!row->task.valid()) return true;
  row->task.request_stop();
  if (!row->task.join(platform::Clock::now() + limit)) return false;
  row->task = platform::TaskHandle();
  return true;
}

bool ChannelRuntime::running(std::string_view channel) const {
  const Row* row = find(channel);
  return row && row->running.load();
}

void ChannelRuntime::start_all() {
  for (const auto& row : rows_) start(row->spec.name);
}

bool ChannelRuntime::stop_all(std::chrono::milliseconds limit) {
  bool ended = true;
  for (const auto& row : rows_) {
    if (stop(row->spec.name, limit)) continue;
    runtime_log(row->spec, "the poller is still in a cycle; left to end with it");
    // stop has released this mutex by the time it returns, so it can be taken again here. The
    // detached task still owns a share of the row, and its running flag keeps start from adding a
    // second poller until it ends.
    std::lock_guard lock(row->mutex);
    row->task.detach();
    row->task = platform::TaskHandle();
    ended = false;
  }
  return ended;
}

void ChannelRuntime::wait_for_jobs() {
  std::vector<platform::TaskHandle> tasks;
  {
    std::lock_guard lock(jobs_->mutex);
    // The handles are taken out under the lock but joined outside it, so a job being added
    // meanwhile does not have to wait for these to end.
    tasks.swap(jobs_->tasks);
  }
  for (auto& task : tasks) task.join();
}

// The loop works on the row's own handled ids and drop limiter, so a cycle run through it shares
// them with the poller. Neither the configuration nor the running flag is checked.
std::optional<ChannelLoop> ChannelRuntime::loop(std::string_view channel) {
  for (const auto& row : rows_)
    if (row->spec.name == channel) return runtime_loop(row);
  return std::nullopt;
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_channel_wait_cap(std::optional<std::chrono::milliseconds> cap) {
  g_runtime_wait_cap_ms.store(cap ? cap->count() : -1);
}
}  // namespace test_seams
#endif

}  // namespace zorvik::channel_routing
