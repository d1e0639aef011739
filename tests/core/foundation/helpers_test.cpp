// Foundation helpers: the error record, home and data folder, random text and the clocks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "core/foundation/paths.h"
#include "support/test_support.h"

namespace zorvik {
namespace {

// The context and the system's text for the error code are joined with a colon and a space. The
// code is io, distinct from the io_failed that tool_error_io_failed gives, so callers comparing
// codes must not mix the two.
TEST(ToolErrors, IoErrorJoinsContextAndSystemText) {
  const Error e =
      tool_error_io("read strict device identity", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.code, "io");
  EXPECT_EQ(e.message, "read strict device identity: No such file or directory");
  EXPECT_EQ(tool_error_invalid_args("x"), (Error{"invalid_args", "x"}));
  EXPECT_EQ(tool_error_config_failed("y").code, "config_failed");
  EXPECT_EQ(tool_error_io_failed("z"), (Error{"io_failed", "z"}));
}

TEST(Paths, HomeComesFromTheFirstNonBlankVariable) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/h", "/p", "/h"},
      {"   ", "/p", "/p"},
      {"", "/p", "/p"},
      {std::nullopt, "/p", "/p"},
      {"\u3000\t", std::nullopt, std::nullopt},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {" /h ", std::nullopt, " /h "},  // the value itself is used, untrimmed
  };
  for (const auto& c : cases) {
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv profile("USERPROFILE", c.profile);
    auto got = foundation::home_dir();
    // Both must agree before the branch below, which dereferences c.expected whenever got has a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
      EXPECT_EQ(foundation::data_dir()->string(), *c.expected + "/.zorvik-studio");
    } else {
      EXPECT_FALSE(foundation::data_dir().has_value());
    }
  }
}

TEST(RandomHex, HasTwoLowercaseDigitsPerByteAndVaries) {
  EXPECT_EQ(random_hex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string h = random_hex(32);
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  // Sixteen draws of 256 bits each do not coincide in practice, so a repeat points to a source
  // that does not vary.
  EXPECT_EQ(seen.size(), 16u);
}

// Times before 1970 need division that rounds down: -1 is day -1 plus 86,399 seconds, hence
// 23:59:59 on 31 December 1969. The two cases in 2100 lie 86,400 seconds apart, which puts 1 March
// right after 28 February, as 2100 is no leap year while 2000 is.
TEST(Clock, CivilDatesAcrossEpochLeapYearsAndCenturies) {
  struct Case {
    std::int64_t seconds;
    CivilDateTime civil;
  };
  const std::vector<Case> cases = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {-86'400, {1969, 12, 31, 0, 0, 0}},
      {951'782'400, {2000, 2, 29, 0, 0, 0}},
      {4'107'542'400, {2100, 3, 1, 0, 0, 0}},
      {4'107'456'000, {2100, 2, 28, 0, 0, 0}},
      {1'798'761'599, {2026, 12, 31, 23, 59, 59}},
      {-62'135'596'800, {1, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(civil_from_unix_seconds(c.seconds), c.civil) << c.seconds;
  EXPECT_EQ(rfc3339_seconds_from_unix(951'782'400), "2000-02-29T00:00:00Z");
}

TEST(Clock, ReadingsBefore1970AndSubMillisecondParts) {
  constexpr std::int64_t kEpoch = 116'444'736'000'000'000;
  // The result is unsigned, so a reading before the epoch has to stop at 0; a plain subtraction
  // would wrap to a huge number.
  EXPECT_EQ(unix_ms_from_reading(kEpoch - 1), 0u);
  EXPECT_EQ(unix_secs_from_reading(0), 0u);
  EXPECT_EQ(rfc3339_seconds_from_unix(unix_secs_from_reading(kEpoch - 1)), "1970-01-01T00:00:00Z");
  // 19,999 units of 100 ns past a whole second is one millisecond, not two.
  EXPECT_EQ(unix_ms_from_reading(kEpoch + 5 * 10'000'000 + 19'999), 5001u);
  EXPECT_EQ(unix_secs_from_reading(kEpoch + 5 * 10'000'000 + 9'999'999), 5u);
}

TEST(Clock, NowAgreesAcrossForms) {
  const std::uint64_t secs = unix_now_secs();
  const std::uint64_t ms = now_unix_ms();
  EXPECT_GT(secs, 1'700'000'000u);
  // Seconds are read before milliseconds, so the rounded-down seconds cannot exceed the later
  // reading unless the clock is set back. The bound of 2,000 leaves room for up to 999 ms of
  // dropped fraction plus about a second between the calls.
  EXPECT_LE(secs * 1000, ms);
  EXPECT_LT(ms - secs * 1000, 2000u);
  const std::string text = now_rfc3339_seconds();
  EXPECT_EQ(text.size(), 20u);
  EXPECT_EQ(text.back(), 'Z');
}

}  // namespace
}  // namespace zorvik
