// One run under a private X server: browser.snapshot of a page with 250 interactive elements
// through the broker's typed entry, beside one Runtime.evaluate of the same snapshot script sent
// straight to the page found once, over the session's DevTools pipes; the medians and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "base/crypto.h"
#include "broker_bench_home.h"
#include "core/broker/broker.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_snapshot.h"
#include "core/web/host_lookup.h"
#include "support/loopback_tls_server.h"
#include "support/x_session.h"

using namespace zorvik;

namespace {

constexpr int kRuns = 30;
constexpr int kCallsPerActor = 10;

// Takes its own copy, so sorting leaves the caller's run order alone. With an even count it picks
// the upper of the two middle values: for 30 runs, index 15, the 16th smallest. An empty list
// gives -1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// Joins the first three fields of /proc/loadavg, the 1, 5 and 15 minute averages. If the file
// can't be read the strings stay empty and only the two spaces come back.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Labels run from b0 to b249, so no two buttons share a text; the count must match the 250 printed
// in the results.
std::string many_buttons() {
  std::string body;
  for (int i = 0; i < 250; ++i) body += "<button>b" + std::to_string(i) + "</button>";
  return "<!doctype html><html><head><title>Many</title></head><body>" + body + "</body></html>";
}

}  // namespace

int main() {
  bench::ScratchHome home("zorvik-browser-snapshot-bench");
  test::XvfbDisplay display{1280, 900};
  const std::string page = many_buttons();
  // The handler holds the page by reference, so the page has to be declared before the server and
  // outlive it. Every request gets the same body, whatever its path.
  test::LoopbackTlsServer server([&page](test::ServerExchange& ex) { ex.send_whole(200, "text/html", page); },
                                 test::TlsServerPlace{0, {"shop.test"}, false, true});
  web::set_test_resolve_entry("shop.test", {{"127.0.0.1"}, true});
  // Chromium skips certificate errors only for chains holding this public key hash, so the test
  // server's certificate is accepted without turning checks off in general.
  std::vector<std::string> extras = {"--ignore-certificate-errors-spki-list=" + server.spki_sha256()};
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0) extras.push_back("--no-sandbox");
  browser::test_seams::set_extra_browser_arguments(extras);

  // Shared by the navigation (0) and the snapshots (1 to 30), so no call number repeats.
  int call = 0;
  const std::string url = "https://shop.test:" + std::to_string(server.port()) + "/many";
  auto opened = broker::run_planned_call(*broker::broker_of(&app::program_services()),
                                         bench::granted_call_context(call++, kCallsPerActor), 1, "browser.navigate",
                                         Json{{"url", url}});
  if (!opened) {
    std::fprintf(stderr, "browser.navigate: %s: %s\n", opened.error().code.c_str(), opened.error().message.c_str());
    return 1;
  }

  std::vector<double> through_broker;
  for (int i = 0; i < kRuns; ++i) {
    // The timing includes making the call context, but not the check of the result.
    const auto start = std::chrono::steady_clock::now();
    auto snapshot = broker::run_planned_call(*broker::broker_of(&app::program_services()),
                                             bench::granted_call_context(call++, kCallsPerActor), 1, "browser.snapshot",
                                             Json::object());
    through_broker.push_back(bench::ms_since(start));
    if (!snapshot) {
      std::fprintf(stderr, "browser.snapshot: %s\n", snapshot.error().message.c_str());
      return 1;
    }
  }

  // The same script sent straight to the page found once.
  const auto target = browser::discover_devtools_targets(browser::usable_session_devtools());
  if (!target) {
    std::fprintf(stderr, "discovery: %s\n", target.error().message.c_str());
    return 1;
  }
  std::vector<double> raw;
  for (int i = 0; i < kRuns; ++i) {
    // Built before the clock starts, with a fresh random value each run, so only the parameters
    // and the round trip are timed.
    const std::string script = browser::build_snapshot_script(120, 200, random_hex(16));
    const auto start = std::chrono::steady_clock::now();
    const Json params = {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
    if (!browser::cdp_session_call(*target, "Runtime.evaluate", params)) return 1;
    raw.push_back(bench::ms_since(start));
  }
  // Released only after the second loop, whose calls still need the live browser.
  if (auto session = browser::take_browser_session()) browser::release_browser_session(std::move(*session));

  const double broker_ms = median(through_broker);
  const double raw_ms = median(raw);
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("browser.snapshot through the broker, 250 elements: median %.2f ms over %d\n", broker_ms, kRuns);
  std::printf("Runtime.evaluate of the same script on the page found once: median %.2f ms over %d\n", raw_ms, kRuns);
  // The target is only printed: broker 12 ms over raw 8 ms shows 1.50, and a higher ratio still
  // exits with 0.
  std::printf("ratio: %.2f (target at most 1.5)\n", broker_ms / raw_ms);
  return 0;
}
