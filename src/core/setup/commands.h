// The front-end commands of onboarding and upkeep: the wizard's account and desktop commands,
// the self-check, the runtime-corruption breaker, the runtime configuration's snapshots, and the
// configuration diagnostics and feedback sent to the maker, the time facts and the update check and install. The
// command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"
#include "core/setup/updates.h"

namespace zorvik::setup {

foundation::CommandOutcome wizard_save_credentials_body(const foundation::CommandRequest& call);
foundation::CommandOutcome wizard_load_credentials_body(const foundation::CommandRequest& call);
foundation::CommandOutcome wizard_clear_credentials_body(const foundation::CommandRequest& call);
foundation::CommandOutcome wizard_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome wizard_check_permissions_body(const foundation::CommandRequest& call);
foundation::CommandOutcome wizard_open_system_settings_body(const foundation::CommandRequest& call);
foundation::CommandOutcome wizard_request_microphone_body(const foundation::CommandRequest& call);
foundation::CommandOutcome self_check_run_body(const foundation::CommandRequest& call);
foundation::CommandOutcome runtime_corrupt_breaker_state_body(const foundation::CommandRequest& call);
foundation::CommandOutcome runtime_corrupt_breaker_reset_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_runtime_list_recoverable_snapshots_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_runtime_restore_from_snapshot_body(const foundation::CommandRequest& call);
foundation::CommandOutcome agent_runtime_dismiss_snapshot_body(const foundation::CommandRequest& call);
foundation::CommandOutcome submit_config_diagnostics_body(const foundation::CommandRequest& call);
foundation::CommandOutcome submit_feedback_body(const foundation::CommandRequest& call);
// No arguments: the time facts time.now answers, or {"kind": "time_failed", ...} for a clock
// before 1970.
foundation::CommandOutcome time_now_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"wizard_save_credentials", wizard_save_credentials_body},
    {"wizard_load_credentials", wizard_load_credentials_body},
    {"wizard_clear_credentials", wizard_clear_credentials_body},
    {"wizard_status", wizard_status_body},
    {"wizard_check_permissions", wizard_check_permissions_body},
    {"wizard_open_system_settings", wizard_open_system_settings_body},
    {"wizard_request_microphone", wizard_request_microphone_body},
    {"self_check_run", self_check_run_body},
    {"runtime_corrupt_breaker_state", runtime_corrupt_breaker_state_body},
    {"runtime_corrupt_breaker_reset", runtime_corrupt_breaker_reset_body},
    {"agent_runtime_list_recoverable_snapshots", agent_runtime_list_recoverable_snapshots_body},
    {"agent_runtime_restore_from_snapshot", agent_runtime_restore_from_snapshot_body},
    {"agent_runtime_dismiss_snapshot", agent_runtime_dismiss_snapshot_body},
    {"submit_config_diagnostics", submit_config_diagnostics_body},
    {"submit_feedback", submit_feedback_body},
    {"time_now", time_now_body},
    {"updater_check", updater_check_body},
    {"updater_install", updater_install_body},
};

}  // namespace zorvik::setup
