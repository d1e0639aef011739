// The destination preflight against the tests' resolver table: which answers give facts, which
// are refused, the address order and digest, the 3-second limit and the emergency stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/foundation/input_halt.h"
#include "core/web/host_lookup.h"
#include "core/web/outbound_preflight.h"
#include "support/test_support.h"

namespace zorvik::web {
namespace {

using namespace std::chrono_literals;

class OutboundPreflight : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};

  void SetUp() override { clear_test_resolve_table(); }
  void TearDown() override {
    clear_test_resolve_table();
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
  }

  static ValidatedOutboundUrl url(std::string_view text) {
    auto checked = validate_outbound_url(text);
    EXPECT_TRUE(checked) << text;
    return checked.value_or(ValidatedOutboundUrl{});
  }

  static Result<PreflightFacts> preflight(std::string_view text) {
    auto lease = foundation::take_outbound_lease();
    if (!lease) return fail(lease.error());
    return preflight_outbound_destination(url(text), *lease);
  }

  static std::string verdict(const Result<PreflightFacts>& facts) {
    if (!facts) return facts.error().code + ": " + facts.error().message;
    std::string out = "ok";
    for (const auto& a : facts->addresses) out += " " + socket_address_text(a);
    return out;
  }
};

const std::string kForbidden = "dns_forbidden: all DNS answers must be public; mixed or private answers are rejected";

TEST_F(OutboundPreflight, AnswersBecomeSortedPublicAddressesWithTheUrlsPort) {
  set_test_resolve_entry("mixed.example", {{"93.184.215.14", "10.0.0.5"}});
  set_test_resolve_entry("mapped.example", {{"::ffff:192.168.1.1"}});
  set_test_resolve_entry("twice.example", {{"2a00:1450::1", "93.184.215.14", "8.8.8.8", "93.184.215.14"}});
  set_test_resolve_entry("empty.example", {{}});
  set_test_resolve_entry("failing.example", {{}, false, {}, std::errc::no_such_device_or_address});
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back("8.8.8." + std::to_string(i));
  auto entry = TestResolveEntry{many};
  set_test_resolve_entry("thirty-two.example", entry);
  entry.addresses.push_back("8.8.8.0");  // 33 answers, 32 different addresses
  set_test_resolve_entry("thirty-three.example", entry);
  // Admitted: the tests' stand-in for a public answer, so that a loopback server is reached by name.
  set_test_resolve_entry("fetch.test", {{"127.0.0.1"}, true});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://mixed.example/", kForbidden},
      {"https://mapped.example/", kForbidden},
      {"https://twice.example:8443/x", "ok 8.8.8.8:8443 93.184.215.14:8443 [2a00:1450::1]:8443"},
      {"https://empty.example/", "dns_resolution: destination resolved to no addresses"},
      {"https://failing.example/", "dns_resolution: destination could not be resolved"},
      {"https://thirty-three.example/", "dns_too_many_answers: destination returned too many DNS addresses"},
      {"https://fetch.test/", "ok 127.0.0.1:443"},
  };
  for (const auto& [u, expected] : cases) EXPECT_EQ(verdict(preflight(u)), expected) << u;
  auto full = preflight("https://thirty-two.example/");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->addresses.size(), 32u);
  EXPECT_EQ(test_resolve_lookup_count(), cases.size() + 1);
}

TEST_F(OutboundPreflight, WholeProcessTestsFillTheTableThroughTheVariable) {
  test::ScopedEnv variable{kTestResolveVariable, "+fetch.test=127.0.0.1,::1;private.test=10.0.0.1;bad"};
  clear_test_resolve_table();
  EXPECT_EQ(verdict(preflight("https://fetch.test/")), "ok 127.0.0.1:443 [::1]:443");
  EXPECT_EQ(verdict(preflight("https://private.test/")), kForbidden);
  EXPECT_EQ(test_resolve_lookup_count(), 2u);
}

TEST_F(OutboundPreflight, LiteralHostAsksNoResolver) {
  auto v4 = preflight("https://8.8.4.4:8443/q");
  EXPECT_EQ(verdict(v4), "ok 8.8.4.4:8443");
  auto v6 = preflight("https://[2A00:1450:0:0::0:1]/");
  EXPECT_EQ(verdict(v6), "ok [2a00:1450::1]:443");
  EXPECT_EQ(test_resolve_lookup_count(), 0u);
}

TEST_F(OutboundPreflight, DigestFollowsEveryAddressTheirNumberAndTheEndpoint) {
  const auto digest = [](std::string_view u) {
    auto facts = preflight(u);
    EXPECT_TRUE(facts) << u << ": " << (facts ? "" : facts.error().message);
    return facts ? facts->resolution_sha256 : std::string();
  };
  set_test_resolve_entry("a.example", {{"8.8.8.8", "1.1.1.1"}});
  const std::string base = digest("https://a.example/");
  EXPECT_EQ(base.size(), 64u);
  set_test_resolve_entry("a.example", {{"1.1.1.1", "8.8.8.8", "8.8.8.8"}});  // same set, other order
  EXPECT_EQ(digest("https://a.example/"), base);
  set_test_resolve_entry("a.example", {{"1.1.1.1", "8.8.8.9"}});
  EXPECT_NE(digest("https://a.example/"), base);
  set_test_resolve_entry("a.example", {{"1.1.1.1"}});
  EXPECT_NE(digest("https://a.example/"), base);
  set_test_resolve_entry("a.example", {{"1.1.1.1", "8.8.8.8"}});
  EXPECT_NE(digest("https://a.example/other"), base);
  EXPECT_NE(digest("https://a.example:8443/"), base);
}

TEST_F(OutboundPreflight, StalledResolverTimesOutAfterThreeSeconds) {
  set_test_resolve_entry("stalled.example", {{"8.8.8.8"}, false, 20s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(preflight("https://stalled.example/")), "dns_timeout: destination resolution timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
}

TEST_F(OutboundPreflight, EmergencyStopEndsAPendingLookupAtOnce) {
  set_test_resolve_entry("stalled.example", {{"8.8.8.8"}, false, 20s});
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  const auto target = url("https://stalled.example/");
  auto running = std::async(std::launch::async, [&] { return preflight_outbound_destination(target, *lease); });
  std::this_thread::sleep_for(300ms);
  const auto engaged = std::chrono::steady_clock::now();
  foundation::engage_input_halt("test stop", false);
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - engaged, 1s);
  EXPECT_EQ(verdict(running.get()), "halted: outbound operation cancelled by global halt");

  // Engaged before the call: the first lease check refuses, and nothing is looked up.
  const auto asked = test_resolve_lookup_count();
  EXPECT_EQ(verdict(preflight_outbound_destination(target, *lease)),
            "halted: outbound operation cancelled by global halt");
  EXPECT_EQ(test_resolve_lookup_count(), asked);
}

}  // namespace
}  // namespace zorvik::web
