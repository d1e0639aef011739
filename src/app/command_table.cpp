// The table of the pages' 152 commands, each with the body that answers it. A row whose body
// is `unavailable` names a command not built yet: it is rejected with kind "unavailable".
#include "app/command_dispatch.h"

#include <unordered_map>

#include "core/foundation/input_halt.h"
#include "core/foundation/safety_report.h"
#include "app/app_commands.h"

namespace zorvik::app {

namespace {

// Marks a command whose body is not part of this build.
const CommandBody kUnavailable;

CommandOutcome input_halt_engage_body(const CommandCall& call) {
  return input_halt::to_json(input_halt::input_halt_engage(window_event_sink(call.app)));
}
CommandOutcome input_halt_release_body(const CommandCall& call) {
  return input_halt::to_json(input_halt::input_halt_release(window_event_sink(call.app)));
}
CommandOutcome input_halt_status_body(const CommandCall&) {
  return input_halt::to_json(input_halt::input_halt_status());
}

CommandOutcome safety_scan_body(const CommandCall& call) {
  auto text = arg_string(call, "text");
  if (!text) return std::unexpected(text.error());
  auto source_kind = arg_optional_string(call, "sourceKind");
  if (!source_kind) return std::unexpected(source_kind.error());
  return safety::safety_scan({std::move(*text), std::move(*source_kind)});
}

struct Row {
  std::string_view name;
  CommandBody body;
};

// Grouped by the subsystem that owns the body.
const Row kRows[] = {
    // Foundation and safety rails
    {"input_halt_engage", input_halt_engage_body},
    {"input_halt_release", input_halt_release_body},
    {"input_halt_status", input_halt_status_body},
    {"safety_scan", safety_scan_body},
    // Model access and instruction context
    {"account_web_open", kUnavailable},
    {"billing_create_checkout_session", kUnavailable},
    {"billing_set_recharge_threshold", kUnavailable},
    {"billing_status", kUnavailable},
    {"byo_key_save", kUnavailable},
    {"byo_key_status", kUnavailable},
    {"provider_catalog_list", kUnavailable},
    {"provider_catalog_lookup", kUnavailable},
    {"provider_catalog_match", kUnavailable},
    // Agent front and runtime management
    {"agent_cancel_active", kUnavailable},
    {"agent_runtime_dismiss_snapshot", kUnavailable},
    {"agent_runtime_list_recoverable_snapshots", kUnavailable},
    {"agent_runtime_restore_from_snapshot", kUnavailable},
    {"agent_runtime_status", kUnavailable},
    {"agent_send_external_turn", kUnavailable},
    {"agent_send_turn", kUnavailable},
    {"agent_send_voice_turn", kUnavailable},
    {"agent_turn_progress", kUnavailable},
    {"bootstrap_repair", kUnavailable},
    {"bootstrap_status", kUnavailable},
    {"plugins_heal_install_storm", kUnavailable},
    {"runtime_install_inventory", kUnavailable},
    {"runtime_normalize_to_fork", kUnavailable},
    // Local tool broker and ledger
    {"material_approval_deny", kUnavailable},
    {"material_approval_list", kUnavailable},
    // Owner authority and approvals
    {"material_approval_begin", kUnavailable},
    {"material_approval_execute", kUnavailable},
    {"material_auto_approval_list", kUnavailable},
    {"material_auto_approval_set", kUnavailable},
    {"profile_load", kUnavailable},
    {"profile_save", kUnavailable},
    {"set_full_control_consent", kUnavailable},
    // Vault and device security
    {"defender_exclusion_status", kUnavailable},
    {"vault_list", kUnavailable},
    {"windows_elevated_status", kUnavailable},
    // Files, documents and attachments
    {"attach_save_file", kUnavailable},
    // Git, shell and application launching
    {"apps_list", kUnavailable},
    // Desktop control and images
    {"image_generate_cmd", kUnavailable},
    {"input_backend_status", kUnavailable},
    // Skills, authored tools and adaptation
    {"authored_tool_approve", kUnavailable},
    {"authored_tool_begin_review", kUnavailable},
    {"authored_tool_end_review", kUnavailable},
    {"authored_tool_list_approvals", kUnavailable},
    {"authored_tool_pending_reviews", kUnavailable},
    {"authored_tool_set_execution_disabled", kUnavailable},
    {"self_healing_list", kUnavailable},
    {"skills_create", kUnavailable},
    {"skills_delete", kUnavailable},
    {"skills_ensure_source_id", kUnavailable},
    {"skills_get", kUnavailable},
    {"skills_get_source", kUnavailable},
    {"skills_list", kUnavailable},
    {"skills_propose_candidate", kUnavailable},
    {"skills_record_smoke", kUnavailable},
    {"skills_reset_adaptation", kUnavailable},
    {"skills_set_share", kUnavailable},
    {"skills_settings_get", kUnavailable},
    {"skills_settings_set", kUnavailable},
    {"skills_submit_to_community", kUnavailable},
    {"time_now", kUnavailable},
    {"tools_detect_installed", kUnavailable},
    // Jobs and scheduled tasks
    {"jobs_approve_action", kUnavailable},
    {"jobs_cancel", kUnavailable},
    {"jobs_get", kUnavailable},
    {"jobs_get_plan", kUnavailable},
    {"jobs_list", kUnavailable},
    {"jobs_pause", kUnavailable},
    {"jobs_pending_approval", kUnavailable},
    {"jobs_resume", kUnavailable},
    {"jobs_run", kUnavailable},
    {"jobs_tail_transcript", kUnavailable},
    {"scheduled_tasks_create", kUnavailable},
    {"scheduled_tasks_delete", kUnavailable},
    {"scheduled_tasks_get", kUnavailable},
    {"scheduled_tasks_list", kUnavailable},
    {"scheduled_tasks_run_now", kUnavailable},
    {"scheduled_tasks_tick", kUnavailable},
    {"scheduled_tasks_update", kUnavailable},
    {"scheduled_tasks_validate_expr", kUnavailable},
    // Chats
    {"chats_create", kUnavailable},
    {"chats_delete", kUnavailable},
    {"chats_history_restore", kUnavailable},
    {"chats_history_snapshots", kUnavailable},
    {"chats_integrity_check", kUnavailable},
    {"chats_list", kUnavailable},
    {"chats_load", kUnavailable},
    {"chats_update", kUnavailable},
    {"projects_create", kUnavailable},
    {"projects_delete", kUnavailable},
    {"projects_list", kUnavailable},
    // Voice
    {"voice_mic_apm_status", kUnavailable},
    {"voice_mic_set_paused", kUnavailable},
    {"voice_mic_start", kUnavailable},
    {"voice_mic_status", kUnavailable},
    {"voice_mic_stop", kUnavailable},
    {"voice_playback_clear", kUnavailable},
    {"voice_playback_enqueue_pcm", kUnavailable},
    {"voice_playback_start", kUnavailable},
    {"voice_playback_status", kUnavailable},
    {"voice_playback_stop", kUnavailable},
    {"voice_session_close", kUnavailable},
    {"voice_session_list", kUnavailable},
    {"voice_session_open", kUnavailable},
    {"voice_session_send_audio", kUnavailable},
    {"voice_session_send_event", kUnavailable},
    {"voice_transcribe_cancel", kUnavailable},
    {"voice_transcribe_start", kUnavailable},
    {"voice_transcribe_stop", kUnavailable},
    // Telegram, Slack and Teams
    {"slack_connect", kUnavailable},
    {"slack_disconnect", kUnavailable},
    {"slack_generate_pairing_code", kUnavailable},
    {"slack_set_enabled", kUnavailable},
    {"slack_status", kUnavailable},
    {"teams_disable", kUnavailable},
    {"teams_status", kUnavailable},
    {"telegram_connect", kUnavailable},
    {"telegram_disconnect", kUnavailable},
    {"telegram_generate_pairing_code", kUnavailable},
    {"telegram_set_enabled", kUnavailable},
    {"telegram_status", kUnavailable},
    // Microsoft account, mail and calendar
    {"email_in_disable", kUnavailable},
    {"email_in_enable", kUnavailable},
    {"email_in_status", kUnavailable},
    {"microsoft_clear_client_id", kUnavailable},
    {"microsoft_client_id_status", kUnavailable},
    {"microsoft_connect", kUnavailable},
    {"microsoft_disconnect", kUnavailable},
    {"microsoft_set_client_id", kUnavailable},
    {"microsoft_status", kUnavailable},
    // MCP client
    {"mcp_list_servers", kUnavailable},
    {"mcp_list_tools", kUnavailable},
    {"mcp_register_loopback_server", kUnavailable},
    {"oauth_discover", kUnavailable},
    // Updates, diagnostics and onboarding
    {"runtime_corrupt_breaker_reset", kUnavailable},
    {"runtime_corrupt_breaker_state", kUnavailable},
    {"self_check_run", kUnavailable},
    {"submit_config_diagnostics", kUnavailable},
    {"submit_feedback", kUnavailable},
    {"updater_check", kUnavailable},
    {"updater_install", kUnavailable},
    {"wizard_check_permissions", kUnavailable},
    {"wizard_clear_credentials", kUnavailable},
    {"wizard_load_credentials", kUnavailable},
    {"wizard_open_system_settings", kUnavailable},
    {"wizard_request_microphone", kUnavailable},
    {"wizard_save_credentials", kUnavailable},
    {"wizard_status", kUnavailable},
    {"wizard_summon_overlay", wizard_summon_overlay_body},
};

}  // namespace

const std::array<std::string_view, kCommandCount> kCommandNames = [] {
  std::array<std::string_view, kCommandCount> names{};
  static_assert(std::size(kRows) == kCommandCount);
  for (std::size_t i = 0; i < kCommandCount; ++i) names[i] = kRows[i].name;
  return names;
}();

const CommandBody* command_body(std::size_t index) {
  if (index >= kCommandCount || !kRows[index].body) return nullptr;
  return &kRows[index].body;
}

}  // namespace zorvik::app
