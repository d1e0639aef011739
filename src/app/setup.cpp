/*
 * Brings the application up in a fixed order and holds the functions that start and stop its
 * background work. The setup runs the two recovery gates, then the tray, shortcuts and credential
 * probe, then two task tables with the loopback endpoint between them, and opens the first window
 * last. Much of the work arrives as functions in SetupSteps, where an empty function leaves its
 * step out. The scheduled-task loop, the miner and the orchestrator each keep their handle behind
 * a mutex in a function-local static, so that a stop function can request the stop, join and clear
 * it; the other tasks started here are detached.
 */
#include "app/setup.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "app/app_windows.h"
#include "app/rollback_recovery_gate.h"
#include "app/rotation_recovery_gate.h"
#include "app/tool_table.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/adaptation/skill_miner.h"
#include "core/agent/bootstrap.h"
#include "core/agent/job_turn.h"
#include "core/agent/orchestrator.h"
#include "core/authority/commands.h"
#include "core/authority/grant_high_water.h"
#include "core/authority/profile.h"
#include "core/broker/broker.h"
#include "core/channels/adapter_runtime.h"
#include "core/channels/channel_spec.h"
#include "core/channels/slack_connect.h"
#include "core/chats/history.h"
#include "core/engine/evidence_files.h"
#include "core/files/rollback_store.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/jobs/settle.h"
#include "core/ledger/abandoned_executions.h"
#include "core/ledger/ledger_store.h"
#include "core/scheduled_tasks/sleep_cycle.h"
#include "core/setup/auto_update.h"
#include "core/setup/legacy_runtime.h"
#include "core/setup/runtime_seed.h"
#include "core/setup/self_check.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"
#include "platform/running_process.h"
#include "platform/runtime.h"
#include "platform/startup_timing.h"

