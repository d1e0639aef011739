// Where the outside services are: every outside address comes from here. There is no
// built-in host; a service without an address is "not configured" and nothing is sent.
#pragma once

#include <optional>
#include <string>

namespace zorvik::foundation {

// The audit endpoint: `ZORVIK_AUDIT_ENDPOINT` as set (even empty); none when unset.
std::optional<std::string> audit_endpoint();
// Update-check reports: `ZORVIK_UPDATE_CHECK_ENDPOINT`, else `ZORVIK_AUDIT_ENDPOINT_GENERIC`.
std::optional<std::string> update_check_endpoint();
std::optional<std::string> config_diagnostics_endpoint();   // ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT
std::optional<std::string> bootstrap_telemetry_endpoint();  // ZORVIK_BOOTSTRAP_TELEMETRY_ENDPOINT
std::optional<std::string> skill_submission_endpoint();     // ZORVIK_SKILL_SUBMISSION_ENDPOINT
// Base address of the maker's model proxy (an OpenAI-compatible service):
// `ZORVIK_MODEL_PROXY_URL`, for example "https://proxy.example/v1".
std::optional<std::string> model_proxy_base_url();
// Base address of the maker's web API: `ZORVIK_WEB_API_URL`.
std::optional<std::string> web_api_base_url();

// The Telegram Bot API's base address: `ZORVIK_TELEGRAM_API_URL` (for example
// "https://api.telegram.org"); a method is "<base>/bot<token>/<method>".
std::optional<std::string> telegram_api_base_url();
// The Slack Web API's base address: `ZORVIK_SLACK_API_URL` (for example "https://slack.com/api").
std::optional<std::string> slack_api_base_url();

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
// The updater's signature-verification key: `ZORVIK_UPDATER_PUBKEY`.
std::optional<std::string> updater_public_key();

// The public code host that routine and force Git pushes may reach, the one host of a canonical
// push URL: `ZORVIK_GIT_CODE_HOST` in lower case when it is a plain host name (letters, digits,
// dots and dashes), else "github.com".
std::string git_code_host();

// The error text of a feature whose service has no address.
std::string not_configured_message(const std::string& service);

}  // namespace zorvik::foundation
