// The outbound URL gate as tables: the record of accepted URLs, the refusal of each rule in its
// order, the public-address rule at the edges of every range, and the part digest against a
// vector computed outside this code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/web/outbound_url.h"

namespace zorvik::web {
namespace {

std::string refusal(std::string_view url) {
  auto checked = validate_outbound_url(url);
  if (checked) return "ok " + checked->canonical_url;
  return checked.error().code + ": " + checked.error().message;
}

const std::string kBounded =
    "invalid_url: URL must be a bounded absolute HTTPS URL without controls or surrounding whitespace";
const std::string kUrlForbidden =
    "url_forbidden: destination host is local, private, metadata, wildcard-DNS, or otherwise forbidden";
const std::string kNotHttps = "invalid_url: only HTTPS destinations are allowed";
const std::string kCredentials =
    "url_credentials: URL userinfo is forbidden; credentials belong in an origin-bound header";

TEST(OutboundUrl, SpellingsOfOneDestinationGiveOneRecord) {
  auto plain = validate_outbound_url("https://example.com/a/b");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->canonical_url, "https://example.com/a/b");
  EXPECT_EQ(plain->origin, "https://example.com");
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->path_and_query, "/a/b");
  EXPECT_EQ(plain->endpoint_key, "endpoint_url:https://example.com/a/b");
  EXPECT_EQ(plain->port, 443);
  for (const char* same :
       {"HTTPS://EXAMPLE.COM./a/b#top", "https://Example.Com:443/a/./c/../b", "https://example.com.:443/a/b#"}) {
    auto other = validate_outbound_url(same);
    ASSERT_TRUE(other) << same << ": " << other.error().message;
    EXPECT_EQ(*other, *plain) << same;
  }

  auto bare = validate_outbound_url("https://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->canonical_url, "https://example.com/");
  EXPECT_EQ(bare->path_and_query, "/");
  // The digest of the bare form, worked out by hand from the length-prefixed layout.
  EXPECT_EQ(bare->endpoint_sha256, "974038922d00a01af762962f6568c8ed48eedbbf0c8eec8a8d409c3e67347e1d");

  auto other_port = validate_outbound_url("https://api.example.com:8443/v1/items?q=a%20b&x");
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->canonical_url, "https://api.example.com:8443/v1/items?q=a%20b&x");
  EXPECT_EQ(other_port->origin, "https://api.example.com:8443");
  EXPECT_EQ(other_port->path_and_query, "/v1/items?q=a%20b&x");
  EXPECT_EQ(other_port->port, 8443);
  EXPECT_NE(other_port->endpoint_sha256, bare->endpoint_sha256);

