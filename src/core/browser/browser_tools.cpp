/*
 * Runs the managed browser's navigate, extract and close operations, each as the body of a browser
 * worker, and turns their outcome into JSON. Navigation checks the address, reuses or starts a
 * browser, loads the page and answers with a snapshot of it. Extraction runs a script in the open
 * page and passes the script's JSON reply through the page-content gate. Each body asks for input
 * permission first, and both navigating and closing discard the last scan and the latest snapshot.
 */
#include "core/browser/browser_tools.h"

#include "base/unicode.h"
#include "core/browser/browser_launch.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/browser/browser_worker.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_gate.h"
#include "core/browser/page_snapshot.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/last_scan.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/safety_report.h"
#include "core/web/browser_url.h"

namespace zorvik::browser {

namespace {

// Filled in by build_extract_script: @TEXT_LIMIT@.
constexpr std::string_view kExtractScript = R"JS((() => {
  const textLimit = @TEXT_LIMIT@;
  // A cut never splits a character of two UTF-16 units: half of one is no text JSON can carry.
  const cut = (text, limit) => {
    const head = text.slice(0, limit);
    return /[\uD800-\uDBFF]$/.test(head) ? head.slice(0, -1) : head;
  };
  const body = document.body;
  const text = body ? cut((body.innerText || '').replace(/\n{3,}/g, '\n\n'), textLimit) : '';
  return JSON.stringify({url: location.href, title: cut(document.title || '', 300), text});
})())JS";

// Polls the page until its document is ready. The stop ends the wait at once: the session's
// watcher ends the browser meanwhile, so waiting on would only run into the deadline.
Result<void> wait_for_page_load(const PageTarget& page, foundation::OutboundLease& lease) {
  // Counts from the navigation's reply, not from the tool's start: with 30 s and a look every 250
  // ms, at most about 120 looks fit.
  const auto deadline = platform::Clock::now() + page_load_wait();
  for (;;) {
    const auto next = platform::Clock::now() + kPageLoadPoll;
    if (const auto stop = foundation::poll_input_halt_watch(lease, {}, next)) return fail(browser_halt_refusal(*stop));
    // A failed evaluation is not fatal: it counts as not ready yet and the next round asks again,
    // until the deadline.
    auto state = cdp_runtime_evaluate(page, "document.readyState");
    // "interactive" is enough: the document is parsed by then, though images and other
    // subresources may still be loading.
    if (state && (*state == "interactive" || *state == "complete")) return {};
    // Looked at again because a stop may have arrived during the evaluation; it must be reported
    // as a halt, not as a timeout.
    if (const auto stop = foundation::outbound_lease_stop(lease.epoch())) return fail(browser_halt_refusal(*stop));
    if (platform::Clock::now() >= deadline) return fail(tool_error_new("timeout", "the page did not finish loading"));
  }
}

Result<PageSnapshot> launch_automation_browser(std::string_view requested) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto checked = web::classify_browser_url(requested);
  if (!checked) return fail(tool_error_invalid_args(checked.error().message));
  const std::string url = checked->url;
  ZORVIK_TRY(check_browser_host(url));
  // After the address checks, so a refused address leaves the remembered page state alone; before
  // the navigation, so a later failure can't leave state of the old page behind.
  foundation::forget_last_scan();
  clear_latest_snapshot();

  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  auto devtools = usable_session_devtools();
  if (!devtools) {
    devtools = ZORVIK_TRY(start_managed_browser());
  }
  auto page = ZORVIK_TRY(discover_devtools_targets(devtools));
  ZORVIK_TRY(cdp_session_call(page, "Page.navigate", Json{{"url", url}}));
  ZORVIK_TRY(wait_for_page_load(page, *lease));
  append_browser_audit("browser.navigated", "Navigated the automation browser", Json{{"url", url}});
  return snapshot_page(page);
}

Result<Json> browser_extract() {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto page = ZORVIK_TRY(session_page_target());
  auto reply = ZORVIK_TRY(cdp_runtime_evaluate(page, build_extract_script(kExtractTextLimit)));
  return read_extract_reply(reply);
}

Result<Json> browser_close() {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  auto session = take_browser_session();
  foundation::forget_last_scan();
  clear_latest_snapshot();
  // No session is an answer, not an error; the remembered page state is dropped in either case.
  if (!session) return Json{{"closed", false}};
  // Ending the whole group at once: a main process reaped alone would leave its group's kill
  // nothing to reach the helpers it started through.
  release_browser_session(std::move(*session));
  append_browser_audit("browser.session_closed", "Closed the managed automation browser", Json::object());
  return Json{{"closed", true}};
}

}  // namespace

std::string build_extract_script(std::size_t text_limit) {
  std::string script(kExtractScript);
  const std::string_view marker = "@TEXT_LIMIT@";
  // The marker must stand in the script: without it find() gives npos and replace() throws. A
  // limit of 20000 turns the line into `const textLimit = 20000;`.
  script.replace(script.find(marker), marker.size(), std::to_string(text_limit));
  return script;
}

Result<Json> read_extract_reply(std::string_view reply) {
  auto parsed = parse_json_strict(reply);
  if (!parsed) return fail(tool_error_with_message("page_error", parsed.error().message));
  const auto text_of = [&parsed](std::string_view key) {
    // The page's side decides what comes back: a missing key, a non-string value or a reply that
    // is no object reads as an empty string.
    if (!parsed->is_object()) return std::string();
    const auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string text = text_of("text");
  const std::string url = text_of("url");
  // Before the result is built: when the gate fails, its error is returned and none of the text
  // goes out.
  auto gated = ZORVIK_TRY(gate_page_injection(url, text, "browser.extract"));
  const std::size_t chars = unicode::count_scalars(text);
  Json out = {{"url", url},
              {"title", text_of("title")},
              {"text", text},
              {"chars", chars},
              {"truncated", chars >= kExtractTextLimit}};
  if (gated) foundation::write_safety_field(out, gated);
  return out;
}

Result<Json> execute_browser_navigate(std::string_view url) {
  return run_browser_worker(kNavigateWorker, [url = std::string(url)]() -> Result<Json> {
    auto snapshot = ZORVIK_TRY(launch_automation_browser(url));
    return Json(write_page_snapshot(snapshot));
  });
}

Result<Json> execute_browser_extract() { return run_browser_worker(kExtractWorker, browser_extract); }

Result<Json> execute_browser_close_page() { return run_browser_worker(kCloseWorker, browser_close); }

}  // namespace zorvik::browser
