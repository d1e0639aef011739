#include "core/web/tools.h"

#include <algorithm>
#include <any>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/canonical_json.h"
#include "core/foundation/audit.h"
#include "core/toolkit/arguments.h"
#include "core/web/web_fetch.h"

namespace zorvik::web {

namespace {

using toolkit::ToolCall;

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The endpoint record is this host's own: one that is not what the URL's validation makes is a
// defect of the host, not a refusal of the request.
Error malformed_endpoint_error() {
  return toolkit::host_defect_error("web_fetch_preflight", "the host's own endpoint facts for web.fetch are malformed");
}

// Keyed over [canonical URL, origin, endpoint digest].
Result<std::string> fetch_endpoint_digest(const foundation::SessionDigestKey& key, const FetchEndpoint& endpoint) {
  if (endpoint.action != kFetchAction || endpoint.endpoint_key != "endpoint_url:" + endpoint.canonical_url ||
      !is_lower_hex_digest(endpoint.endpoint_sha256)) {
    return fail(malformed_endpoint_error());
  }
  CanonicalJsonWriter w;
  w.begin_array().text(endpoint.canonical_url).text(endpoint.origin).text(endpoint.endpoint_sha256).end_array();
  auto bytes = ZORVIK_TRY(std::move(w).finish());
  return foundation::keyed_digest_hex(key, bytes);
}

// The record that the call is bound to an owner-authorised endpoint, written once the call is
// reserved; a fetch whose binding is not on record does not run.
Result<void> append_fetch_binding(const std::optional<std::string>& tenant_id, Json details) {
  foundation::AuditEvent event;
  event.kind = "agent.tool.web.fetch.preflight_bound";
  event.severity = "info";
  event.summary = "Bound web fetch to an owner-authorized canonical endpoint";
  event.surface = "authorization";
  event.tenantId = tenant_id;
  event.details = std::move(details);
  if (auto appended = foundation::append_audit_event(std::move(event)); !appended) {
    return fail(
        tool_error_with_message("audit_unavailable", "persist captured web endpoint facts: " + appended.error().code));
  }
  return {};
}

Result<toolkit::AdmissionBinding> admit_web_fetch(const toolkit::PreflightCall& call) {
  const auto url = call.args ? toolkit::read_optional_text_argument(*call.args, "url") : std::nullopt;
  auto endpoint = ZORVIK_TRY(canonical_fetch_endpoint(url.value_or(std::string())));
  const foundation::SessionDigestKey& key = *call.privacy_key;
  auto digest = ZORVIK_TRY(fetch_endpoint_digest(key, endpoint));
  // Only digests of the URL go on record; the key stays with the call.
  Json details{{"origin", endpoint.origin},
               {"canonicalUrlSha256", foundation::keyed_digest_hex(key, endpoint.canonical_url)},
               {"endpointDigestSha256", foundation::keyed_digest_hex(key, endpoint.endpoint_sha256)}};
  std::optional<std::string> tenant_id;
  if (call.authority) tenant_id = call.authority->tenant_id;
  return toolkit::AdmissionBinding{std::move(digest), std::any(std::move(endpoint)),
                                   [tenant_id = std::move(tenant_id), details = std::move(details)] {
                                     return append_fetch_binding(tenant_id, details);
                                   }};
}

// A public page read as text, only from the endpoint bound at admission. The call's tenant goes
// on the scanner's audit of a flagged page.
Result<Json> run_web_fetch(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  const auto* endpoint = call.facts_as<FetchEndpoint>();
  if (!endpoint) return fail(toolkit::missing_before_run(call.tool_name, "its web fetch preflight"));
  const std::optional<std::string> tenant = call.authority ? std::optional(call.authority->tenant_id) : std::nullopt;
  auto fetched = ZORVIK_TRY(execute_web_fetch(*endpoint, tenant));
  return Json(fetched);
}

constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "web.fetch", .run = run_web_fetch, .admit = admit_web_fetch},
});

}  // namespace

std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::web
