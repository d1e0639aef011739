// The browser URL rules as one table, the host forms a browser reads as loopback, and the lookup
// of named hosts (answered by the tests, and once by the system's resolver for "localhost").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/web/browser_url.h"
#include "core/web/host_lookup.h"

namespace zorvik::web {
namespace {

// Turns both results into one string, so that a table row can state either. After "ok" comes the
// accepted address, which shows what was trimmed and what was left as written.
std::string outcome(std::string_view url) {
  auto checked = classify_browser_url(url);
  if (!checked) return checked.error().code + ": " + checked.error().message;
  return "ok " + checked->url;
}

// The one answer for every refused host, whether it was recognised from its spelling or from the
// addresses it resolves to.
const std::string kLocal = "invalid_args: " + std::string(kLocalNetworkRefusal);

TEST(BrowserUrl, RulesAnswerInTheirOrder) {
  const std::string long_url = "https://example.com/" + std::string(kBrowserUrlMaxChars - 20, 'a');
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  https://example.com/a?b=1  ", "ok https://example.com/a?b=1"},
      {"HTTPS://Example.COM/Path", "ok HTTPS://Example.COM/Path"},
      {"http://example.com/", "ok http://example.com/"},
      {"http://93.184.215.14:8080/x", "ok http://93.184.215.14:8080/x"},
      {"http://172.32.0.1/", "ok http://172.32.0.1/"},
      {"http://[2606:4700:4700::1111]/", "ok http://[2606:4700:4700::1111]/"},
      {"http://[2001:db8::1]/", kLocal},
      {long_url, "ok " + long_url},
      {" \t ", "invalid_args: url is empty"},
      {long_url + "b", "invalid_args: url exceeds 2048 characters"},
      {"https://exa mple.com/", "invalid_args: url must not contain whitespace or control characters"},
      {"https://example.com/\x01", "invalid_args: url must not contain whitespace or control characters"},
      {"https://example.com/a\xC2\x85"
       "b",
       "invalid_args: url must not contain whitespace or control characters"},
      {"file:///etc/passwd", "invalid_args: url must start with http:// or https://"},
      {"ftp://example.com/", "invalid_args: url must start with http:// or https://"},
      {"https:///path", "invalid_args: url has no host"},
      {"https://?q=1", "invalid_args: url has no host"},
      {"https://user:pw@example.com/", "invalid_args: url must not embed credentials before the host"},
      {"http://example.com:99999/", "invalid_args: url is not a valid URL"},
      {"http://localhost/", kLocal},
      {"http://LOCALHOST:8080/", kLocal},
      {"http://localhost./", kLocal},
      {"http://a.localhost/", kLocal},
      {"http://printer.local/", kLocal},
      {"http://db.internal/", kLocal},
      {"http://nas.lan/", kLocal},
      {"http://10.1.2.3/", kLocal},
      {"http://192.168.0.1/", kLocal},
      {"http://172.16.5.4/", kLocal},
      {"http://172.31.255.255/", kLocal},
      {"http://169.254.169.254/latest/meta-data", kLocal},
      {"http://127.0.0.1:9000/", kLocal},
      {"http://0.0.0.0/", kLocal},
      {"http://255.255.255.255/", kLocal},
      {"http://[::1]/", kLocal},
      {"http://[::]/", kLocal},
      {"http://[fd00::1]/", kLocal},
      {"http://[fe80::1]/", kLocal},
      {"http://[::ffff:127.0.0.1]/", kLocal},
      // Forms that are no address as written but are one as a browser reads them.
      {"http://127.1/", kLocal},
      {"http://2130706433/", kLocal},
      {"http://0x7f.0.0.1/", kLocal},
      {"http://0177.0.0.1/", kLocal},
      {"http://0xA.1.2.3/", kLocal},
      {"http://localhos%74/", kLocal},
      {"https://example.com/a%20b", "ok https://example.com/a%20b"},
      {"https://example.com/a@b?c=@d", "ok https://example.com/a@b?c=@d"},
      {"https://example.com?x=a@b", "ok https://example.com?x=a@b"},
      {"http://100.64.0.1/", kLocal},
      {"https://example.com/a\tb", "invalid_args: url must not contain whitespace or control characters"},
      {"https://example.com/a\xC2\xA0"
       "b",
       "invalid_args: url must not contain whitespace or control characters"},
      {"javascript:alert(1)", "invalid_args: url must start with http:// or https://"},
      {"about:blank", "invalid_args: url must start with http:// or https://"},
      {"http://:8080/", "invalid_args: url has no host"},
      {"http://.../x", "invalid_args: url has no host"},
      {"http://a.localhost./", kLocal},
      {"http://printer.local./", kLocal},
      {"http://db.internal../", kLocal},
      {"http://nas.lan./", kLocal},
      {"http://10.1.2.3./", kLocal},
      {"http://127.0.0.1.:80/", kLocal},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.url), c.expected) << c.url;
}

