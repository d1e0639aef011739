// One run under a private X server: browser.snapshot of a page with 250 interactive elements
// through the broker's typed entry, beside one Runtime.evaluate of the same snapshot script over a
// WebSocket kept open to the same page; the medians and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "broker_bench_home.h"
#include "core/broker/broker.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "core/browser/page_snapshot.h"
#include "core/web/host_lookup.h"
#include "platform/websocket_client.h"
#include "support/loopback_tls_server.h"
#include "support/x_session.h"

using namespace zorvik;

namespace {

constexpr int kRuns = 30;
constexpr int kCallsPerActor = 10;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string a, b, c;
  file >> a >> b >> c;
  return a + " " + b + " " + c;
}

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
  test::LoopbackTlsServer server([&page](test::ServerExchange& ex) { ex.send_whole(200, "text/html", page); },
                                 test::TlsServerPlace{0, {"shop.test"}, false, true});
  web::set_test_resolve_entry("shop.test", {{"127.0.0.1"}, true});
  std::vector<std::string> extras = {"--ignore-certificate-errors-spki-list=" + server.spki_sha256()};
  if (::geteuid() == 0) extras.push_back("--no-sandbox");
  browser::test_seams::set_extra_browser_arguments(extras);

  int call = 0;
  const std::string url = "https://shop.test:" + std::to_string(server.port()) + "/many";
  auto opened = broker::run_planned_call(bench::granted_call_context(call++, kCallsPerActor), 1, "browser.navigate",
                                         Json{{"url", url}});
  if (!opened) {
    std::fprintf(stderr, "browser.navigate: %s: %s\n", opened.error().code.c_str(), opened.error().message.c_str());
    return 1;
  }

  std::vector<double> through_broker;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto snapshot = broker::run_planned_call(bench::granted_call_context(call++, kCallsPerActor), 1, "browser.snapshot",
                                             Json::object());
    through_broker.push_back(bench::ms_since(start));
    if (!snapshot) {
      std::fprintf(stderr, "browser.snapshot: %s\n", snapshot.error().message.c_str());
      return 1;
    }
  }

  // The same script over one connection kept open to the page.
  const auto port = browser::usable_session_port();
  const auto address = port ? browser::discover_devtools_targets(*port) : Result<std::string>(std::string());
  const std::string ws = address ? *address : std::string();
  const std::string rest = ws.substr(std::string("ws://").size());
  const std::string authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  const platform::SocketEndpoint endpoint{*platform::parse_ip_literal(authority.substr(0, colon)),
                                          static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)))};
  auto client = platform::WebSocketClient::connect(endpoint, authority, rest.substr(rest.find('/')));
  if (!client) {
    std::fprintf(stderr, "connect %s: %s\n", ws.c_str(), client.error().message().c_str());
    return 1;
  }
  std::vector<double> raw;
  for (int i = 0; i < kRuns; ++i) {
    const std::string script = browser::build_snapshot_script(120, 200, random_hex(16));
    const auto start = std::chrono::steady_clock::now();
    const Json command = {{"id", i + 1},
                          {"method", "Runtime.evaluate"},
                          {"params", {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}}};
    (void)client->send_text(json_text(command));
    for (;;) {
      auto message = client->read();
      if (!message || !*message) return 1;
      auto reply = parse_json_strict((*message)->data);
      if (reply && reply->is_object() && reply->value("id", 0) == i + 1) break;
    }
    raw.push_back(bench::ms_since(start));
  }
  client->close();
  if (auto session = browser::take_browser_session()) browser::release_browser_session(std::move(*session));

  const double broker_ms = median(through_broker);
  const double raw_ms = median(raw);
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("browser.snapshot through the broker, 250 elements: median %.2f ms over %d\n", broker_ms, kRuns);
  std::printf("Runtime.evaluate of the same script on a kept WebSocket: median %.2f ms over %d\n", raw_ms, kRuns);
  std::printf("ratio: %.2f (target at most 1.5)\n", broker_ms / raw_ms);
  return 0;
}
