// The orchestrator: one background task that keeps background jobs moving and tells their chats
// about them. Each tick drives the jobs whose driver has gone quiet (a worker each, within a
// window of concurrent workers) and posts a notice into a job's chat when it needs the owner,
// finished or failed, telling the windows with `zorvik:task-handoff`. Started by the setup.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"
#include "core/jobs/job_record.h"
#include "core/jobs/job_store.h"

namespace zorvik::agent {

inline const foundation::ShellEvent kTaskHandoffEvent{"zorvik:task-handoff"};
inline constexpr std::uint64_t kOrchestratorInitialDelaySecs = 15;
inline constexpr std::uint64_t kOrchestratorStaleHeartbeatSecs = 30;

// An unsigned decimal (an optional "+", then digits, fitting 64 bits) other than 0; else none.
std::optional<std::uint64_t> read_orchestrator_count(const std::optional<std::string>& text);
// QUILLMERE_ORCHESTRATOR_TICK_SECS, else 4; read once by the setup.
std::uint64_t orchestrator_tick_secs();
// QUILLMERE_WORKER_WINDOW, else 4; read on every tick.
std::uint64_t orchestrator_worker_window();

// The ids of the jobs an orchestrator worker is running now, for the whole process.
struct OrchestratorInFlight {
  std::mutex mutex;
  std::set<std::string> ids;
};
OrchestratorInFlight& orchestrator_in_flight();

// The notice a job's chat gets for a kind, with " " and the job's waiting reason, summary or
// progress (the first present, trimmed; none when that is blank).
std::string handoff_notice_text(const jobs::Job& job, jobs::HandoffKind kind);
// "Update", "NeedsInput", "NeedsApproval", "Done", "Failed".
std::string_view handoff_event_kind(jobs::HandoffKind kind);
// The kind a job's status asks the orchestrator to queue, if any.
std::optional<jobs::HandoffKind> handoff_kind_for(const jobs::Job& job);

// What a tick acts through, so a test can run one tick alone.
struct OrchestratorTick {
  jobs::JobStore store;
  // Whole Unix seconds; none before 1970.
  std::function<std::optional<std::uint64_t>()> now_secs;
  std::function<std::uint64_t()> worker_window = orchestrator_worker_window;
  // Starts the worker of a job without waiting for it; the worker removes the id from the
  // in-flight set when it ends.
  std::function<void(const std::string& job_id)> start_worker;
  // Appends the notice to the chat as an assistant message; "not_found" when the chat is gone.
  std::function<Result<void>(const std::string& chat_id, const std::string& message)> post_to_chat;
  // Tells every window (the payload as JSON text); failures are ignored.
  std::function<void(std::string_view event, std::string payload_json)> emit;
};

// The drive pass: the ids it started workers for, in order.
std::vector<std::string> orchestrator_drive_pass(const OrchestratorTick& tick);
// The hand-off pass: queues and delivers notices, then emits one event per delivered notice.
void orchestrator_handoff_pass(const OrchestratorTick& tick);

// Runs one job to its end with the job driver, logs a failure and leaves the in-flight set.
using OrchestratorJobDriver = std::function<Result<void>(const std::string& job_id)>;
void run_orchestrator_worker(const std::string& job_id, const OrchestratorJobDriver& drive);

// Appends the notice to the job's saved chat as an assistant message, under the chat's lock so
// that a change the page makes meanwhile survives; "not_found" when the chat is gone.
Result<void> post_notice_to_chat(const std::string& chat_id, const std::string& message);

// The task's body: the initial delay, then a drive and a hand-off pass every `tick_secs`, until
// `stop` is requested. The default job store is opened afresh on every tick.
void drive_orchestrator(const foundation::AppHandle& app, std::uint64_t tick_secs, const OrchestratorJobDriver& drive,
                        std::stop_token stop);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Whole-application tests shorten the delay before the first tick and the silence after which a
// job counts as quiet (whole seconds, as read_orchestrator_count reads them; anything else keeps
// the shipped value), read at each use.
inline constexpr const char* kTestOrchestratorDelayVariable = "ZORVIK_TEST_ORCHESTRATOR_DELAY_SECS";
inline constexpr const char* kTestOrchestratorQuietVariable = "ZORVIK_TEST_ORCHESTRATOR_QUIET_SECS";
}  // namespace test_seams
#endif

}  // namespace zorvik::agent
