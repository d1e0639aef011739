// One run: the same 1 MB and 100 KB HTML pages from the tests' loopback TLS server, fetched by
// curl to /dev/null (process start included), by the pinned exchange alone and by the whole
// web.fetch executor; and the work after the exchange (decode, strip, scan, result, cap) on a
// held response, whose 1 MB figure should stay within 12 times its 100 KB figure.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/outbound_lease.h"
#include "core/web/host_lookup.h"
#include "core/web/pinned_exchange.h"
#include "core/web/web_fetch.h"
#include "support/loopback_tls_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `once` up to `runs` times and returns the middle of the sorted wall times. With 15 runs
// that is index 7, the eighth smallest; with an even count such as 4 it is index 2, the larger of
// the two middle values. The first failing run ends the series with -1 in place of a time. `runs`
// must be at least 1, as an empty list has no middle to read.
double median_ms(int runs, const std::function<bool()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!once()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Paragraphs of prose with a script, a style and a comment block every few of them.
std::string html_page(std::size_t bytes) {
  std::string page = "<!doctype html><html><head><title>Bench</title></head><body>\n";
  for (int i = 0; page.size() < bytes; ++i) {
    page += "<p class=\"text\">Paragraph " + std::to_string(i) +
            ": the quick brown fox jumps over the lazy dog, and the report goes on &amp; on.</p>\n";
    if (i % 5 == 0) page += "<script>var counter" + std::to_string(i) + " = " + std::to_string(i) + ";</script>\n";
    if (i % 11 == 0) page += "<style>.text { margin: 0 }</style><!-- section " + std::to_string(i) + " -->\n";
  }
  // The loop ends only once the page has reached or passed `bytes`, so the cut gives the exact
  // size and may fall inside a tag or a script. The text is plain ASCII, so no character is split.
  page.resize(bytes);
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  // `atoi` gives 0 for text that is not a number; the floor of 1 keeps a sample for `median_ms`.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char templ[] = "/tmp/zorvik-web-fetch-bench-XXXXXX";
  // `mkdtemp` writes the final name into `templ` itself, so the array must be writable and is read
  // only after this call.
  if (mkdtemp(templ) == nullptr) return 1;
  const fs::path home = templ;
  setenv("HOME", templ, 1);

  const std::string big = html_page(1'000'000);
  const std::string small = html_page(100'000);
  zorvik::test::LoopbackTlsServer server(
      [&](zorvik::test::ServerExchange& ex) {
        ex.send_whole(200, "text/html; charset=utf-8", ex.request().target == "/big" ? big : small);
      },
      zorvik::test::TlsServerPlace{0, {"fetch.test"}});
  // The temporary stream closes at the end of this statement, so the certificate is complete on
  // disk before a client opens it.
  std::ofstream(home / "ca.pem") << server.ca_pem();
  setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");
  zorvik::web::clear_test_resolve_table();
  // The name resolves to loopback through this table for the in-process fetches; curl gets the
  // same mapping from `--resolve`.
  zorvik::web::set_test_resolve_entry("fetch.test", {{"127.0.0.1"}, true});
  const std::string port = std::to_string(server.port());

  std::printf("%-8s %10s %10s %10s %12s\n", "page", "curl ms", "exchange", "web.fetch", "after-exch");
  // Filled in loop order, index 0 for /big and 1 for /small; the closing ratio depends on it.
  double after[2] = {0, 0};
  int row = 0;
  for (const std::string path : {"/big", "/small"}) {
    const std::string url = "https://fetch.test:" + port + path;
    // `-f` turns an HTTP error status into a failing exit code, so an error page is not timed as a
    // fetch.
    const std::string curl = "/usr/bin/curl -s -f -o /dev/null --cacert " + (home / "ca.pem").string() +
                             " --resolve fetch.test:" + port + ":127.0.0.1 " + url;
    const double curl_ms = median_ms(runs, [&] { return std::system(curl.c_str()) == 0; });

    zorvik::web::OutboundBounds bounds;
    bounds.time_limit = zorvik::web::kFetchTimeLimit;
    bounds.max_response_body = zorvik::web::kFetchMaxBody;
    bounds.max_header_bytes = 32'768;
    bounds.max_request_headers = 32;
    bounds.max_response_headers = 64;
    bounds.max_redirects = zorvik::web::kFetchMaxRedirects;
    zorvik::web::OutboundRequest request = zorvik::web::outbound_body_raw(url);
    request.headers = {{"Accept", std::string(zorvik::web::kFetchAccept)},
                       {"User-Agent", std::string(zorvik::web::kFetchUserAgent)}};
    std::optional<zorvik::web::PinnedResponse> held;
    const double exchange_ms = median_ms(runs, [&] {
      // Taken inside the timed run, so its cost counts in the exchange figure.
      auto lease = zorvik::foundation::take_outbound_lease();
      if (!lease) return false;
      auto response = zorvik::web::outbound_with_total_deadline(request, bounds, *lease);
      if (!response) {
        std::fprintf(stderr, "exchange: %s\n", response.error().message.c_str());
        return false;
      }
      // Keeps the latest response for the after-exchange runs below, which then need no network.
      held = std::move(*response);
      return true;
    });

    auto endpoint = zorvik::web::canonical_fetch_endpoint(url);
    if (!endpoint) return 1;
    const double fetch_ms = median_ms(runs, [&] {
      auto result = zorvik::web::execute_web_fetch(*endpoint, std::nullopt);
      if (!result) std::fprintf(stderr, "web.fetch: %s\n", result.error().message.c_str());
      return result.has_value();
    });

    // One lease taken outside the timing serves all the runs below; `held` is empty if no exchange
    // succeeded.
    auto lease = zorvik::foundation::take_outbound_lease();
    if (!lease || !held) return 1;
    after[row] = median_ms(runs, [&] {
      auto result = zorvik::web::web_fetch_result(*endpoint, *held, *lease, std::nullopt);
      if (!result) return false;
      zorvik::web::cap_fetch_result(*result);
      return true;
    });
    std::printf("%-8s %10.2f %10.2f %10.2f %12.2f\n", path.c_str() + 1, curl_ms, exchange_ms, fetch_ms, after[row]);
    ++row;
  }
  // The pages differ tenfold in size, so work that grows linearly gives about 10: 30 ms over 3 ms
  // prints 10.0x.
  std::printf("after-exchange 1 MB / 100 KB: %.1fx\n", after[0] / after[1]);
  fs::remove_all(home);
  return 0;
}
