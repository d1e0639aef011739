// The table of the pages' 152 commands: their names, grouped by the area that answers them, and
// the rows of the areas that have built their bodies. A name without a body is a command not built
// yet: it is rejected with kind "unavailable".
#include "app/command_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "app/app_commands.h"
#include "core/agent/commands.h"
#include "core/approvals/commands.h"
#include "core/authority/commands.h"
#include "core/foundation/commands.h"
#include "core/model/commands.h"
#include "core/setup/commands.h"

namespace zorvik::app {

const std::array<std::string_view, kCommandCount> kCommandNames = {
    // Foundation and safety rails
    "input_halt_engage",
    "input_halt_release",
    "input_halt_status",
    "safety_scan",
    // Model access and instruction context
    "account_web_open",
    "billing_create_checkout_session",
    "billing_set_recharge_threshold",
    "billing_status",
    "byo_key_save",
    "byo_key_status",
    "provider_catalog_list",
    "provider_catalog_lookup",
    "provider_catalog_match",
    // Agent front and runtime management
    "agent_cancel_active",
    "agent_runtime_dismiss_snapshot",
    "agent_runtime_list_recoverable_snapshots",
    "agent_runtime_restore_from_snapshot",
    "agent_runtime_status",
    "agent_send_external_turn",
    "agent_send_turn",
    "agent_send_voice_turn",
    "agent_turn_progress",
    "bootstrap_repair",
    "bootstrap_status",
    "plugins_heal_install_storm",
    "runtime_install_inventory",
    "runtime_normalize_to_fork",
    // Local tool broker and ledger
    "material_approval_deny",
    "material_approval_list",
    // Owner authority and approvals
    "material_approval_begin",
    "material_approval_execute",
    "material_auto_approval_list",
    "material_auto_approval_set",
    "profile_load",
    "profile_save",
    "set_full_control_consent",
    // Vault and device security
    "defender_exclusion_status",
    "vault_list",
    "windows_elevated_status",
    // Files, documents and attachments
    "attach_save_file",
    // Git, shell and application launching
    "apps_list",
    // Desktop control and images
    "image_generate_cmd",
    "input_backend_status",
    // Skills, authored tools and adaptation
    "authored_tool_approve",
    "authored_tool_begin_review",
    "authored_tool_end_review",
    "authored_tool_list_approvals",
    "authored_tool_pending_reviews",
    "authored_tool_set_execution_disabled",
    "self_healing_list",
    "skills_create",
    "skills_delete",
    "skills_ensure_source_id",
    "skills_get",
    "skills_get_source",
    "skills_list",
    "skills_propose_candidate",
    "skills_record_smoke",
    "skills_reset_adaptation",
    "skills_set_share",
    "skills_settings_get",
    "skills_settings_set",
    "skills_submit_to_community",
    "time_now",
    "tools_detect_installed",
    // Jobs and scheduled tasks
    "jobs_approve_action",
    "jobs_cancel",
    "jobs_get",
    "jobs_get_plan",
    "jobs_list",
    "jobs_pause",
    "jobs_pending_approval",
    "jobs_resume",
    "jobs_run",
    "jobs_tail_transcript",
    "scheduled_tasks_create",
    "scheduled_tasks_delete",
    "scheduled_tasks_get",
    "scheduled_tasks_list",
    "scheduled_tasks_run_now",
    "scheduled_tasks_tick",
    "scheduled_tasks_update",
    "scheduled_tasks_validate_expr",
    // Chats
    "chats_create",
    "chats_delete",
    "chats_history_restore",
    "chats_history_snapshots",
    "chats_integrity_check",
    "chats_list",
    "chats_load",
    "chats_update",
    "projects_create",
    "projects_delete",
    "projects_list",
    // Voice
    "voice_mic_apm_status",
    "voice_mic_set_paused",
    "voice_mic_start",
    "voice_mic_status",
    "voice_mic_stop",
    "voice_playback_clear",
    "voice_playback_enqueue_pcm",
    "voice_playback_start",
    "voice_playback_status",
    "voice_playback_stop",
    "voice_session_close",
    "voice_session_list",
    "voice_session_open",
    "voice_session_send_audio",
    "voice_session_send_event",
    "voice_transcribe_cancel",
    "voice_transcribe_start",
    "voice_transcribe_stop",
    // Telegram, Slack and Teams
    "slack_connect",
    "slack_disconnect",
    "slack_generate_pairing_code",
    "slack_set_enabled",
    "slack_status",
    "teams_disable",
    "teams_status",
    "telegram_connect",
    "telegram_disconnect",
    "telegram_generate_pairing_code",
    "telegram_set_enabled",
    "telegram_status",
    // Microsoft account, mail and calendar
    "email_in_disable",
    "email_in_enable",
    "email_in_status",
    "microsoft_clear_client_id",
    "microsoft_client_id_status",
    "microsoft_connect",
    "microsoft_disconnect",
    "microsoft_set_client_id",
    "microsoft_status",
    // MCP client
    "mcp_list_servers",
    "mcp_list_tools",
    "mcp_register_loopback_server",
    "oauth_discover",
    // Updates, diagnostics and onboarding
    "runtime_corrupt_breaker_reset",
    "runtime_corrupt_breaker_state",
    "self_check_run",
    "submit_config_diagnostics",
    "submit_feedback",
    "updater_check",
    "updater_install",
    "wizard_check_permissions",
    "wizard_clear_credentials",
    "wizard_load_credentials",
    "wizard_open_system_settings",
    "wizard_request_microphone",
    "wizard_save_credentials",
    "wizard_status",
    "wizard_summon_overlay",
};

namespace {

// A row must name a command of the table, once: anything else is a fault of this build.
[[noreturn]] void bad_row(std::string_view name, const char* fault) {
  std::fprintf(stderr, "[commands] the row %.*s %s\n", static_cast<int>(name.size()), name.data(), fault);
  std::abort();
}

std::array<AppCommandBody, kCommandCount> join_rows() {
  std::array<AppCommandBody, kCommandCount> bodies;
  auto place = [&](std::string_view name, AppCommandBody body) {
    const auto index = match_command_name(name);
    if (!index) bad_row(name, "names no command of the table");
    if (bodies[*index]) bad_row(name, "is joined twice");
    bodies[*index] = std::move(body);
  };
  for (const AppCommandRow& row : app_command_rows()) place(row.name, row.body);
  for (std::span<const CommandRow> area :
       {foundation::command_rows(), authority::command_rows(), approvals::command_rows(), model::command_rows(),
        agent::command_rows(), setup::command_rows()}) {
    for (const CommandRow& row : area) {
      place(row.name, [body = row.body](const CommandCall& call) { return body(command_request(call)); });
    }
  }
  return bodies;
}

}  // namespace

const AppCommandBody* command_body(std::size_t index) {
  static const std::array<AppCommandBody, kCommandCount> bodies = join_rows();
  if (index >= kCommandCount || !bodies[index]) return nullptr;
  return &bodies[index];
}

}  // namespace zorvik::app
