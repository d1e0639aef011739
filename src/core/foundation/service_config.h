// The program's configuration: every environment variable that configures the program is read
// here and nowhere else, and the rest of the code asks these functions. Every outside address
// comes from here; there is no built-in host, and a service without an address is "not
// configured" and nothing is sent. The operating system's own variables (HOME, PATH, DISPLAY,
// ...) are no configuration: the platform layer reads those (platform/system.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::foundation {

// The audit endpoint: `ZORVIK_AUDIT_ENDPOINT` as set (even empty); none when unset.
std::optional<std::string> audit_endpoint();
// Update-check reports: `ZORVIK_UPDATE_CHECK_ENDPOINT` as set (even empty), else
// `ZORVIK_AUDIT_ENDPOINT_GENERIC` as set, else the web API's "/api/zorvik/update-checks"; none
// when neither variable is set and the web API has no address. An empty value is kept: the
// report then goes nowhere, which is how an installation turns it off.
std::optional<std::string> update_check_endpoint();
// The release feed's address template: the https origin of the web API followed by
// "/api/zorvik/updates/{{target}}-{{arch}}/{{current_version}}"; none when the web API has no
// https address. The updater fills the three names; the app context shows the same text.
std::optional<std::string> update_endpoint_template();
std::optional<std::string> config_diagnostics_endpoint();   // ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT
std::optional<std::string> bootstrap_telemetry_endpoint();  // ZORVIK_BOOTSTRAP_TELEMETRY_ENDPOINT
std::optional<std::string> skill_submission_endpoint();     // ZORVIK_SKILL_SUBMISSION_ENDPOINT
// Base address of the maker's model proxy (an OpenAI-compatible service):
// `ZORVIK_MODEL_PROXY_URL`, for example "https://proxy.example/v1".
std::optional<std::string> model_proxy_base_url();
// Base address of the maker's web API: `ZORVIK_WEB_API_URL`.
std::optional<std::string> web_api_base_url();

// The Telegram Bot API's origin; a method is "<origin>/bot<token>/<method>". Fixed: the bot token
// travels in the address, so no setting can send it, or take a bot's updates, from another host.
inline constexpr const char* kTelegramApiOrigin = "https://api.telegram.org";
// The Slack Web API's base address; a method is "<base><method>". Fixed: every call carries the
// bot token in its Authorization header, so no setting can send the token to another host.
inline constexpr const char* kSlackApiBase = "https://slack.com/api/";

// The Microsoft identity platform (tenant "common", endpoint version 2.0) and Microsoft Graph
// v1.0. Fixed: the account's tokens go to these hosts and no setting can send them elsewhere.
inline constexpr const char* kMicrosoftIdentityBase = "https://login.microsoftonline.com/common/oauth2/v2.0";
inline constexpr const char* kMicrosoftGraphBase = "https://graph.microsoft.com/v1.0";
// The application (client) id the owner chose for the Microsoft sign-in:
// `ZORVIK_MICROSOFT_CLIENT_ID` trimmed of white space when it is valid UTF-8 and not blank.
std::optional<std::string> microsoft_client_id_override();

// The realtime voice relay's base address: `ZORVIK_REALTIME_RELAY_URL`.
std::optional<std::string> realtime_relay_url();
// The maker's product domain, whose subdomains the pages may reach: `ZORVIK_PRODUCT_DOMAIN`.
// Only a plain host name counts (letters, digits, dots and dashes); anything else is ignored,
// since it is written into the pages' security policy.
std::optional<std::string> product_domain();

// The public code host that routine and force Git pushes may reach, the one host of a canonical
// push URL: `ZORVIK_GIT_CODE_HOST` in lower case when it is a plain host name (letters, digits,
// dots and dashes), else "github.com".
std::string git_code_host();

// The model of the roles without a model of their own: `ZORVIK_META_MODEL` exactly as set, even
// empty; a value that is not valid UTF-8 counts as unset (the model client names the default).
std::optional<std::string> meta_model();
// The Kelvar models are used unless `ZORVIK_KELVAR_MODELS_ENABLED` is "false" in any case; off,
// every model call takes the chat-completions route and the runtime gets the rollback models.
bool kelvar_models_enabled();
// Set at all (even empty), `ZORVIK_DISABLE_SEMANTIC_CONTEXT` turns off the embedding search for
// a turn's instructions.
bool semantic_context_disabled();
// `ZORVIK_STARTUP_TIMING` is "1": the start-up marks are written (platform/startup_timing.h).
bool startup_timing_requested();

// Settings whose meaning and default belong to the area that uses them: each is the text as set,
// none when unset, read afresh on every call so that a change (or a test's own value) takes effect
// without a restart.
// ZORVIK_QUORIN_ROUTING, read by the model client.
std::optional<std::string> quorin_routing_setting();
// ZORVIK_CONTEXT_MODE and ZORVIK_CONTEXT_ROLLOUT_PERCENT, read by the jobs and the self-check.
std::optional<std::string> context_mode_setting();
std::optional<std::string> context_rollout_percent_setting();
// ZORVIK_DEMO, read by the desktop start.
std::optional<std::string> demo_setting();
// QUILLMERE_ORCHESTRATOR_TICK_SECS and QUILLMERE_WORKER_WINDOW, read by the job orchestrator.
std::optional<std::string> orchestrator_tick_setting();
std::optional<std::string> worker_window_setting();
// QUILLMERE_AGENT_RUNTIME_BACKEND, read by the runtime backend's selection.
std::optional<std::string> agent_runtime_backend_setting();
// QUILLMERE_AGENT_SESSION_DESKTOP_TOOLS_ENABLED, read by the engine's tool offer.
std::optional<std::string> desktop_tools_setting();
// QUILLMERE_INPUT_BACKEND, read by the desktop control's input backend and the self-check.
std::optional<std::string> input_backend_setting();
// QUILLMERE_DISABLE_AUTO_INSTALL, read by the automatic update each time a release is offered.
std::optional<std::string> auto_install_disabled_setting();
// QUILLMERE_RUNTIME_CORRUPT_BREAKER_THRESHOLD, read by the setup's runtime breaker.
std::optional<std::string> runtime_corrupt_breaker_setting();

// The names the areas' messages quote. These and the other QUILLMERE_ names above keep that
// prefix: installations set them under those names, and the README's table lists them so.
inline constexpr std::string_view kRuntimeBackendVariable = "QUILLMERE_AGENT_RUNTIME_BACKEND";
inline constexpr std::string_view kInputBackendVariable = "QUILLMERE_INPUT_BACKEND";

// The variable an MCP server entry's "env:" credential reference names, as set (any bytes; the
// caller checks them). None when it is not set or its name holds a NUL or "=".
std::optional<std::string> mcp_credential_variable(std::string_view name);

// The error text of a feature whose service has no address.
std::string not_configured_message(const std::string& service);

}  // namespace zorvik::foundation
