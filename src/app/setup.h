// The setup step of the desktop application: runs once on the main thread after the windows
// exist. The recovery gates, the workspace, tray, shortcuts, credential probe, the agent
// runtime's folders and files (legacy migration, built-in skills, memory seeds, device scope
// upgrades), the background tasks around the loopback endpoint, listeners and the first window.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels/channel_spec.h"
#include "core/foundation/app_shell.h"

namespace zorvik::app {

// The outcome of the tray step: only an image that does not decode stops the setup.
enum class TrayOutcome { built, failed_to_build, image_invalid };

// The steps that reach the desktop and the system, given by the start so that the sequence
// itself is plain.
struct SetupSteps {
  std::function<TrayOutcome()> tray;         // logs its own failure lines
  std::function<void()> global_shortcuts;    // logs its own lines
  std::function<bool()> credential_probe;    // account credentials are stored
  std::function<void()> scheduled_tasks;     // the scheduled-task loop, started once
  std::function<void()> orchestrator;        // the background jobs' orchestrator, started once
  std::function<void()> startup_bootstrap;   // the device identity's start-up bootstrap, started once
  std::function<void()> loopback_endpoint;   // logs its own lines
  std::function<void()> self_check;          // started, never awaited
  std::function<void()> adaptation_miner;    // the skill miner's one pass, started once
  std::function<void()> legacy_discovery;    // the legacy runtime's package mended, started once
  std::function<void()> legacy_containment;  // the legacy runtime's leftovers contained, started once
  std::function<void()> history_snapshot;    // the chat store's daily snapshot, started once
  std::function<void()> auto_update;         // the automatic update task, started once
  std::function<bool()> profile_exists;      // the profile names its user
  // The configuration diagnostics snapshot for the first window's trigger, sent in the
  // background; never asked in demo mode.
  std::function<void(std::string_view trigger)> config_snapshot;
  // The channel runtime the start-up starts the channels' rows through; none: no row starts.
  channels::ChannelControl* channels = nullptr;
};

// One background task of the start, in the order the sequence starts them: its name and how it
// is started, none when the subsystem that runs it is not part of this build. Started tasks run
// detached; nothing waits for them.
struct StartupTask {
  std::string_view name;
  void (*start)(const SetupSteps& steps);
};
// The six started before the loopback endpoint and the eight after it.
extern const std::array<StartupTask, 6> kStartupTasksBeforeEndpoint;
extern const std::array<StartupTask, 8> kStartupTasksAfterEndpoint;

// The steps of the sequence this build does not have, in sequence order: the tasks above without
// a start. The setup names them in one line on standard error.
std::vector<std::string_view> unbuilt_startup_steps();

// The agent runtime's files, in order: the legacy folder migration, the built-in skills with the
// memory seeds, the paired devices' scope upgrades. Each logs its own outcome; none stops the start.
void prepare_agent_runtime_files();

// The automatic update task on a thread of its own, for the life of the process; its events go
// to every window.
void start_auto_update(const foundation::AppHandle& app);

enum class FirstWindow { overlay, wizard_personalize, wizard_start };

// Which window the user sees first. `profile_exists` is asked only when credentials exist.
FirstWindow decide_first_window(bool demo, bool has_credentials, const std::function<bool()>& profile_exists);
// The configuration snapshot's trigger for the first window: "boot" for the overlay,
// "wizard_reentry" for either page of the wizard.
std::string_view config_snapshot_trigger(FirstWindow choice);
void open_first_window(foundation::AppShell& app, FirstWindow choice);

// True when the profile's user name, trimmed of white space, is not empty; a missing or
// unreadable profile has no user name.
bool profile_names_user();

// Closes, in the background, the tool executions that processes which have ended left
// without a terminal receipt (see core/ledger/abandoned_executions.h).
void close_abandoned_tool_executions();

// What processes that ended midway left behind, as the start finds it.
struct CrashLeftovers {
  std::uint64_t temporaries_removed = 0;
  std::vector<std::string> unfinished_turns;  // an accepted record and no terminal record
};
// Removes the temporary files of this application's state-file writes that processes which no
// longer run left before `started`, in the folders it writes them in (the data folder, its
// folders but the workspace, and the grant high-water folder); a pending sibling that still
// shared an evidence file goes with them, which leaves that file readable again. Lists the turns
// such processes left without a terminal record.
CrashLeftovers clean_crash_leftovers(std::chrono::system_clock::time_point started);
// The start-up diagnostic lines of it; none when nothing was left.
std::vector<std::string> crash_leftover_lines(const CrashLeftovers& leftovers);
// Both, in the background, with the lines on standard error.
void clean_crash_leftovers_at_start();

// The start-up recovery of a device identity rotation (see rotation_recovery_gate.h), with its
// signals sent to the application's windows.
void resume_device_rotation(const foundation::AppHandle& app);

// The start-up reconciliation of undo records (see rollback_recovery_gate.h), with its signals
// sent to the application's windows.
void reconcile_rollback_records(const foundation::AppHandle& app);

// The scheduled-task loop (the nightly system task, then a tick every minute) as a named
// background task; its handle is kept until stop_scheduled_task_loop, which ends it and waits
// for it. A second start while it runs does nothing.
void start_scheduled_task_loop();
void stop_scheduled_task_loop();

// The skill miner as a named background task: 5 seconds after it starts it makes one pass over
// the turn fingerprints and ends. Its handle is kept until stop_adaptation_miner, which ends the
// wait (or waits for a pass under way). Only the first start of a process runs it.
void start_adaptation_miner();
void stop_adaptation_miner();

// Ends the declared channels' poll loops and the rows of the channel runtime `rows` (none: no
// runtime), and waits for them.
void stop_channel_adapters(channels::ChannelControl* rows);

// The chat store's daily snapshot as a named task on the blocking pool: two seconds after it
// starts it writes or keeps the day's copy once and ends; nothing waits for it.
void start_history_snapshot();

// The agent runtime's start-up bootstrap as a named task on the shared runtime, telling the
// application's windows its outcome; nothing waits for it.
void start_startup_bootstrap(const foundation::AppHandle& app);
// The start-up self-check, once the bootstrap has an outcome (at most ten seconds on): at a fresh
// start the bootstrap is making the device key meanwhile, and a check run before it is done
// would report a key that is only not made yet.
void start_self_check_after_bootstrap();

// The orchestrator as a named task on the shared runtime: after 15 seconds, every
// QUILLMERE_ORCHESTRATOR_TICK_SECS (read here, once) it drives quiet jobs with the job driver and
// posts their notices. Its handle is kept until stop_orchestrator, which ends it and waits for it.
// A second start while it runs does nothing.
void start_orchestrator(const foundation::AppHandle& app);
void stop_orchestrator();

// At shutdown, once nothing drives calls any more: ends the tool ledger's checkpointer threads
// and waits for them (a checkpoint under way finishes first).
void stop_ledger_checkpoints();

// Runs the sequence; an error means the application must stop.
Result<void> setup_application(const foundation::AppHandle& app, bool demo, const SetupSteps& steps);

}  // namespace zorvik::app
