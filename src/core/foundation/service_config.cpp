/*
 * Answers each configuration question by reading the environment at the moment of the call; no
 * value is cached. Plain service addresses go through one helper that treats an empty value as
 * unset, while raw settings come back exactly as set, so their callers can tell empty from unset.
 * Values with a required form are checked first, and a bad one counts as unset or gives way to a
 * default. The web API's address also serves as the base from which both update addresses are
 * derived.
 */
#include "core/foundation/service_config.h"

#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "platform/system.h"

namespace zorvik::foundation {

namespace {
// A set but empty address counts as absent, except where a variable is documented as used as set.
std::optional<std::string> non_empty(const char* name) {
  auto value = platform::env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string> audit_endpoint() { return platform::env_var("ZORVIK_AUDIT_ENDPOINT"); }

// The first variable that is set wins, and the test is for presence, not content: an empty first
// variable is returned at once and the later sources are never consulted.
std::optional<std::string> update_check_endpoint() {
  if (auto v = platform::env_var("ZORVIK_UPDATE_CHECK_ENDPOINT")) return v;
  if (auto v = platform::env_var("ZORVIK_AUDIT_ENDPOINT_GENERIC")) return v;
  auto base = non_empty("ZORVIK_WEB_API_URL");
  if (!base) return std::nullopt;
  while (base->ends_with('/')) base->pop_back();
  // Trailing slashes are gone by now, so the join has exactly one; a path in the base is kept, and
  // one ending in "/v1//" gives "/v1/api/zorvik/update-checks".
  return *base + "/api/zorvik/update-checks";
}

std::optional<std::string> update_endpoint_template() {
  const auto base = non_empty("ZORVIK_WEB_API_URL");
  if (!base) return std::nullopt;
  const auto url = whatwg_url::parse(*base);
  // Anything but an https address with a host yields no template, so a plain http base still
  // serves update checks but offers no release feed.
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  // Only the origin is used, so a path or query in the base is dropped here, unlike in the
  // update-check address. The double braces are literal text for the updater to fill.
  return whatwg_url::origin(*url) + "/api/zorvik/updates/{{target}}-{{arch}}/{{current_version}}";
}

std::optional<std::string> config_diagnostics_endpoint() { return non_empty("ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT"); }
std::optional<std::string> bootstrap_telemetry_endpoint() { return non_empty("ZORVIK_BOOTSTRAP_TELEMETRY_ENDPOINT"); }
std::optional<std::string> skill_submission_endpoint() { return non_empty("ZORVIK_SKILL_SUBMISSION_ENDPOINT"); }
std::optional<std::string> model_proxy_base_url() { return non_empty("ZORVIK_MODEL_PROXY_URL"); }
std::optional<std::string> web_api_base_url() { return non_empty("ZORVIK_WEB_API_URL"); }

std::optional<std::string> microsoft_client_id_override() {
  auto value = platform::env_var("ZORVIK_MICROSOFT_CLIENT_ID");
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  const auto trimmed = unicode::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> mcp_credential_variable(std::string_view name) {
  // A NUL would end the C string early and look up a shorter name, and "=" separates name from
  // value in the environment, so neither can belong to a name.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos)
    return std::nullopt;
  // The copy supplies the terminating NUL that a string_view does not promise.
  return platform::env_var(std::string(name).c_str());
}

std::optional<std::string> realtime_relay_url() { return non_empty("ZORVIK_REALTIME_RELAY_URL"); }

namespace {
// Accepts ASCII letters, digits, dots and dashes only, so "host:8443" or anything with a slash or
// space fails. An empty name would pass the loop; both callers exclude it beforehand through
// non_empty.
bool is_plain_host_name(const std::string& name) {
  for (char c : name) {
    const bool host_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!host_char) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> product_domain() {
  auto domain = non_empty("ZORVIK_PRODUCT_DOMAIN");
  if (!domain || !is_plain_host_name(*domain)) return std::nullopt;
  return domain;
}

// Always yields a host: an unset, empty or malformed value falls back to the default. Lowering
// ASCII letters is enough, since the check has already refused everything else.
std::string git_code_host() {
  auto host = non_empty("ZORVIK_GIT_CODE_HOST");
  if (!host || !is_plain_host_name(*host)) return "github.com";
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *host;
}

std::optional<std::string> meta_model() {
  auto value = platform::env_var("ZORVIK_META_MODEL");
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// On by default: unset, empty, "0" and "no" all leave the models on, and only "false" in any case,
// such as "False", turns them off. The value is not trimmed, so " false" leaves them on too.
bool kelvar_models_enabled() {
  const auto value = platform::env_var("ZORVIK_KELVAR_MODELS_ENABLED");
  return !(value && unicode::ascii_lower(*value) == "false");
}

// Presence alone counts, so even "0" or "false" disables the search.
bool semantic_context_disabled() { return platform::env_var("ZORVIK_DISABLE_SEMANTIC_CONTEXT").has_value(); }

// An unset variable compares unequal to "1", and so does any other text, such as "true".
bool startup_timing_requested() { return platform::env_var("ZORVIK_STARTUP_TIMING") == "1"; }

std::optional<std::string> quorin_routing_setting() { return platform::env_var("ZORVIK_QUORIN_ROUTING"); }
std::optional<std::string> context_mode_setting() { return platform::env_var("ZORVIK_CONTEXT_MODE"); }
std::optional<std::string> context_rollout_percent_setting() {
  return platform::env_var("ZORVIK_CONTEXT_ROLLOUT_PERCENT");
}
std::optional<std::string> demo_setting() { return platform::env_var("ZORVIK_DEMO"); }
std::optional<std::string> orchestrator_tick_setting() { return platform::env_var("QUILLMERE_ORCHESTRATOR_TICK_SECS"); }
std::optional<std::string> worker_window_setting() { return platform::env_var("QUILLMERE_WORKER_WINDOW"); }
// Passing data() works because the constant views a whole string literal, which ends in NUL; a
// view of part of a longer text would not do.
std::optional<std::string> agent_runtime_backend_setting() { return platform::env_var(kRuntimeBackendVariable.data()); }
std::optional<std::string> desktop_tools_setting() {
  return platform::env_var("QUILLMERE_AGENT_SESSION_DESKTOP_TOOLS_ENABLED");
}
std::optional<std::string> input_backend_setting() { return platform::env_var(kInputBackendVariable.data()); }
std::optional<std::string> auto_install_disabled_setting() {
  return platform::env_var("QUILLMERE_DISABLE_AUTO_INSTALL");
}
std::optional<std::string> runtime_corrupt_breaker_setting() {
  return platform::env_var("QUILLMERE_RUNTIME_CORRUPT_BREAKER_THRESHOLD");
}

// The service name opens the sentence, so callers pass it worded and capitalised for that place.
std::string not_configured_message(const std::string& service) {
  return service + " is not configured in this installation";
}

}  // namespace zorvik::foundation
