// One run, side by side: 50 MB from the tests' loopback TLS server fetched by curl directly and
// through the browser's confinement proxy (a CONNECT tunnel); and against Debian's chromium
// (headless, driven over its DevTools pipes), Runtime.evaluate of "1" the way the tools make it
// (discovery of the page, then the evaluation) beside the evaluation alone on the page found once.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/browser/browser_proxy.h"
#include "core/browser/browser_session.h"
#include "core/browser/devtools_client.h"
#include "core/foundation/outbound_lease.h"
#include "core/web/host_lookup.h"
#include "platform/child_process.h"
#include "support/loopback_tls_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorvik;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// The clock covers the whole call, but only a successful one yields a time; a failed one yields
// -1.
double millis_of(const std::function<bool()>& once) {
  const auto start = Clock::now();
  if (!once()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Curl's -f turns an HTTP error status into a non-zero exit, so an error page counts as a failure
// and not as a fast download.
bool run_curl(const std::vector<std::string>& argv) {
  platform::ChildSpec spec;
  spec.argv = argv;
  auto ran = platform::run_child(spec, "");
  return ran && ran->exit.code == 0;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  // This also scales the DevTools part, which makes 50 calls per run: the default 7 gives 350 of
  // each kind.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char templ[] = "/tmp/zorvik-browser-proxy-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path home = templ;
  setenv("HOME", templ, 1);
  std::printf("load average before: %s\n", load_average().c_str());

  // The server's handler holds this by reference, so it is declared first and outlives the server.
  // The size is in decimal megabytes, as the MB/s figures below assume.
  const std::string body(50'000'000, 'x');
  test::LoopbackTlsServer server(
      [&](test::ServerExchange& ex) { ex.send_whole(200, "application/octet-stream", body); },
      test::TlsServerPlace{0, {"bulk.test"}});
  const std::string ca = (home / "ca.pem").string();
  std::ofstream(ca) << server.ca_pem();
  web::clear_test_resolve_table();
  // Through the tunnel curl leaves the name to the proxy, which finds it in this table; the direct
  // fetch gets the same address from --resolve.
  web::set_test_resolve_entry("bulk.test", {{"127.0.0.1"}, true});
  auto proxy = browser::start_browser_proxy();
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().message.c_str());
    return 1;
  }
  const std::string port = std::to_string(server.port());
  const std::string url = "https://bulk.test:" + port + "/bulk";
  const std::vector<std::string> direct = {"/usr/bin/curl",
                                           "-s",
                                           "-f",
                                           "-o",
                                           "/dev/null",
                                           "--cacert",
                                           ca,
                                           "--resolve",
                                           "bulk.test:" + port + ":127.0.0.1",
                                           url};
  // For an https URL curl asks the proxy for a CONNECT tunnel and does TLS with the server through
  // it, so the same CA file serves here.
  const std::vector<std::string> tunnelled = {
      "/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, "-x", "http://" + proxy->address(), url};
  std::vector<double> direct_ms, tunnel_ms;
  for (int i = 0; i < runs; ++i) {  // interleaved, so that a change of load touches both alike
    direct_ms.push_back(millis_of([&] { return run_curl(direct); }));
    tunnel_ms.push_back(millis_of([&] { return run_curl(tunnelled); }));
  }
  // Dividing 50,000 by milliseconds gives MB/s: 100 ms is 500 MB/s. With 100 ms direct and 125 ms
  // tunnelled, d / t prints 0.80.
  const double d = median(direct_ms), t = median(tunnel_ms);
  std::printf(
      "50 MB download, median of %d: direct %.1f ms (%.0f MB/s), tunnel %.1f ms (%.0f MB/s), "
      "tunnel/direct throughput %.2f\n",
      runs, d, 50'000.0 / d, t, 50'000.0 / t, d / t);
  // Chromium below is given no proxy argument and only opens about:blank, so the proxy is no
  // longer needed.
  browser::stop_browser_proxy(*proxy);

  // Chromium, headless: the DevTools figures need no window.
  const fs::path profile = home / "profile";
  fs::create_directories(profile);
  auto channel = platform::ChildChannel::create();
  if (!channel) return 1;
  platform::ChildSpec spec;
  spec.argv = {"/usr/lib/chromium/chromium",          "--headless",     "--remote-debugging-pipe",
               "--user-data-dir=" + profile.string(), "--no-first-run", "about:blank"};
  if (::geteuid() == 0) spec.argv.push_back("--no-sandbox");
  // With --remote-debugging-pipe Chromium reads commands on descriptor 3 and writes replies on 4,
  // so these numbers are fixed.
  spec.handed = {{channel->second.reading_descriptor(), 3}, {channel->second.writing_descriptor(), 4}};
  auto chromium = platform::ChildProcess::start(spec);
  // Closed here so that the parent sees end of file if Chromium exits.
  channel->second.close();
  if (!chromium) return 1;
  auto devtools = browser::DevToolsPipe::open(std::move(channel->first));
  if (!devtools) return 1;
  // Found before any timing, so Chromium's start-up stays out of both figures; the second loop
  // reuses this page.
  auto page = browser::discover_devtools_targets(*devtools);
  if (!page) {
    std::fprintf(stderr, "discovery: %s\n", page.error().message.c_str());
    return 1;
  }
  const int calls = 50 * runs;
  std::vector<double> fresh_ms, kept_ms;
  for (int i = 0; i < calls; ++i) {
    fresh_ms.push_back(millis_of([&] {
      auto found = browser::discover_devtools_targets(*devtools);
      // A failed evaluation becomes an empty string, which differs from "1" and so is recorded as
      // -1.
      return found && browser::cdp_runtime_evaluate(*found, "1").value_or("") == "1";
    }));
  }
  for (int i = 0; i < calls; ++i)
    kept_ms.push_back(millis_of([&] { return browser::cdp_runtime_evaluate(*page, "1").value_or("") == "1"; }));
  std::printf(
      "Runtime.evaluate \"1\" over the DevTools pipes, median of %d: discovery + evaluation %.3f ms, "
      "evaluation alone %.3f ms (%.1fx)\n",
      calls, median(fresh_ms), median(kept_ms), median(fresh_ms) / median(kept_ms));
  // Chromium must be gone before remove_all, or it could still be writing into the profile under
  // home.
  chromium->kill_group();
  (void)chromium->wait();
  std::printf("load average after: %s\n", load_average().c_str());
  fs::remove_all(home);
  return 0;
}
