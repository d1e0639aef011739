// Whole browser tool calls through the broker's typed entry, with Debian's chromium started as the
// managed browser under the test's X server and fixture pages served by the loopback TLS server
// under names the resolver table admits (shop.test, other.test); private.test resolves to a
// private address. The browser trusts the server by its key, given on its command line.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "browser_test_support.h"
#include "core/broker/toolcall_fixture.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/browser/page_snapshot.h"
#include "core/foundation/last_scan.h"
#include "core/web/host_lookup.h"
#include "support/loopback_tls_server.h"
#include "support/x_session.h"

namespace zorvik::browser::testing {

// The fixture pages; `host` is the Host header the browser sent, "other.test" stands in for
// shop.test in the cross-origin link.
std::string fixture_page(std::string_view path, std::string_view query, std::string_view host);
void serve_fixture(test::ServerExchange& exchange);

// The test's X server and the fixture pages' server, with the resolver table and the browser's
// arguments set for them while this lives; a session left open is ended with it.
struct FixturePages {
  test::XvfbDisplay display{1280, 900};
  test::LoopbackTlsServer server{serve_fixture, test::TlsServerPlace{0, {"shop.test", "other.test"}, false, true}};

  FixturePages();
  ~FixturePages();
  std::string url(std::string_view path, std::string_view host = "shop.test") const {
    return "https://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
  }
  std::string origin(std::string_view host = "shop.test") const { return url("", host); }
  // How many times a page posted its form to /submit.
  int submissions() const;
};

// Evaluates `expression` in the open page, outside every tool: its value or the failure's text.
std::string evaluate_in_page(std::string_view expression);

class BrowserCall : public broker::ToolCallHome {
 protected:
  std::optional<FixturePages> pages;

  void SetUp() override;
  void TearDown() override;

  std::string url(std::string_view path, std::string_view host = "shop.test") const { return pages->url(path, host); }
  std::string origin(std::string_view host = "shop.test") const { return pages->origin(host); }
  // "completed" or the refusal as "code: message".
  std::string error_of(const std::string& tool, const Json& args);
  Json navigate(std::string_view path) { return completed("browser.navigate", Json{{"url", url(path)}}); }
  // The managed browser's processes, found by its profile folder on their command lines.
  std::vector<pid_t> browsers() const;
  std::vector<Json> audit_lines(std::string_view kind) const;
  std::string evaluate(std::string_view expression) const { return evaluate_in_page(expression); }
};

}  // namespace zorvik::browser::testing
