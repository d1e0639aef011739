/*
 * Keeps background jobs moving and tells their chats when they need the owner or have ended. A
 * loop wakes at each tick, opens the job store and makes two passes: the first picks quiet, ready
 * jobs and starts a worker for each, the second queues notices and posts them to the job's chat.
 * The set of ids in flight is shared between the first pass and the workers under one mutex; the
 * pass adds an id and the worker removes it when its drive returns. What the passes need from
 * outside, such as the clock, the chat and the event sink, is handed in through the tick.
 */
#include "core/agent/orchestrator.h"

#include <charconv>
#include <chrono>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/chats/chat_store.h"
#include "core/foundation/service_config.h"
#include "core/jobs/plan.h"
#include "platform/runtime.h"
#ifdef ZORVIK_TEST_SEAMS
#include "platform/system.h"
#endif

namespace zorvik::agent {

namespace {

// Stands in for both settings when they are absent or unreadable: a tick of 4 seconds and a window
// of 4 workers.
constexpr std::uint64_t kDefaultOrchestratorCount = 4;

std::uint64_t orchestrator_count_or_default(const std::optional<std::string>& text) {
  return read_orchestrator_count(text).value_or(kDefaultOrchestratorCount);
}

// The shipped program waits the constants; the tests' build may be given shorter waits.
std::uint64_t orchestrator_initial_delay_secs() {
#ifdef ZORVIK_TEST_SEAMS
  if (auto secs = read_orchestrator_count(platform::env_var(test_seams::kTestOrchestratorDelayVariable))) return *secs;
#endif
  return kOrchestratorInitialDelaySecs;
}

std::uint64_t orchestrator_quiet_secs() {
#ifdef ZORVIK_TEST_SEAMS
  if (auto secs = read_orchestrator_count(platform::env_var(test_seams::kTestOrchestratorQuietVariable))) return *secs;
#endif
  return kOrchestratorStaleHeartbeatSecs;
}

bool drivable(jobs::JobStatus status) { return jobs::is_under_way(status); }

// The waiting reasons that ask the owner to allow something rather than to answer.
bool asks_for_approval(const std::optional<std::string>& reason) {
  if (!reason) return false;
  // The reason is lowered first and searched for substrings, so "Needs Approval" and "approve
  // this" both match on "approv".
  const std::string lowered = unicode::ascii_lower(*reason);
  for (const std::string_view word : {"approv", "permission", "confirm", "destructive", "send", "delete"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// The first of the waiting reason, summary and progress the job has, trimmed; a blank one ends
// the search.
std::string handoff_suffix(const jobs::Job& job) {
  const std::optional<std::string>& detail = job.waitingReason ? job.waitingReason
                                             : job.summary     ? job.summary
                                                               : job.progress;
  if (!detail) return {};
  const std::string_view trimmed = unicode::trim_white_space(*detail);
  if (trimmed.empty()) return {};
  // The leading space joins the detail to the sentence before it, so a job without detail gets a
  // notice with no trailing blank.
  return " " + std::string(trimmed);
}

// A copy of what the event needs, kept until the saves are over.
struct RememberedHandoff {
  std::string job_id;
  std::string chat_id;
  jobs::HandoffKind kind;
  std::string message;
};

}  // namespace

// Accepts a positive decimal number with at most one leading plus: "+8" gives 8, while "", "0",
// "-3", " 8" and "8s" give nothing.
std::optional<std::uint64_t> read_orchestrator_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars does not take a plus sign, so it is removed here; a second one fails the digit
  // check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits is reported through ec and refused, not cut down. Zero is
  // refused too, so callers fall back to their default.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

std::uint64_t orchestrator_tick_secs() {
  return orchestrator_count_or_default(foundation::orchestrator_tick_setting());
}

std::uint64_t orchestrator_worker_window() {
  return orchestrator_count_or_default(foundation::worker_window_setting());
}

// Created on first use and shared by the whole process, so successive ticks see the workers
// started by earlier ones.
OrchestratorInFlight& orchestrator_in_flight() {
  static OrchestratorInFlight in_flight;
  return in_flight;
}

std::string handoff_notice_text(const jobs::Job& job, jobs::HandoffKind kind) {
  const std::string label = "\u201c" + jobs::job_short_label(job) + "\u201d";
  std::string text;
  switch (kind) {
    case jobs::HandoffKind::needs_input:
      text = "\u23f8 Background task " + label + " needs your input to continue.";
      break;
    case jobs::HandoffKind::needs_approval:
      text = "\u23f8 Background task " + label + " needs your approval to proceed.";
      break;
    case jobs::HandoffKind::done:
      text = "\u2713 Background task " + label + " finished.";
      break;
    case jobs::HandoffKind::failed:
      text = "\u26a0 Background task " + label + " couldn't be completed.";
      break;
    case jobs::HandoffKind::update:
      text = "Background task " + label;
      break;
  }
  return text + handoff_suffix(job);
}

std::string_view handoff_event_kind(jobs::HandoffKind kind) {
  switch (kind) {
    case jobs::HandoffKind::update:
      return "Update";
    case jobs::HandoffKind::needs_input:
      return "NeedsInput";
    case jobs::HandoffKind::needs_approval:
      return "NeedsApproval";
    case jobs::HandoffKind::done:
      return "Done";
    case jobs::HandoffKind::failed:
      return "Failed";
  }
  return "Update";
}

// Statuses other than these three have nothing to hand over, so no notice is queued for them.
std::optional<jobs::HandoffKind> handoff_kind_for(const jobs::Job& job) {
  switch (job.status) {
    case jobs::JobStatus::failed:
      return jobs::HandoffKind::failed;
    case jobs::JobStatus::done:
      return jobs::HandoffKind::done;
    case jobs::JobStatus::waiting_user:
      return asks_for_approval(job.waitingReason) ? jobs::HandoffKind::needs_approval : jobs::HandoffKind::needs_input;
    default:
      return std::nullopt;
  }
}

// Returns the ids it started, in the store's listing order. A listing that fails is logged and
// starts nothing, leaving the next tick to try again.
std::vector<std::string> orchestrator_drive_pass(const OrchestratorTick& tick) {
  auto listed = jobs::job_store_list(tick.store);
  if (!listed) {
    diagnostic_line("orchestrator", "drive tick error: " + listed.error().message + " (" + listed.error().code + ")");
    return {};
  }
  const std::uint64_t window = tick.worker_window();
  const std::uint64_t quiet = orchestrator_quiet_secs();
  const std::optional<std::uint64_t> now = tick.now_secs();
  OrchestratorInFlight& in_flight = orchestrator_in_flight();
  // Held until the last worker is started, so start_worker must hand the job on and return:
  // run_orchestrator_worker takes this same lock when it finishes.
  std::lock_guard lock(in_flight.mutex);
  // Gathered in full before the selection, so a job may depend on one listed after it. A
  // dependency that is not in the listing counts as not done.
  std::set<std::string> done;
  for (const jobs::Job& job : *listed)
    if (job.status == jobs::JobStatus::done) done.insert(job.id);

  std::vector<std::string> selected;
  // Workers from earlier ticks use up the window too: with a window of 4 and 3 ids in flight, one
  // more job can start.
  std::uint64_t running = in_flight.ids.size();
  for (const jobs::Job& job : *listed) {
    if (!drivable(job.status)) continue;
    bool ready = true;
    for (const std::string& dependency : job.dependsOn) ready = ready && done.contains(dependency);
    // Without a clock reading no age can be worked out, so no job is selected.
    if (!ready || !now) continue;
    // The times are unsigned, so a heartbeat ahead of the clock is given age 0: now 100 and
    // heartbeat 130 would otherwise wrap to a huge age and look long abandoned.
    const std::uint64_t age = *now > job.lastHeartbeat ? *now - job.lastHeartbeat : 0;
    if (age < quiet || in_flight.ids.contains(job.id)) continue;
    // A plan that cannot be read would only fail the worker again at every tick; a job that was
    // never planned is planned by its worker.
    if (!jobs::job_store_load_plan(tick.store, job.id)) continue;
    if (running >= window) break;
    selected.push_back(job.id);
    ++running;
  }

  for (const std::string& id : selected) {
    // The id is entered before the worker starts, so that the erase at the worker's end finds it.
    in_flight.ids.insert(id);
    tick.start_worker(id);
  }
  return selected;
}

// Works in three steps: queue a notice for the job's present status, try to post what is
// undelivered, and save the job if either changed it. Events go out only after the loop has come
// through its saves.
void orchestrator_handoff_pass(const OrchestratorTick& tick) {
  auto listed = jobs::job_store_list(tick.store);
  if (!listed) return;
  std::vector<RememberedHandoff> delivered;
  for (jobs::Job& job : *listed) {
    if (!job.chatId || job.chatId->empty()) continue;
    bool changed = false;
    if (const auto kind = handoff_kind_for(job)) {
      bool queued = false;
      // Delivered entries stay in the queue and count here, so a job that remains done is not
      // announced again at every tick.
      for (const jobs::Handoff& entry : job.handoffQueue) queued = queued || entry.kind == *kind;
      if (!queued) {
        // The text is fixed when the entry is queued, so a later retry posts the same words. The
        // time is 0 if the clock gives none.
        job.handoffQueue.push_back(
            jobs::Handoff{*kind, handoff_notice_text(job, *kind), tick.now_secs().value_or(0), false});
        changed = true;
      }
    }
    for (jobs::Handoff& entry : job.handoffQueue) {
      if (entry.delivered) continue;
      auto posted = tick.post_to_chat(*job.chatId, entry.message);
      if (!posted && posted.error().code == error_code::not_found) {
        // The chat is gone: nobody is left to tell.
        entry.delivered = true;
        changed = true;
        continue;
      }
      // Other failures leave the entry undelivered, and the next tick tries it again.
      if (!posted) continue;
      entry.delivered = true;
      changed = true;
      delivered.push_back(RememberedHandoff{job.id, *job.chatId, entry.kind, entry.message});
    }
    // A failed save ends the pass: what it would have announced waits for the next tick.
    if (changed && !jobs::job_store_save(tick.store, job)) return;
  }
  for (const RememberedHandoff& handoff : delivered) {
    OrderedJson payload = OrderedJson::object();
    payload["jobId"] = handoff.job_id;
    payload["chatId"] = handoff.chat_id;
    payload["kind"] = std::string(handoff_event_kind(handoff.kind));
    payload["message"] = handoff.message;
    tick.emit(kTaskHandoffEvent, json_text(payload));
  }
}

// Blocks for as long as the drive takes. A failure is only logged here, and the id is released
// either way.
void run_orchestrator_worker(const std::string& job_id, const OrchestratorJobDriver& drive) {
  auto driven = drive(job_id);
  if (!driven) {
    diagnostic_line("orchestrator",
                    "worker " + job_id + " failed: " + driven.error().message + " (" + driven.error().code + ")");
  }
  OrchestratorInFlight& in_flight = orchestrator_in_flight();
  // Taken after the drive has returned, so a long job does not hold up the drive pass or other
  // workers.
  std::lock_guard lock(in_flight.mutex);
  in_flight.ids.erase(job_id);
}

Result<void> post_notice_to_chat(const std::string& chat_id, const std::string& message) {
  return chats::append_assistant_notice(chat_id, message);
}

// Runs on the calling thread until a stop is requested; a stop during either sleep ends it without
// waiting the time out.
void drive_orchestrator(const foundation::AppHandle& app, std::uint64_t tick_secs, const OrchestratorJobDriver& drive,
                        std::stop_token stop) {
  if (!platform::sleep_for(std::chrono::seconds(orchestrator_initial_delay_secs()), stop)) return;
  while (!stop.stop_requested()) {
    // Opened anew at each tick, so a store that cannot be opened costs that tick alone.
    if (auto store = jobs::open_default()) {
      OrchestratorTick tick;
      tick.store = std::move(*store);
      tick.now_secs = []() -> std::optional<std::uint64_t> { return unix_now_secs(); };
      // The driver and the id are captured by value because the detached worker can outlive both
      // this tick and this function.
      tick.start_worker = [drive](const std::string& id) {
        // A job's drive waits on the model for minutes: it runs where blocking work belongs.
        platform::spawn_blocking("orchestrator-worker", [drive, id](std::stop_token) {
          run_orchestrator_worker(id, drive);
        }).detach();
      };
      tick.post_to_chat = post_notice_to_chat;
      tick.emit = [app](std::string_view event, std::string payload) {
        // Without an app handle the event is dropped; the notice has already been posted to the
        // chat.
        if (app) static_cast<void>(app->emit(event, std::move(payload)));
      };
      orchestrator_drive_pass(tick);
      orchestrator_handoff_pass(tick);
    }
    // The wait starts after both passes, so the time they take is added to the tick.
    if (!platform::sleep_for(std::chrono::seconds(tick_secs), stop)) return;
  }
}

}  // namespace zorvik::agent