  auto v6 = validate_outbound_url("https://[2A00:1450::1]:8443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "2a00:1450::1");
  EXPECT_EQ(v6->origin, "https://[2a00:1450::1]:8443");
  EXPECT_EQ(v6->canonical_url, "https://[2a00:1450::1]:8443/");

  auto idn = validate_outbound_url("https://bücher.example/");
  ASSERT_TRUE(idn);
  EXPECT_EQ(idn->host, "xn--bcher-kva.example");
}

TEST(OutboundUrl, EachRuleRefusesInItsOrder) {
  const std::string at_limit = "https://example.com/" + std::string(kOutboundUrlMaxBytes - 20, 'a');
  // Every "é" is two bytes written and six once percent-encoded.
  const std::string grows = "https://example.com/" + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xC3\xA9";
    return s;
  }();
  ASSERT_LE(grows.size(), kOutboundUrlMaxBytes);
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {at_limit, "ok " + at_limit},
      {at_limit + "a", kBounded},
      {"", kBounded},
      {" https://example.com/", kBounded},
      {"https://example.com/\u00A0", kBounded},
      {"https://exa\tmple.com/", kBounded},
      {"https://example.com/\x7F", kBounded},
      {"https://example.com/a\u0085b", kBounded},
      {"https://exa mple.com/", "invalid_url: URL could not be parsed"},
      {"https://a.com:99999/", "invalid_url: URL could not be parsed"},
      {"http://example.com/", kNotHttps},
      {"ftp://example.com/", kNotHttps},
      {"mailto:someone@example.com", kNotHttps},
      {"https://user@example.com/", kCredentials},
      {"https://user:secret@example.com/", kCredentials},
      {"https://:secret@example.com/", kCredentials},
      {"https://127.0.0.1/", kUrlForbidden},
      {"https://0x7f.1/", kUrlForbidden},
      {"https://2130706433/", kUrlForbidden},
      {"https://[::1]/", kUrlForbidden},
      {"https://[::ffff:10.0.0.1]/", kUrlForbidden},
      {"https://169.254.169.254/latest/meta-data", kUrlForbidden},
      {"https://printer.local/", kUrlForbidden},
      {"https://db.internal/", kUrlForbidden},
      {"https://nas.lan/", kUrlForbidden},
      {"https://localhost/", kUrlForbidden},
      {"https://LOCALHOST./", kUrlForbidden},
      {"https://app.localhost/", kUrlForbidden},
      {"https://metadata.google.internal/", kUrlForbidden},
      {"https://instance-data/", kUrlForbidden},
      {"https://kubernetes.default.svc/", kUrlForbidden},
      {"https://10.0.0.1.nip.io/", kUrlForbidden},
      {"https://sslip.io/", kUrlForbidden},
      {"https://" + std::string(250, 'a') + ".com/", kUrlForbidden},
      // The suffix rules need their dot; a single label passes to the address check.
      {"https://local/", "ok https://local/"},
      {"https://lan/", "ok https://lan/"},
      {"https://intranet/", "ok https://intranet/"},
      {"https://notnip.io/", "ok https://notnip.io/"},
      {"https://8.8.8.8/", "ok https://8.8.8.8/"},
      {"https://example.com:0/", "invalid_url: destination port zero is forbidden"},
      {grows, "invalid_url: canonical URL exceeds the maximum length"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.expected) << c.url;
}

platform::IpAddress ip(std::string_view text) {
  auto parsed = platform::parse_ip_literal(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(platform::IpAddress{});
}

TEST(OutboundUrl, PublicAddressesAtTheEdgesOfEveryRange) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"8.0.0.0", true},
      {"8.255.255.255", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.0", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.2.0", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.88.98.255", true},
      {"192.88.99.0", false},
      {"192.88.99.1", false},
      {"192.88.100.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"255.255.255.255", false},
      // IPv6: only 2000::/3 outside its special ranges.
      {"::", false},
      {"::1", false},
      {"::8.8.8.8", false},
      {"64:ff9b::808:808", false},
      {"1fff:ffff::", false},
      {"2000::", true},
      {"2001::1", false},
      {"2001:1ff:ffff::", false},
      {"2001:200::", true},
      {"2001:db7:ffff::", true},
      {"2001:db8::1", false},
      {"2001:db9::", true},
      {"2001:db8:ffff::", false},
      {"2001:dc0::", true},
      {"2001:1ff::1", false},
      {"2002::1", false},
      {"2002:ffff::", false},
      {"2003::", true},
      {"2a00::", true},
      {"2a0f:ffff::1", true},
      {"3ffe:ffff::", true},
      {"3fff::1", false},
      {"3fff:fff::", false},
      {"3fff:1000::", true},
      {"4000::", false},
      {"fc00::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_public_ip(ip(text)), expected) << text;
}

TEST(OutboundUrl, PartDigestPrefixesEachPartWithItsLength) {
  const std::string_view parts[] = {"abc", "", "zorvik"};
  EXPECT_EQ(sha256_parts_hex(parts), "5b0da0e6a8dc85369f2ae1f57161e5066abe4a2f45abbc0102a288c9c774b71f");
  EXPECT_EQ(sha256_parts_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Moving a byte from one part to the next is a different input.
  const std::string_view moved[] = {"ab", "c", "zorvik"};
  EXPECT_NE(sha256_parts_hex(moved), sha256_parts_hex(parts));
}

}  // namespace
}  // namespace zorvik::web
