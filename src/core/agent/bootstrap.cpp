/*
 * Runs the device identity step as a blocking task, turns its outcome into a stage and a message,
 * and passes that pair to the status slot, the windows, the telemetry post and the log, in that
 * order. The status is recorded first because the telemetry reads its start time back from the
 * slot. Status and session id sit in two process-wide slots, each behind its own mutex, and no
 * function here holds both locks at once. The repair shares the identity step and the slots but
 * neither checks nor sets the single-flight flag.
 */
#include "core/agent/bootstrap.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/service_config.h"
#include "core/setup/maker_requests.h"
#include "platform/runtime.h"

namespace zorvik::agent {

namespace {

constexpr std::size_t kTelemetryMessageChars = 400;
// Applied to bytes, while the message limit counts Unicode scalars; the id is pure ASCII, so a
// byte cut cannot split a character.
constexpr std::size_t kSessionIdChars = 40;

struct BootstrapStatusSlot {
  std::mutex mutex;
  // Empty until the first outcome is recorded and not reset afterwards, so a later repair still
  // carries the first outcome's start time.
  std::optional<BootstrapStatus> status;
};
BootstrapStatusSlot& bootstrap_status_slot() {
  static BootstrapStatusSlot slot;
  return slot;
}

struct BootstrapSessionSlot {
  std::mutex mutex;
  std::optional<std::string> id;
};
BootstrapSessionSlot& bootstrap_session_slot() {
  static BootstrapSessionSlot slot;
  return slot;
}

std::atomic<bool>& bootstrap_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

// A small number per thread, in the order threads first ask.
std::uint64_t bootstrap_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1);
  return number;
}

// What the blocking identity step gave: the step's own result, or the text of the task's own
// failure (it threw, was stopped or never started), which is told apart from the step's error.
struct IdentityStep {
  // Empty when the task itself gave nothing; task_failure then holds the reason. Test this before
  // looking at the inner Result.
  std::optional<Result<foundation::DeviceIdentity>> result;
  std::string task_failure;
};

IdentityStep run_identity_step(const EnsureDeviceIdentity& ensure, std::stop_token stop) {
  // The callable is captured by copy, so the task does not depend on the caller's reference. It
  // ignores its own stop token: a stop request ends the wait but does not interrupt the identity
  // step. No deadline is set.
  auto outcome = platform::run_blocking_until<Result<foundation::DeviceIdentity>>(
      "bootstrap-identity", [ensure](std::stop_token) { return ensure(); }, std::nullopt, stop);
  IdentityStep step;
  switch (outcome.end) {
    case platform::BlockingEnd::value:
      step.result = std::move(outcome.value);
      break;
    case platform::BlockingEnd::threw:
      step.task_failure = outcome.thrown.empty() ? "the task panicked" : outcome.thrown;
      break;
    case platform::BlockingEnd::stopped:
    case platform::BlockingEnd::deadline:
      step.task_failure = "the task was cancelled";
      break;
    case platform::BlockingEnd::not_started:
      step.task_failure = "the task could not be started";
      break;
  }
  return step;
}

// Clears the single-flight flag however the run ends, also when it is stopped while it waits.
struct InProgressGuard {
  ~InProgressGuard() { bootstrap_in_progress().exchange(false); }
};

}  // namespace

void set_bootstrap_status(std::string_view stage, std::string_view message) {
  const std::uint64_t now = now_unix_ms();
  BootstrapStatusSlot& slot = bootstrap_status_slot();
  std::lock_guard lock(slot.mutex);
  // With outcomes recorded at 1000 and 5000, the second status has startedAtMs 1000 and
  // updatedAtMs 5000.
  const std::uint64_t started = slot.status ? slot.status->startedAtMs : now;
  slot.status = BootstrapStatus{started,
                                now,
                                std::string(kBootstrapOsFamily),
                                std::string(stage),
                                std::string(message),
                                std::string(kAppVersion)};
}

std::optional<BootstrapStatus> current_bootstrap_status() {
  BootstrapStatusSlot& slot = bootstrap_status_slot();
  std::lock_guard lock(slot.mutex);
  return slot.status;
}

OrderedJson bootstrap_status_reply() {
  BootstrapStatus status;
  if (auto recorded = current_bootstrap_status()) {
    status = std::move(*recorded);
  } else {
    // This idle status is built for the reply only and not stored; storing it would make the time
    // of a mere query the startedAtMs of later outcomes.
    const std::uint64_t now = now_unix_ms();
    status = BootstrapStatus{
        now, now, std::string(kBootstrapOsFamily), "idle", "Bootstrap not started", std::string(kAppVersion)};
  }
  OrderedJson reply = OrderedJson::object();
  reply["stage"] = status.stage;
  reply["message"] = status.message;
  reply["startedAtMs"] = status.startedAtMs;
  reply["updatedAtMs"] = status.updatedAtMs;
  reply["appVersion"] = status.appVersion;
  reply["osFamily"] = status.osFamily;
  return reply;
}

