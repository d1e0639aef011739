// The web fetch's spec: admission binds the call to the canonical endpoint of its URL (the
// digest under the session's key and the endpoint its run reads), a URL the outbound rules
// refuse is refused there with nothing recorded, and the binding's audit line, written only once
// the call is reserved, carries the origin and keyed digests, never the URL itself.
#include <gtest/gtest.h>

#include <fstream>

#include "core/toolkit/spec_calls.h"
#include "core/web/tools.h"
#include "core/web/web_fetch.h"
#include "support/test_support.h"

namespace zorvik::web {
namespace {

namespace fs = std::filesystem;

std::vector<Json> binding_events(const fs::path& home) {
  std::vector<Json> out;
  std::ifstream in(home / ".zorvik-studio" / "audit.log.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json event = Json::parse(line);
    if (event["kind"] == "agent.tool.web.fetch.preflight_bound") out.push_back(std::move(event));
  }
  return out;
}

class WebFetchAdmission : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  toolkit::HostPin pin = test::holding_pin();
  toolkit::CallAuthority authority{.tenant_id = "tenant-1", .actor_id = "actor-1", .device_id = "device-1"};

  Result<toolkit::AdmissionBinding> admit(const Json& args, std::uint8_t key_byte = 7) {
    foundation::SessionDigestKey key{};
    key.fill(key_byte);
    toolkit::PreflightCall call{
        .tool_name = "web.fetch", .pin = &pin, .args = &args, .authority = &authority, .privacy_key = &key};
    return test::spec_named(tool_specs(), "web.fetch").admit(call);
  }
};

TEST_F(WebFetchAdmission, BindsTheCanonicalEndpointAndRecordsItOnlyAfterTheReservation) {
  const Json args{{"url", "HTTPS://Example.COM/private/path?token=1"}};
  auto bound = admit(args);
  ASSERT_TRUE(bound) << bound.error().message;
  const auto* endpoint = std::any_cast<FetchEndpoint>(&bound->facts);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(*endpoint, canonical_fetch_endpoint("https://example.com/private/path?token=1").value());
  EXPECT_EQ(bound->host_facts_sha256.size(), 64u);
  EXPECT_EQ(admit(args)->host_facts_sha256, bound->host_facts_sha256);
  EXPECT_NE(admit(args, 8)->host_facts_sha256, bound->host_facts_sha256);
  EXPECT_NE(admit({{"url", "https://example.com/other"}})->host_facts_sha256, bound->host_facts_sha256);
  EXPECT_TRUE(binding_events(home.path()).empty());

  ASSERT_TRUE(bound->after_reservation);
  ASSERT_TRUE(bound->after_reservation());
  const auto events = binding_events(home.path());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tenantId"], "tenant-1");
  EXPECT_EQ(events[0]["surface"], "authorization");
  const Json& details = events[0]["details"];
  EXPECT_EQ(details["origin"], "https://example.com");
  EXPECT_EQ(details["canonicalUrlSha256"].get<std::string>().size(), 64u);
  EXPECT_NE(details["canonicalUrlSha256"], details["endpointDigestSha256"]);
  EXPECT_EQ(events[0].dump().find("private"), std::string::npos);
}

TEST_F(WebFetchAdmission, RefusedUrlEndsTheCallBeforeAnythingIsRecorded) {
  for (const char* url : {"https://user:secret@example.com/", "https://127.0.0.1/", "not a url"}) {
    SCOPED_TRACE(url);
    auto bound = admit({{"url", url}});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code, canonical_fetch_endpoint(url).error().code);
  }
  EXPECT_TRUE(binding_events(home.path()).empty());
}

TEST_F(WebFetchAdmission, RunWithoutItsEndpointOrOnAChangedProgramFetchesNothing) {
  const auto& spec = test::spec_named(tool_specs(), "web.fetch");
  toolkit::ToolCall call{.tool_name = "web.fetch", .pin = &pin, .authority = &authority};
  EXPECT_EQ(spec.run(call).error(),
            (Error{"internal_error", "web.fetch reached its executor without its web fetch preflight"}));
  const toolkit::HostPin changed = test::moved_pin();
  const std::any endpoint = canonical_fetch_endpoint("https://example.com/").value();
  call.pin = &changed;
  call.facts = &endpoint;
  EXPECT_EQ(spec.run(call).error().code, "host_integrity_failed");
}

}  // namespace
}  // namespace zorvik::web
