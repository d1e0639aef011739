// One run, side by side under a private X server: start_managed_browser until its page target
// answers, beside Debian's chromium started here with the same 18 arguments until its target
// list answers over the DevTools pipes; and the launch's own checks: the package query of the trust rule, and hashing
// the browser without and with its digest remembered.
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

#include "core/browser/browser_launch.h"
#include "core/browser/browser_proxy.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "core/launcher/app_launch.h"
#include "platform/child_process.h"
#include "platform/executable_trust.h"
#include "platform/owner_only_files.h"
#include "support/x_session.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zorvik;

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Sorts its own copy, so callers keep their order. An even count gives the upper of the two middle
// values: of 20 times it is the eleventh smallest. An empty list gives -1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<std::string> extras() {
  // Chromium refuses to run as root with its sandbox on. Both sides get this same list, so running
  // as root changes them alike.
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

// Chromium with the launch's 18 arguments and its own proxy, until its target list answers over
// the DevTools pipes; -1 on failure.
double plain_start(const fs::path& profile) {
  // Proxy and channel are made before the clock starts, so the figure covers only Chromium's own
  // start and the wait for its targets.
  auto proxy = browser::start_browser_proxy();
  if (!proxy) return -1;
  auto channel = platform::ChildChannel::create();
  if (!channel) return -1;
  platform::ChildSpec spec;
  spec.argv = {kChromium};
  for (auto& a : browser::build_browser_command_line(profile, proxy->address())) spec.argv.push_back(a);
  for (auto& a : extras()) spec.argv.push_back(a);
  spec.handed = {{channel->second.reading_descriptor(), browser::kDevToolsCommandDescriptor},
                 {channel->second.writing_descriptor(), browser::kDevToolsReplyDescriptor}};
  const auto start = Clock::now();
  auto child = platform::ChildProcess::start(spec);
  // The child holds its own copies by now. Keeping these open here would stop the parent from
  // seeing end of file if Chromium dies.
  channel->second.close();
  if (!child) return -1;
  double took = -1;
  auto devtools = browser::DevToolsPipe::open(std::move(channel->first));
  // A failed open or discovery leaves took at -1 but still falls through to the clean-up below.
  if (devtools && browser::discover_devtools_targets(*devtools)) took = millis_since(start);
  // Chromium runs as several processes, so the whole group is killed. The wait lets this one end
  // before the next run opens the same profile, and the proxy goes last.
  child->kill_group();
  (void)child->wait();
  browser::stop_browser_proxy(*proxy);
  return took;
}

double managed_start() {
  const auto start = Clock::now();
  auto devtools = browser::start_managed_browser();
  if (!devtools) {
    std::fprintf(stderr, "launch: %s\n", devtools.error().message.c_str());
    return -1;
  }
  // Read before the session is ended, so shutdown is not counted; ending it keeps the next call
  // from meeting this session.
  const double took = millis_since(start);
  browser::end_browser_session();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number becomes 0 and is raised to 1, so at least one pair is measured.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char templ[] = "/tmp/zorvik-browser-launch-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path home = templ;
  setenv("HOME", templ, 1);
  std::printf("load average before: %s\n", load_average().c_str());
  test::XvfbDisplay display(1280, 900);
  browser::test_seams::set_extra_browser_arguments(extras());

  // The checks alone: the first time in the process, then with their answers kept.
  auto timed = [](const std::function<bool()>& once) {
    const auto s = Clock::now();
    const bool ok = once();
    return ok ? millis_since(s) : -1.0;
  };
  auto trust = [] { return platform::is_trusted_executable(kChromium); };
  auto identity = [] {
    return launcher::preflight_app_identity("managed_browser", kChromium, browser::kMaxBrowserBytes).has_value();
  };
  // These must be the first checks in the process: an earlier managed_start could leave their
  // answers kept, and the first-time figures would then show only a lookup.
  const double trust_first = timed(trust);
  const double identity_first = timed(identity);
  std::vector<double> trust_kept, identity_kept;
  for (int i = 0; i < 20; ++i) {
    trust_kept.push_back(timed(trust));
    identity_kept.push_back(timed(identity));
  }
  std::printf(
      "trust rule: first %.1f ms (package query), answer kept %.2f ms; identity: first %.1f ms (hashing %s), "
      "digest kept %.2f ms (medians of 20)\n",
      trust_first, median(trust_kept), identity_first, kChromium, median(identity_kept));

  const fs::path plain_profile = home / "plain-profile";
  (void)platform::create_private_directories(plain_profile);
  std::vector<double> plain, managed;
  // Printed alone and kept out of the managed list, so the one-off costs of a first launch do not
  // enter the median.
  std::printf("first start_managed_browser of the process (checks answered above): %.0f ms\n", managed_start());
  for (int i = 0; i < runs; ++i) {
    plain.push_back(plain_start(plain_profile));
    managed.push_back(managed_start());
  }
  // With medians of 600 ms plain and 900 ms managed, m / p prints as 1.50x.
  const double p = median(plain), m = median(managed);
  std::printf(
      "start until the page target answers, median of %d: plain chromium %.0f ms, start_managed_browser "
      "%.0f ms (%.2fx)\n",
      runs, p, m, m / p);
  std::printf("load average after: %s\n", load_average().c_str());
  fs::remove_all(home);
  return 0;
}
