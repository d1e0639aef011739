/*
 * Judges which host the browser may be sent to and which page text may be handed on.
 * check_browser_host cuts the host out of an address and lets the proxy's lookup rule on it.
 * gate_page_injection scans text and updates the remembered scan either way, which
 * ensure_page_not_flagged reads before a click or fill.
 */
#include "core/browser/page_gate.h"

#include "core/browser/browser_proxy.h"
#include "core/foundation/last_scan.h"
#include "core/foundation/safety_report.h"

namespace zorvik::browser {

Result<void> check_browser_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Without a scheme separator the host stays empty and is refused below.
  const std::string_view rest = scheme_end == std::string_view::npos ? std::string_view() : url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  // A bracketed IPv6 host holds colons of its own: [::1]:80 yields ::1.
  if (authority.starts_with('[')) {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return fail(tool_error_invalid_args("browser URL has no resolvable host"));
  // The port only shapes the lookup; the browser's own connection goes through the proxy, which
  // judges the real port's destination again.
  ZORVIK_TRY(resolve_proxy_destination(host, 443));
  return {};
}

Result<std::optional<foundation::ScanReport>> gate_page_injection(std::string_view page_label, std::string_view text,
                                                                  std::string_view tool_name) {
  auto report = foundation::scan_prompt_injection(text, kPageScanSource);
  if (!report.flagged) {
    foundation::remember_last_scan(page_label, std::nullopt);
    return std::optional<foundation::ScanReport>();
  }
  foundation::audit_safety_scan(std::nullopt, report, tool_name, kBrowserAuditSurface);
  // Remembered before the block check, so a withheld page is on record for later actions too.
  foundation::remember_last_scan(page_label, report);
  if (report.recommendation == foundation::ScanRecommendation::block)
    return fail(tool_error_refused(kWithheldPageMessage));
  return std::optional<foundation::ScanReport>(std::move(report));
}

}  // namespace zorvik::browser