// Names are answered from a table set by the test, so the results do not depend on the network.
// The table outlives a single test, so it is cleared both before and after.
class BrowserHostLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_test_resolve_table();
    // One public and one private address: a single refused address is enough to refuse the name,
    // wherever it stands in the answer.
    set_test_resolve_entry("intranet.example.com", {{"93.184.215.14", "10.0.0.5"}});
    set_test_resolve_entry("mapped.example.com", {{"::ffff:192.168.1.1"}});
    set_test_resolve_entry("public.example.com", {{"93.184.215.14", "2606:2800:220:1::1"}});
    // The `true` marks the answer as admitted, so this name passes although it leads to a loopback
    // address.
    set_test_resolve_entry("admitted.example.com", {{"127.0.0.1"}, true});
    set_test_resolve_entry("slow.example.com", {{}, false, {}, std::errc::timed_out});
    set_test_resolve_entry("nowhere.example.com", {{}, false, {}, std::errc::no_such_device_or_address});
  }
  void TearDown() override { clear_test_resolve_table(); }

  // Follows the order the rules need: the lookup takes the result of a successful classification.
  // The "classify: " prefix keeps a refusal of the first step from being mistaken for one of the
  // second.
  std::string resolved(std::string_view url) {
    auto checked = classify_browser_url(url);
    if (!checked) return "classify: " + checked.error().message;
    auto ok = check_resolved_browser_host(*checked);
    return ok ? "ok" : ok.error().code + ": " + ok.error().message;
  }
};

TEST_F(BrowserHostLookup, NameLeadingToARefusedAddressIsRefused) {
  // The table holds the name in lower case without a final dot, so this also shows that the host
  // is normalised before the lookup.
  EXPECT_EQ(resolved("https://Intranet.Example.com./x"), kLocal);
  EXPECT_EQ(resolved("https://mapped.example.com/"), kLocal);
  EXPECT_EQ(resolved("https://public.example.com/"), "ok");
  // What cannot be resolved cannot be reached either: the browser gets it.
  EXPECT_EQ(resolved("https://nowhere.example.com/"), "ok");
  EXPECT_EQ(resolved("https://slow.example.com/"), "ok");
  EXPECT_EQ(resolved("https://admitted.example.com/"), "ok");
  // One lookup for each of the six calls above, the two failed ones included: a failure is not
  // retried.
  EXPECT_EQ(test_resolve_lookup_count(), 6u);
  // An address literal asks no resolver.
  EXPECT_EQ(resolved("https://93.184.215.14/"), "ok");
  EXPECT_EQ(test_resolve_lookup_count(), 6u);
}

TEST(BrowserHostLookupSystem, LocalhostResolvesToALoopbackAddress) {
  auto addresses = lookup_host("localhost");
  ASSERT_TRUE(addresses) << addresses.error().message();
  ASSERT_FALSE(addresses->empty());
  // Each address must be refused, not just the first, since a system may give both the IPv4 and
  // the IPv6 loopback.
  for (const auto& a : *addresses) EXPECT_TRUE(is_refused_browser_host(a)) << a;
  // The ending ".invalid" is reserved and never registered, so the lookup has to report an error
  // and not an empty list.
  EXPECT_FALSE(lookup_host("no-such-host.invalid").has_value());
}

}  // namespace
}  // namespace zorvik::web
