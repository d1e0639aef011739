/*
 * Keeps one background task that repeats run_email_in_cycle, and carries accepted mail on to
 * replies and jobs. A message passes through poller_handle_message as a chain of early returns,
 * and what survives gets a routed answer or a job. The poller's state is process-wide: an atomic
 * flag that the starter sets and the task clears as it exits, and a handle under a mutex that the
 * starter fills and the stopper joins. A job's task shares nothing with the cycle: it gets the
 * conversation key, the job id and a copy of the turn runner, and loads the rest from the job
 * store.
 */
#include "core/email_in/poller.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/agent/job_turn.h"
#include "core/channel_routing/routing.h"
#include "core/channels/email_in.h"
#include "core/channels/history.h"
#include "core/email_in/reply.h"
#include "core/email_in/rules.h"
#include "core/foundation/audit.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/safety.h"
#include "core/jobs/job_store.h"
#include "core/jobs/owner_source.h"
#include "core/jobs/progress_text.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"
#include "core/web/outbound_request.h"
#include "platform/runtime.h"

namespace zorvik::email_in {

namespace {

constexpr std::string_view kEmailInTag = "email-in";
constexpr std::chrono::seconds kEmailInStopWait{10};
constexpr std::string_view kSafetyReply =
    "\xF0\x9F\x9B\xA1 I dropped this email because the safety scanner flagged a high-confidence prompt-injection "
    "pattern. If this was a forward, re-send just your own request.";

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files.
std::atomic<bool>& poller_running_flag() {
  static std::atomic<bool> running{false};
  return running;
}

// The mutex guards the handle between start_email_in_poller and stop_email_in_poller, which may
// run on different threads.
struct PollerTask {
  std::mutex mutex;
  platform::TaskHandle handle;
};

PollerTask& poller_task() {
  static PollerTask task;
  return task;
}

std::string poller_error_text(const Error& error) { return error.code + " " + error.message; }

// Every page of the owner's unread mail that the cycle reads, oldest first.
Result<std::vector<EmailInMessage>> poller_list_unread(std::string_view owner) {
  // Messages gather here across pages, and a failure on a later page drops them all. Nothing has
  // been marked read by then, so the next cycle can list them again.
  std::vector<EmailInMessage> out;
  std::optional<std::string> path = email_in_list_path(owner);
  // The page cap ends the loop even when Graph offers a further link; mail past it stays unread.
  for (std::size_t page = 0; page < kListMaxPages && path; ++page) {
    auto body =
        ZORVIK_TRY(microsoft::graph_get_json(*path, std::pair<std::string, std::string>{"Prefer", kPreferTextBodies}));
    auto read = ZORVIK_TRY(parse_email_in_page(body));
    for (auto& message : read.messages) out.push_back(std::move(message));
    // A next link outside the Graph base gives no path and ends the listing without an error, just
    // as a missing link does.
    path = read.nextLink ? email_in_next_page_path(*read.nextLink) : std::nullopt;
  }
  return out;
}

Result<void> poller_mark_read(const std::string& message_id) {
  // One lease covers the token, the request and the check after it.
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  auto tokens = ZORVIK_TRY(microsoft::microsoft_access_token(lease));
  // The header copies the access token, so it has to be built before the two wipes below.
  web::HeaderList headers{{"Authorization", "Bearer " + tokens.access_token}, {"Content-Type", "application/json"}};
  secure_wipe(tokens.access_token);
  secure_wipe(tokens.refresh_token);
  const std::string url = microsoft::graph_url("/me/messages/" + microsoft::form_urlencode(message_id));
  auto answer = ZORVIK_TRY(
      microsoft::pinned_request("PATCH", url, std::move(headers), std::string(R"({"isRead": true})"), 30, lease));
  // A lease that ended during the exchange fails the call whatever status came back, and the
  // caller then leaves the message alone.
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  if (answer.status >= 400)
    return fail(tool_error_with_message("upstream", "PATCH " + url + " status=" + std::to_string(answer.status) + ": " +
                                                        std::string(microsoft::error_body_excerpt(answer.body))));
  return {};
}

// Records a hash of the message id and the number of flags, but neither subject nor text, so the
// dropped words do not reach the audit log. A failed append is ignored, as the message is dropped
// either way.
void poller_record_dropped(const EmailInMessage& message, std::size_t flags) {
  foundation::AuditEvent event;
  event.kind = "email_in.dropped_injection";
  event.severity = "warning";
  event.summary = "Dropped inbound email flagged as prompt-injection";
  event.surface = "email-in";
  event.details = Json{{"message_id_sha256", sha256_hex_text(message.id)}, {"flags", flags}};
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

// A larger request: the job made, bound to the owner's message, acknowledged, then started. Any
// failure skips the rest silently (the message stays read).
void poller_start_job(const EmailInMessage& message, const std::string& text, const std::string& key,
                      const channels::EmailInOwnerBinding& binding, jobs::JobClassification classification,
                      const EmailInCycleHooks& hooks) {
  auto store = jobs::open_default();
  if (!store) return;
  jobs::Job job = jobs::job_new(text, classification, jobs::JobOrigin::email_in);
  job.summary = email_in_job_summary(text);
  job.chatId = message.id;
  // The authorisation replaces the goal and the summary above with its fixed texts, so that the
  // owner's words reach the job's files only sealed.
  if (!jobs::authorize_job_from_ingress(job, authority::RequestIngress::paired_email, binding.ownerPrincipal,
                                        binding.bindingGeneration, message.id, text))
    return;
  // The job is stored before the acknowledgement because the acknowledgement quotes its id, and it
  // starts only after the acknowledgement went out.
  auto created = jobs::job_store_create(*store, std::move(job));
  if (!created) return;
  const std::string ack = "\u25B6 working on it (job " + created->id + "). I'll reply on this thread when it's done.";
  auto acked = reply_email_in({message.id, text, "ack", ack});
  if (!acked) {
    // A reply that reports failure cancels the stored job, so that no job is left waiting that the
    // owner was not told about.
    created->status = jobs::JobStatus::cancelled;
    static_cast<void>(jobs::job_store_save(*store, *created));
    return;
  }
  // The owner's text enters the history here with the acknowledgement; run_email_in_job later
  // appends its report with no inbound text, so the request is not recorded twice.
  channels::channel_history_append(key, text, ack);
  if (hooks.start_job) {
    hooks.start_job(key, created->id);
    return;
  }
  // Key, id and runner are captured by value because the task can outlive the message and the
  // hooks of the cycle. The stop token is ignored: stopping the poller does not stop a job already
  // started.
  platform::TaskHandle runner = platform::spawn_blocking(
      "email-in-job", [key, id = created->id, run = hooks.run](std::stop_token) { run_email_in_job(key, id, run); });
  if (runner.valid()) runner.detach();
}

void poller_handle_message(const EmailInMessage& message, const std::string& owner, const std::string& token,
                           const EmailInCycleHooks& hooks) {
  // The sender and token tests come before the mark-read, so mail that fails them stays unread in
  // the Inbox.
  if (!email_in_sender_is_owner(message.sender, owner)) return;
  if (!email_in_subject_carries_token(message.subject, token)) return;
  // Read before anything else: a message the cycle could not mark is left whole for the next one,
  // so that no failure makes the same mail a request twice.
  if (auto marked = poller_mark_read(message.id); !marked) {
    diagnostic_line(kEmailInTag,
                    "mark-read failed (" + poller_error_text(marked.error()) + "); left for the next cycle");
    return;
  }
  const std::string text = email_in_message_text(message);
  if (unicode::trim_white_space(text).empty()) return;
  // The channel's own replies land in this Inbox too, from the owner, on the token's thread.
  if (email_in_is_own_text(text)) return;
  const std::string key = email_in_conversation_key(message);

  // Scanned before routing, so that blocked text reaches no agent turn. Just the `block`
  // recommendation stops a message; a lesser one goes on to the router.
  const foundation::ScanReport scan = foundation::scan_prompt_injection(text, "email_inbound");
  if (scan.recommendation == foundation::ScanRecommendation::block) {
    // The reply's result is dropped so that the audit event is written even when the reply cannot
    // be sent.
    static_cast<void>(reply_email_in({message.id, text, "safety", std::string(kSafetyReply)}));
    poller_record_dropped(message, scan.flags.size());
    return;
  }
  auto binding = channels::email_in_owner_binding();
  // Two cases end here: the binding could not be loaded, or there is none.
  if (!binding || !*binding) return;
  // The router and the job get this same copy, so both act under one principal and one binding
  // generation.
  const channels::EmailInOwnerBinding live = **binding;

  const channel_routing::RouteOutcome routed = channel_routing::route_inbound_message(
      {text, key, live.ownerPrincipal, live.bindingGeneration, authority::RequestIngress::paired_email}, hooks.run);
  if (routed.kind == channel_routing::RouteOutcome::Kind::replied) {
    // An answer that fails to go out is not tried again: the message is already read, and the next
    // cycle lists unread mail.
    static_cast<void>(reply_email_in({message.id, text, "quick", routed.reply}));
    return;
  }
  poller_start_job(message, text, key, live, routed.classification, hooks);
}

void run_email_in_poller(std::stop_token stop) {
  diagnostic_line(kEmailInTag, "poller starting");
  while (!stop.stop_requested()) {
    const EmailInCycleEnd end = run_email_in_cycle();
    // An unreadable configuration or a failed listing does not end the loop; it is tried again
    // after the usual period.
    if (end == EmailInCycleEnd::switched_off || end == EmailInCycleEnd::disconnected) break;
    if (!platform::sleep_for(kEmailInCyclePeriod, stop)) break;
  }
  // Cleared once the loop is over, which lets a later start_email_in_poller begin a new task.
  poller_running_flag().store(false);
  diagnostic_line(kEmailInTag, "poller exited");
}

}  // namespace

EmailInCycleEnd run_email_in_cycle(const EmailInCycleHooks& hooks) {
  auto config = channels::load_email_in_config();
  if (!config) return EmailInCycleEnd::config_unreadable;
  if (!config->enabled || !config->ownerAddress || !config->secretToken) return EmailInCycleEnd::switched_off;
  const std::string owner = *config->ownerAddress;
  // The cycle works on its own copy of the token and wipes the configuration's at once; each
  // return after this point has to wipe the copy too.
  std::string token = *config->secretToken;
  secure_wipe(*config->secretToken);

  auto listed = poller_list_unread(owner);
  if (!listed) {
    secure_wipe(token);
    if (listed.error().code == microsoft::kNotConnectedCode) {
      diagnostic_line(kEmailInTag, "poller: Microsoft disconnected; disabling");
      // Changes just the switch, on the configuration as stored. Its result is ignored because the
      // poller exits on `disconnected` in any case.
      static_cast<void>(channels::update_email_in_config([](channels::EmailInConfig& c) -> Result<void> {
        c.enabled = false;
        return {};
      }));
      return EmailInCycleEnd::disconnected;
    }
    diagnostic_line(kEmailInTag, "poller: " + poller_error_text(listed.error()) + "; backing off");
    return EmailInCycleEnd::backed_off;
  }
  // The handler returns nothing, so a message that fails does not keep the later ones from being
  // handled.
  for (const EmailInMessage& message : *listed) poller_handle_message(message, owner, token, hooks);
  secure_wipe(token);
  return EmailInCycleEnd::handled;
}

void run_email_in_job(const std::string& conversation_key, const std::string& job_id,
                      const agent::SessionTurnRunner& run) {
  const auto failed = [&](std::string_view code, const std::string& message) {
    diagnostic_line(kEmailInTag, "job " + job_id + " failed: " + std::string(code) + " " + message);
  };
  auto store = jobs::open_default();
  if (!store) return failed("io", poller_error_text(store.error()));
  auto job = jobs::job_store_load(*store, job_id);
  if (!job) return failed("io", poller_error_text(job.error()));
  auto source = jobs::job_source_text(*job);
  if (!source) return failed("io", poller_error_text(source.error()));
  if (!job->authorizationOriginMessageId) return failed("io", "job is missing its inbound message binding");
  // The reply goes to the message the job was authorised from, as the stored job names it.
  const std::string origin = *job->authorizationOriginMessageId;

  // Planned when never planned, then at most 25 iterations with the job's step turns.
  auto driven = agent::start_and_drive_job(job_id, 25, run);
  if (!driven) return failed("upstream", poller_error_text(driven.error()));

  // Loaded again because the drive was given just the id; the copy read above predates its work.
  auto settled = jobs::job_store_load(*store, job_id);
  if (!settled) return failed("io", poller_error_text(settled.error()));
  const std::string report = jobs::job_progress_text(*settled);
  auto sent = reply_email_in({origin, *source, "settlement", report});
  // A report that was not delivered is kept out of the conversation's history.
  if (!sent) return failed(sent.error().code, sent.error().message);
  channels::channel_history_append(conversation_key, std::nullopt, report);
}

void start_email_in_poller() {
  auto config = channels::load_email_in_config();
  if (!config) {
    diagnostic_line(kEmailInTag, "start: load_config failed (" + poller_error_text(config.error()) + "); skipping");
    return;
  }
  const bool on = config->enabled && config->ownerAddress && config->secretToken;
  if (config->secretToken) secure_wipe(*config->secretToken);
  if (!on) return;
  // exchange returns the old value, so of two starts at once one sees false and goes on while the
  // other sees true and leaves.
  if (poller_running_flag().exchange(true)) {
    diagnostic_line(kEmailInTag, "poller already running");
    return;
  }
  PollerTask& task = poller_task();
  std::lock_guard lock(task.mutex);
  task.handle = platform::spawn_blocking("email-in-poller", run_email_in_poller);
  if (!task.handle.valid()) {
    // Without this reset the flag would stay set with no task to clear it, and every later start
    // would be refused.
    poller_running_flag().store(false);
    diagnostic_line(kEmailInTag, "the poller task did not start");
  }
}

void install_email_in_poller() { channels::email_in_poller_starter().put(start_email_in_poller); }

bool email_in_poller_running() { return poller_running_flag().load(); }

void stop_email_in_poller() {
  PollerTask& task = poller_task();
  // Held through the join, so a start that comes meanwhile waits here before it replaces the
  // handle.
  std::lock_guard lock(task.mutex);
  if (!task.handle.valid()) return;
  task.handle.request_stop();
  // A cycle in the middle of an agent turn ends with it; the process does not wait past a bound.
  if (!task.handle.join(platform::Clock::now() + kEmailInStopWait)) {
    diagnostic_line(kEmailInTag, "the poller is still in a cycle; left to end with it");
    // After the detach the running flag stays set until the cycle ends, so a start before then
    // still reports a running poller.
    task.handle.detach();
  }
  task.handle = platform::TaskHandle();
}

}  // namespace zorvik::email_in
