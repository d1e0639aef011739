/*
 * Opens one URL in the user's default browser after a chain of checks, each of which ends the call
 * when it fails. The permission to act comes first, then the form of the URL, then its host, and
 * only then the launch.
 */
#include "core/launcher/browser_open.h"

#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/launcher/os_handler.h"
#include "core/web/browser_url.h"

namespace zorvik::launcher {

Result<std::string> open_default_browser(const std::string& url) {
  if (auto permitted = foundation::ensure_input_permitted(); !permitted) {
    return fail(tool_error_with_message(error_code::invalid_args, permitted.error().message));
  }
  auto checked = ZORVIK_TRY(web::classify_browser_url(url));
  ZORVIK_TRY(web::check_resolved_browser_host(checked));
  // The URL as the rules returned it is opened, logged and answered, not the caller's text. The
  // audit event follows the launch, so a failed launch leaves no such event.
  ZORVIK_TRY(launch_via_os_handler(LaunchTarget::url, checked.url));

  foundation::AuditEvent event;
  event.kind = "launcher.browser_opened";
  event.severity = "info";
  event.summary = "Opened a URL in the default browser";
  event.surface = "launcher";
  event.details = Json{{"url", checked.url}};
  // The page is open whatever the log says; a lost audit line does not undo it.
  (void)foundation::append_audit_event(std::move(event));
  return checked.url;
}

Result<Json> execute_browser_open(const std::string& url) {
  auto opened = ZORVIK_TRY(
      foundation::run_tool_operation<std::string>(kBrowserOpenThread, [url] { return open_default_browser(url); }));
  return Json{{"opened", true}, {"url", std::move(opened)}};
}

}  // namespace zorvik::launcher
