// Outside addresses come only from settings; a setting that is written into the pages'
// security policy must be a plain host name.
#include <gtest/gtest.h>

#include <vector>

#include "core/foundation/service_config.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

TEST(ServiceConfig, NothingIsConfiguredByDefault) {
  for (const char* name : {"ZORVIK_MODEL_PROXY_URL", "ZORVIK_WEB_API_URL", "ZORVIK_AUDIT_ENDPOINT",
                           "ZORVIK_PRODUCT_DOMAIN", "ZORVIK_REALTIME_RELAY_URL"}) {
    unsetenv(name);
  }
  EXPECT_FALSE(model_proxy_base_url().has_value());
  EXPECT_FALSE(web_api_base_url().has_value());
  EXPECT_FALSE(audit_endpoint().has_value());
  EXPECT_FALSE(product_domain().has_value());
  EXPECT_FALSE(realtime_relay_url().has_value());
}

TEST(ServiceConfig, TheAuditEndpointIsUsedAsSetEvenEmpty) {
  test::ScopedEnv endpoint("ZORVIK_AUDIT_ENDPOINT", "");
  EXPECT_EQ(audit_endpoint(), std::optional<std::string>(""));
}

TEST(ServiceConfig, OnlyAPlainHostNameIsAProductDomain) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zorvik.example", true},           {"a-b.c0", true},           {"", false},
      {"x.example; script-src *", false}, {"x.example\nX: y", false}, {"*.example", false},
  };
  for (const auto& [value, accepted] : cases) {
    test::ScopedEnv domain("ZORVIK_PRODUCT_DOMAIN", value);
    EXPECT_EQ(product_domain().has_value(), accepted) << value;
  }
}

}  // namespace
}  // namespace zorvik::foundation
