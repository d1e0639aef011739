// The system resolver behind its time limit: a name the machine knows, a name nobody can know,
// and address literals.
#include "platform/name_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvik::platform {
namespace {

using namespace std::chrono_literals;

TEST(NameLookup, ResolvesKnownNamesAndRefusesUnknownOnes) {
  const auto local = resolve_host_addresses("localhost", 5s);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(std::ranges::any_of(*local, [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; }));

  // The .invalid domain never resolves, so no network is needed to see the refusal.
  const auto unknown = resolve_host_addresses("no-such-host.invalid", 5s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), std::make_error_code(std::errc::no_such_device_or_address));
}

TEST(NameLookup, ParsesOnlyPlainAddressLiterals) {
  const auto v4 = parse_ip_literal("127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  const auto v6 = parse_ip_literal("::1");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  for (const char* text : {"127.1", "0x7f.0.0.1", "[::1]", "localhost", ""})
    EXPECT_FALSE(parse_ip_literal(text)) << text;
}

}  // namespace
}  // namespace zorvik::platform