Json bootstrap_telemetry_report(std::string_view stage, std::string_view message, std::string_view session_id,
                                std::uint64_t elapsed_ms) {
  // Json keeps its keys sorted: the report's keys are alphabetical.
  return Json{{"appVersion", std::string(kAppVersion)},
              {"elapsedMs", elapsed_ms},
              {"message", std::string(unicode::take_scalars(message, kTelemetryMessageChars))},
              {"osFamily", std::string(kBootstrapOsFamily)},
              {"sessionId", std::string(session_id)},
              {"stage", std::string(stage)}};
}

std::string bootstrap_session_id() {
  BootstrapSessionSlot& slot = bootstrap_session_slot();
  std::lock_guard lock(slot.mutex);
  // Checked and filled under one lock, so threads asking at the same time get the same id.
  if (!slot.id) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 counts as 0. For example, 255 ns on thread 3 gives
    // "bs-ff-ThreadId3". A present-day time takes 16 hex digits, which leaves 12 characters for
    // the thread number before the cut.
    std::string id = fmt::format("bs-{:x}-ThreadId{}", nanos < 0 ? 0 : nanos, bootstrap_thread_number());
    if (id.size() > kSessionIdChars) id.resize(kSessionIdChars);
    slot.id = std::move(id);
  }
  return *slot.id;
}

void clear_bootstrap_session_id() {
  BootstrapSessionSlot& slot = bootstrap_session_slot();
  std::lock_guard lock(slot.mutex);
  slot.id.reset();
}

void post_bootstrap_telemetry(std::string_view stage, std::string_view message) {
  // No built-in host: without a configured endpoint nothing leaves the machine.
  const auto endpoint = foundation::bootstrap_telemetry_endpoint();
  if (!endpoint) return;
  const std::string session_id = bootstrap_session_id();
  std::uint64_t elapsed = 0;
  if (auto status = current_bootstrap_status()) {
    const std::uint64_t now = now_unix_ms();
    // The wall clock can be set back, and the unsigned subtraction would then wrap to a huge
    // value: start 5000 and now 5200 give 200, now 4900 gives 0.
    elapsed = now > status->startedAtMs ? now - status->startedAtMs : 0;
  }
  const std::string body = json_text(bootstrap_telemetry_report(stage, message, session_id, elapsed));
  setup::curl_post_detached(*endpoint, body, "10");
}

void run_startup_bootstrap(const foundation::AppHandle& app, std::stop_token stop, const EnsureDeviceIdentity& ensure) {
  bool expected = false;
  if (!bootstrap_in_progress().compare_exchange_strong(expected, true)) {
    diagnostic_line("bootstrap", "another bootstrap is already in progress \u2014 skipping");
    return;
  }
  // Created only after the flag was won; placed above the exchange, it would let a skipped run
  // clear the flag of the one still working.
  const InProgressGuard guard;
  IdentityStep step = run_identity_step(ensure, stop);
  // Checked before the result, so even an identity that arrived is dropped once a stop was
  // requested.
  if (stop.stop_requested()) return;
  std::string stage = "ready";
  std::string message(kBootstrapReadyMessage);
  // The outer optional has to be tested first, since the next branch dereferences it.
  if (!step.result) {
    stage = "error";
    message = "Device identity ensure task failed: " + step.task_failure;
  } else if (!*step.result) {
    stage = "error";
    // This text also goes to the windows and to telemetry, and it names the error's code only; the
    // repair's reply adds the error's message.
    message = "Device identity unavailable (" + step.result->error().code + "); AgentSession cannot authorize turns";
  } else {
    diagnostic_line("bootstrap", "device identity ready device_id=" + (*step.result)->device_id);
  }
  set_bootstrap_status(stage, message);
  if (app)
    static_cast<void>(app->emit(kBootstrapProgressEvent, json_text(Json{{"message", message}, {"stage", stage}})));
  post_bootstrap_telemetry(stage, message);
  diagnostic_line("bootstrap", stage + ": " + message);
  // Comes after the post, which uses the id; the next run then reports under a new one.
  clear_bootstrap_session_id();
}

Result<std::string> bootstrap_repair(const EnsureDeviceIdentity& ensure) {
  diagnostic_line("bootstrap-repair", "ensuring AgentSession device identity");
  // An empty stop token means this wait cannot be cancelled.
  IdentityStep step = run_identity_step(ensure, {});
  if (!step.result)
    return fail(
        tool_error_with_message("bootstrap_failed", "device identity ensure task failed: " + step.task_failure));
  if (!*step.result) {
    const Error& error = step.result->error();
    return fail(tool_error_with_message("bootstrap_failed",
                                        "device identity unavailable (" + error.code + "): " + error.message));
  }
  // Replaces an earlier "error" status; unlike the start-up run, the repair emits no event and
  // posts no telemetry.
  set_bootstrap_status("ready", kBootstrapReadyMessage);
  clear_bootstrap_session_id();
  return std::string(kBootstrapRepairReply);
}

}  // namespace zorvik::agent