namespace zorvik::app {

// The order of the tests matters: demo wins over everything, and profile_exists is called only
// when there are credentials. Credentials with an empty or false profile_exists give
// wizard_personalize; no credentials give wizard_start, even if a profile is there.
FirstWindow decide_first_window(bool demo, bool has_credentials, const std::function<bool()>& profile_exists) {
  if (demo) return FirstWindow::overlay;
  if (has_credentials && profile_exists && profile_exists()) return FirstWindow::overlay;
  if (has_credentials) return FirstWindow::wizard_personalize;
  return FirstWindow::wizard_start;
}

// Both wizard choices share one trigger, so a snapshot taken at a first start is also marked
// "wizard_reentry".
std::string_view config_snapshot_trigger(FirstWindow choice) {
  return choice == FirstWindow::overlay ? "boot" : "wizard_reentry";
}

void open_first_window(foundation::AppShell& app, FirstWindow choice) {
  switch (choice) {
    case FirstWindow::overlay:
      // A window that is not found is skipped, and a failed close does not keep the overlay from
      // being shown.
      if (auto wizard = find_window(app, kWizardLabel)) (void)wizard->close();
      if (auto overlay = find_window(app, kOverlayLabel)) {
        (void)overlay->show();
        (void)overlay->set_focus();
      }
      return;
    case FirstWindow::wizard_personalize:
      diagnostic_line("startup",
                      "credentials + perms present but no profile yet \u2014 opening wizard at personalize step");
      open_wizard_at_route(app, "personalize");
      return;
    case FirstWindow::wizard_start:
      open_wizard_at_route(app, "");
      return;
  }
}

// A name of white space only, such as "  ", trims to nothing and counts as no name.
bool profile_names_user() { return !unicode::trim_white_space(authority::load_profile().user.name).empty(); }

void close_abandoned_tool_executions() {
  // Off the main thread: it opens the ledger and reads the saved account.
  platform::spawn_blocking("ledger-start", [](std::stop_token) {
    auto report = ledger::close_abandoned_executions_at_start();
    if (!report) {
      // A failure is only reported; the start has long gone on by then and does not wait for this
      // task.
      diagnostic_line(
          "ledger", "closing abandoned tool executions failed: " + report.error().code + ": " + report.error().message);
    } else if (report->closed > 0 || report->other_key > 0) {
      // Either count alone is enough for the line: 0 closed and 2 left open is reported, 0 and 0
      // stays silent.
      diagnostic_line("ledger",
                      fmt::format("closed {} tool executions left by ended processes as indeterminate; {} left "
                                  "open (not of the saved account)",
                                  report->closed, report->other_key));
    }
  }).detach();
}

// The folders are the data folder itself, its direct subfolders except the workspace, and the
// high-water folder. A folder that cannot be determined or listed is left out and the rest is
// still cleaned, so a zero count can also mean that nothing could be looked at. Both scans get the
// same start time, as the line between what ended processes left and what this one writes.
CrashLeftovers clean_crash_leftovers(std::chrono::system_clock::time_point started) {
  CrashLeftovers found;
  std::vector<std::filesystem::path> folders;
  if (const auto data = foundation::data_dir()) {
    folders.push_back(*data);
    // The workspace holds the owner's files, never this application's state.
    if (auto entries = platform::list_folder(*data)) {
      for (const platform::FolderEntry& entry : *entries) {
        if (entry.kind == platform::EntryKind::directory && entry.name != "workspace")
          folders.push_back(*data / entry.name);
      }
    }
  }
  if (auto high_water = authority::grant_high_water_folder()) folders.push_back(*high_water);
  for (const auto& folder : folders)
    found.temporaries_removed += foundation::remove_leftover_temporaries(folder, started);
  if (auto evidence = engine::evidence_root_dir()) {
    found.unfinished_turns = engine::turns_left_without_terminal_record(*evidence, started);
  }
  return found;
}

// Gives no line, one or two: a part with nothing to tell adds none, so a clean start writes
// nothing.
std::vector<std::string> crash_leftover_lines(const CrashLeftovers& leftovers) {
  constexpr std::size_t kNamed = 20;
  std::vector<std::string> lines;
  if (leftovers.temporaries_removed > 0) {
    lines.push_back(
        fmt::format("removed {} temporary files that ended processes left behind", leftovers.temporaries_removed));
  }
  const auto& turns = leftovers.unfinished_turns;
  if (!turns.empty()) {
    std::string line = fmt::format(
        "{} turns have an accepted record and no terminal record: their process ended before they did, and what "
        "they did after their last record is unknown, so no outcome is recorded for them: ",
        turns.size());
    // At most kNamed turns are named, which bounds the line. With 23 turns the first 20 are listed
    // and " and 3 more" follows; with exactly 20 there is no such ending.
    for (std::size_t i = 0; i < turns.size() && i < kNamed; ++i) line += (i > 0 ? ", " : "") + turns[i];
    if (turns.size() > kNamed) line += fmt::format(" and {} more", turns.size() - kNamed);
    lines.push_back(std::move(line));
  }
  return lines;
}

void clean_crash_leftovers_at_start() {
  const auto started = platform::process_started_at();
  // The closure takes the start time by value, because this function returns without waiting for
  // the task.
  platform::spawn_blocking("leftovers-start", [started](std::stop_token) {
    for (const std::string& line : crash_leftover_lines(clean_crash_leftovers(started)))
      diagnostic_line("startup", line);
  }).detach();
}

namespace {

// The mutex guards the handle, which the start and stop functions both replace.
struct ScheduledTaskLoop {
  std::mutex mutex;
  platform::TaskHandle handle;
};

// The static is built at the first call, which the language makes safe across threads, and every
// later call gets the same object.
ScheduledTaskLoop& scheduled_task_loop() {
  static ScheduledTaskLoop loop;
  return loop;
}

}  // namespace

void start_scheduled_task_loop() {
  ScheduledTaskLoop& loop = scheduled_task_loop();
  std::lock_guard lock(loop.mutex);
  // A running loop is left alone, so a second call starts no second one; a loop that has ended by
  // itself is replaced.
  if (loop.handle.valid() && !loop.handle.done()) return;
  loop.handle = scheduled_tasks::register_sleep_cycle_task();
  // A failure never stops the application; the tasks then wait for the next start.
  if (!loop.handle.valid()) diagnostic_line("sleep-scheduler", "could not start the scheduled-task loop");
}

void stop_scheduled_task_loop() {
  ScheduledTaskLoop& loop = scheduled_task_loop();
  std::lock_guard lock(loop.mutex);
  if (!loop.handle.valid()) return;
  // The request has to come before the join, which otherwise would wait for a loop nobody told to
  // end. The mutex stays held during the join, so a start called meanwhile waits and cannot run a
  // new loop beside the old one.
  loop.handle.request_stop();
  loop.handle.join();
  // With the handle emptied, a second stop returns early and a later start may run the loop again.
  loop.handle = platform::TaskHandle();
}

namespace {

// Unlike the loop above, this task has a flag of its own besides the handle: it marks that a start
// was attempted, and nothing here clears it, so the miner starts at most once in a process.
struct AdaptationMinerTask {
  std::mutex mutex;
  bool started = false;
  platform::TaskHandle handle;
};

AdaptationMinerTask& adaptation_miner_task() {
  static AdaptationMinerTask task;
  return task;
}

}  // namespace

void start_adaptation_miner() {
  AdaptationMinerTask& task = adaptation_miner_task();
  std::lock_guard lock(task.mutex);
  if (task.started) return;
  // Set before the outcome is known, so a start that fails is not tried again either.
  task.started = true;
  task.handle = adaptation::start_adaptation_miner();
  if (!task.handle.valid()) diagnostic_line("adaptation", "miner pass failed (ignored): the miner task did not start");
}

// With null rows only the adapter pollers are stopped. The wait for the channels is limited to 40
// seconds, and running past it is reported without holding back the rest of the shutdown.
void stop_channel_adapters(channels::ChannelControl* rows) {
  channels::stop_adapter_pollers();
  // A list of the self-chat in flight ends within its own time limit.
  if (rows && !rows->stop_all(std::chrono::seconds(40)))
    diagnostic_line("channels", "a channel's poller did not end in time");
}

// Leaves the started flag set, so a call of start_adaptation_miner after this one does nothing.
void stop_adaptation_miner() {
  AdaptationMinerTask& task = adaptation_miner_task();
  std::lock_guard lock(task.mutex);
  if (!task.handle.valid()) return;
  task.handle.request_stop();
  task.handle.join();
  task.handle = platform::TaskHandle();
}

namespace {

// The mutex guards the handle; there is no started flag, so the orchestrator can be started again
// after a stop.
struct OrchestratorTask {
  std::mutex mutex;
  platform::TaskHandle handle;
};

OrchestratorTask& orchestrator_task() {
  static OrchestratorTask task;
  return task;
}

}  // namespace

void start_orchestrator(const foundation::AppHandle& app) {
  OrchestratorTask& task = orchestrator_task();
  std::lock_guard lock(task.mutex);
  if (task.handle.valid() && !task.handle.done()) return;
  // Read once, before the task exists: a later change of the setting takes effect only at the next
  // start of the orchestrator.
  const std::uint64_t tick_secs = agent::orchestrator_tick_secs();
  task.handle = platform::spawn_blocking("orchestrator", [app, tick_secs](std::stop_token stop) {
    // The driver below holds this runner by reference, so it must outlive the driver. Both are
    // locals of the task and last until drive_orchestrator returns.
    const agent::SessionTurnRunner run = agent::session_engine_runner(*broker::broker_of(&program_services()));
    const agent::OrchestratorJobDriver drive = [&run](const std::string& job_id) -> Result<void> {
      // The value of the driven job is dropped, as the driver's return type has room only for
      // success or an error.
      auto driven = ZORVIK_TRY(agent::start_and_drive_job(job_id, std::nullopt, run));
      return {};
    };
    agent::drive_orchestrator(app, tick_secs, drive, stop);
  });
  if (!task.handle.valid()) diagnostic_line("orchestrator", "the orchestrator task did not start");
}

// Waits for the orchestrator to end, so the caller is held up for as long as the task needs to
// notice the request. Without a started orchestrator it returns at once.
void stop_orchestrator() {
  OrchestratorTask& task = orchestrator_task();
  std::lock_guard lock(task.mutex);
  if (!task.handle.valid()) return;
  task.handle.request_stop();
  task.handle.join();
  task.handle = platform::TaskHandle();
}

void stop_ledger_checkpoints() { ledger::stop_ledger_checkpointers(); }

void start_history_snapshot() {
  platform::TaskHandle task = platform::spawn_blocking("chats-history", chats::write_history_snapshot);
  if (!task.valid()) {
    diagnostic_line("chats-history", "snapshot failed (non-fatal): the snapshot task did not start");
    return;
  }
  // No handle is kept, so nothing here can stop the snapshot or wait for it.
  task.detach();
}

void start_auto_update(const foundation::AppHandle& app) {
  // The update thread is detached and may outlast the shell. A weak reference neither keeps the
  // shell alive for those hours nor dangles: once the shell is gone, its events are dropped.
  std::weak_ptr<foundation::AppShell> weak = app;
  auto course = setup::program_auto_update_course([weak](std::string_view event, const Json& payload) {
    if (auto shell = weak.lock()) (void)shell->emit(event, json_text(payload));
  });
  // A thread of its own: the task sleeps for hours between its checks, which would hold a
  // worker of the blocking pool all that time.
  std::thread([course = std::move(course)] { setup::run_startup_auto_update(course); }).detach();
}

// The closure holds its own copy of the application handle, so the task does not depend on the
// caller's reference staying valid after this function returns.
void start_startup_bootstrap(const foundation::AppHandle& app) {
  platform::TaskHandle task =
      platform::spawn("startup-bootstrap", [app](std::stop_token stop) { agent::run_startup_bootstrap(app, stop); });
  if (!task.valid()) {
    diagnostic_line("bootstrap", "the start-up bootstrap task did not start");
    return;
  }
  task.detach();
}

void start_self_check_after_bootstrap() {
  platform::TaskHandle task = platform::spawn_blocking("self-check-wait", [](std::stop_token stop) {
    // The deadline is on the steady clock, so a change of the system time neither cuts the wait
    // short nor stretches it. At 20 ms a round, 10 seconds allow about 500 looks at the bootstrap
    // status.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!agent::current_bootstrap_status() && !stop.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reached on a bootstrap status and on the deadline alike, so a bootstrap that never reports
    // delays the self-check but does not prevent it. Only a stop request skips it.
    if (!stop.stop_requested()) setup::run_startup_self_check();
  });
  if (task.valid()) task.detach();
}

namespace {

const foundation::ShellEvent kStartupRecoveryDiagnosticEvent{"zorvik:startup-recovery-diagnostic"};

// What the start-up gates tell the application's windows when they fail.
RecoveryGateSignals startup_gate_signals(const foundation::AppHandle& app) {
  // The three functions capture the caller's handle by reference, so the signals must not outlive
  // it. Both gates use them within one call; storing them for later would need a copy of the
  // handle.
  RecoveryGateSignals signals;
  signals.diagnostic = [&app](const std::string& kind, const std::string& message) {
    static_cast<void>(
        emit_app_event(*app, kStartupRecoveryDiagnosticEvent, Json{{"kind", kind}, {"message", message}}.dump()));
  };
  signals.input_halted = [&app] { static_cast<void>(emit_app_event(*app, foundation::kInputHaltedEvent, "true")); };
  signals.summon_overlay = [&app] { summon_overlay(*app); };
  return signals;
}

}  // namespace

void resume_device_rotation(const foundation::AppHandle& app) {
  // The result can be dropped because the gate has already halted the input and reported the
  // failure by itself.
  static_cast<void>(run_rotation_recovery_gate(startup_gate_signals(app)));
}

void reconcile_rollback_records(const foundation::AppHandle& app) {
  static_cast<void>(run_rollback_recovery_gate(startup_gate_signals(app), files::current_unix_millis));
}

// Table order is start order. The array size must follow the entries: one entry too many does not
// compile, while a missing one leaves an empty entry that is skipped and shows up among the
// unbuilt steps.
const std::array<StartupTask, 6> kStartupTasksBeforeEndpoint = {{
    {"run_startup_bootstrap",
     [](const SetupSteps& steps) {
       if (steps.startup_bootstrap) steps.startup_bootstrap();
     }},
    {"discover_legacy_runtime",
     [](const SetupSteps& steps) {
       if (steps.legacy_discovery) steps.legacy_discovery();
     }},
    {"run_adaptation_miner",
     [](const SetupSteps& steps) {
       if (steps.adaptation_miner) steps.adaptation_miner();
     }},
    {"register_sleep_cycle_task",
     [](const SetupSteps& steps) {
       if (steps.scheduled_tasks) steps.scheduled_tasks();
     }},
    {"drive_orchestrator",
     [](const SetupSteps& steps) {
       if (steps.orchestrator) steps.orchestrator();
     }},
    // Jobs the previous process left running wait, paused, for the owner to resume them.
    {"recover_crashed_jobs_task", [](const SetupSteps&) { jobs::recover_crashed_jobs_task(); }},
}};

// Kept apart from the first table so that these start only after the loopback endpoint step has
// returned.
const std::array<StartupTask, 8> kStartupTasksAfterEndpoint = {{
    {"run_startup_self_check",
     [](const SetupSteps& steps) {
       if (steps.self_check) steps.self_check();
     }},
    {"contain_legacy_gateway",
     [](const SetupSteps& steps) {
       if (steps.legacy_containment) steps.legacy_containment();
     }},
    {"start_slack_poller", [](const SetupSteps& steps) { channels::start_channel(steps.channels, "slack"); }},
    {"start_email_in_poller", [](const SetupSteps& steps) { channels::start_channel(steps.channels, "email-in"); }},
    {"start_teams_poller", [](const SetupSteps& steps) { channels::start_channel(steps.channels, "teams"); }},
    {"run_channel_adapters_task", [](const SetupSteps&) { channels::start_adapter_pollers(); }},
    {"write_history_snapshot",
     [](const SetupSteps& steps) {
       if (steps.history_snapshot) steps.history_snapshot();
     }},
    {"run_startup_auto_update",
     [](const SetupSteps& steps) {
       if (steps.auto_update) steps.auto_update();
     }},
}};

// Looks only at the tables' own start functions. A step whose SetupSteps function is empty is not
// listed, because its table entry still has a function, which then does nothing.
std::vector<std::string_view> unbuilt_startup_steps() {
  std::vector<std::string_view> names;
  for (const StartupTask& task : kStartupTasksBeforeEndpoint)
    if (!task.start) names.push_back(task.name);
  for (const StartupTask& task : kStartupTasksAfterEndpoint)
    if (!task.start) names.push_back(task.name);
  return names;
}

void prepare_agent_runtime_files() {
  const auto data = foundation::data_dir();
  // An unknown data folder skips only the migration; the built-in skills and memory are installed
  // either way. The migration goes first, so the install meets the folders as the migration leaves
  // them.
  if (data) setup::migrate_legacy_runtime_folder(*data);
  setup::install_builtin_skills_and_memory();
  // The memory notes were seeded from the profile as it stood (at a first start, none yet): a
  // profile the owner saves afterwards reaches them, so that the assistant knows the owner's name.
  authority::set_profile_saved_observer([](const authority::Profile& before, const authority::Profile& after) {
    // The folder is looked up again at each save, so the observer captures nothing that could go
    // stale.
    if (auto folder = foundation::data_dir()) setup::refresh_memory_seeds(*folder / "memory", before, after);
  });
  if (auto runtime = setup::agent_runtime_root()) setup::approve_paired_device_scope_upgrades(*runtime);
}

namespace {

// Runs the entries one after another on the calling thread. An entry must therefore hand long work
// to a task of its own, or it holds up every later entry and the first window.
void start_tasks(std::span<const StartupTask> tasks, const SetupSteps& steps) {
  for (const StartupTask& task : tasks)
    if (task.start) task.start(steps);
}

}  // namespace

Result<void> setup_application(const foundation::AppHandle& app, bool demo, const SetupSteps& steps) {
  // Before anything can serve a call: a device rotation an earlier run left open is finished
  // first, then what it left half changed in the owner's files is put back.
  resume_device_rotation(app);
  platform::startup_mark("rotation recovery gate");
  reconcile_rollback_records(app);
  platform::startup_mark("rollback recovery gate");
  if (const auto dir = foundation::data_dir()) (void)platform::create_private_directories(*dir / "workspace");
  close_abandoned_tool_executions();
  clean_crash_leftovers_at_start();
  platform::startup_mark("workspace, abandoned executions, crash leftovers");
  // Of the steps here, only this outcome ends the setup with an error; other tray outcomes let it
  // go on. By then the gates have run and the two clean-up tasks have been launched, but no table
  // task, endpoint or window has been started.
  if (steps.tray && steps.tray() == TrayOutcome::image_invalid)
    return fail(tool_error_new("invalid_image", "the tray icon image does not decode"));
  platform::startup_mark("tray");
  if (steps.global_shortcuts) steps.global_shortcuts();
  platform::startup_mark("global shortcuts");
  // Without a probe step the answer is no, which leads to the wizard's first page unless this is a
  // demo.
  const bool has_credentials = steps.credential_probe && steps.credential_probe();
  platform::startup_mark("credential probe");
  // Has to precede the first table, whose bootstrap and miner tasks start working in the
  // background straight away.
  prepare_agent_runtime_files();
  platform::startup_mark("agent runtime files (legacy migration, built-in skills, memory seeds)");
  if (const auto unbuilt = unbuilt_startup_steps(); !unbuilt.empty()) {
    std::string line = "not in this build, skipped:";
    // The parentheses make the space go in first and the name after it, so two names a and b give
    // "skipped: a b".
    for (std::string_view name : unbuilt) (line += ' ') += name;
    diagnostic_line("startup", line);
  }
  start_tasks(kStartupTasksBeforeEndpoint, steps);
  platform::startup_mark("background tasks started before the endpoint");
  if (steps.loopback_endpoint) steps.loopback_endpoint();
  platform::startup_mark("loopback endpoint");
  start_tasks(kStartupTasksAfterEndpoint, steps);
  platform::startup_mark("background tasks started after the endpoint");

  // The listeners belong to the shell itself, so a strong reference in them would form a cycle
  // that keeps the shell alive.
  std::weak_ptr<foundation::AppShell> weak = app;
  app->listen("zorvik:reopen-wizard", [weak](const std::string& payload) {
    if (auto shell = weak.lock()) on_reopen_wizard(*shell, payload);
  });
  app->listen("deep-link://new-url", [weak](const std::string& payload) {
    if (auto shell = weak.lock()) handle_deep_link_url(*shell, payload);
  });

  // The credentials are those probed before the tasks started, while the profile is looked up only
  // now, if at all.
  const FirstWindow first = decide_first_window(demo, has_credentials, steps.profile_exists);
  open_first_window(*app, first);
  platform::startup_mark("first window shown");
  // A demo records no snapshot, although it opens the overlay as a normal boot does.
  if (!demo && steps.config_snapshot) steps.config_snapshot(config_snapshot_trigger(first));
  return {};
}

}  // namespace zorvik::app
