// runtime.status and time.now: their answers, the time facts of fixed moments in fixed zones,
// and both refusing when the pinned executable changed.
#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.h"
#include "base/version.h"
#include "core/ledger/pin_bound.h"
#include "core/setup/commands.h"
#include "core/setup/runtime_tools.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using namespace zorvik::setup;

// Both tools take a pin of the running program and check it on each call before they answer. The
// tests cover the exact shape of the answers, the conversion of a second into local facts under
// several TZ values, the fallbacks when the zone cannot be read, and the refusal once the pinned
// file changed. The conversion is tested with fixed seconds through time_info_at, while the
// current time is checked only for closeness or against an independent calculation.
TEST(RuntimeTools, StatusReportsThisBuildAndTimeReportsNow) {
  if (this_program_exceeds_the_pin_bound()) GTEST_SKIP() << "this test program is larger than the pin's size bound";
  auto pin = toolkit::establish_read_only_host_pin();
  ASSERT_TRUE(pin);
  auto status = runtime_status_tool(*pin);
  ASSERT_TRUE(status);
  // Compared as text, so the order of the fields counts too; the expected values hold for a Linux
  // build on x86_64.
  EXPECT_EQ(json_text(*status),
            "{\"appVersion\":\"" + std::string(kAppVersion) + "\",\"os\":\"linux\",\"architecture\":\"x86_64\"}");
  EXPECT_EQ(*runtime_status_tool(*pin), *status);

  auto time = time_now_tool(*pin);
  ASSERT_TRUE(time);
  std::vector<std::string> keys;
  for (const auto& [key, value] : time->items()) keys.push_back(key);
  // Collected in the order the answer gives them, so a reordered field fails as well as a missing
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{"iso_utc", "iso_local", "local_hour", "local_minute", "timezone",
                                            "day_of_week", "local_date", "epoch_seconds"}));
  const std::uint64_t now_s = unix_now_secs();
  // The clock is read after the tool, so the difference should not be negative. The numbers are
  // unsigned: a time in the future would wrap to a huge value and fail too.
  EXPECT_LE(now_s - (*time)["epoch_seconds"].get<std::uint64_t>(), 2u);
}

TEST(RuntimeTools, TimeFactsOfFixedMomentsAndZones) {
  struct Case {
    const char* tz;
    std::uint64_t seconds;
    std::string iso_utc, iso_local, timezone, day, date;
    std::uint32_t hour, minute;
  };
  // Berlin in winter is an hour ahead, so 13:05:09 becomes 14:05:09 on a leap day. St. John's in
  // summer is two and a half hours behind, 09:46:40 to 07:16:40, and its leading colon is dropped
  // from the reported name. POSIX rules count westwards, so -3:30 means ahead of UTC and midnight
  // becomes 03:30.
  const std::vector<Case> cases = {
      {"UTC", 0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00+00:00", "UTC", "Thursday", "January 1, 1970", 0, 0},
      {"Europe/Berlin", 1709211909, "2024-02-29T13:05:09.000Z", "2024-02-29T14:05:09+01:00", "Europe/Berlin",
       "Thursday", "February 29, 2024", 14, 5},
      {":America/St_Johns", 1720000000, "2024-07-03T09:46:40.000Z", "2024-07-03T07:16:40-02:30", "America/St_Johns",
       "Wednesday", "July 3, 2024", 7, 16},
      // A POSIX rule names no file and is applied as written.
      {"<+0330>-3:30", 0, "1970-01-01T00:00:00.000Z", "1970-01-01T03:30:00+03:30", "<+0330>-3:30", "Thursday",
       "January 1, 1970", 3, 30},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so the conversion has to follow a TZ that changes while the program
    // runs.
    ScopedEnv tz("TZ", c.tz);
    const TimeInfo info = time_info_at(c.seconds);
    EXPECT_EQ(info.iso_utc, c.iso_utc) << c.tz;
    EXPECT_EQ(info.iso_local, c.iso_local) << c.tz;
    EXPECT_EQ(info.timezone, c.timezone) << c.tz;
    EXPECT_EQ(info.day_of_week, c.day) << c.tz;
    EXPECT_EQ(info.local_date, c.date) << c.tz;
    EXPECT_EQ(info.local_hour, c.hour) << c.tz;
    EXPECT_EQ(info.local_minute, c.minute) << c.tz;
    EXPECT_EQ(info.epoch_seconds, c.seconds);
  }
}

// The page's time_now gives the tool's facts of the current second: under a readable zone the
// local ones python's zone database gives for that second, under a zone nobody can read the
// fallbacks (rather than UTC presented as local time).
TEST(RuntimeTools, TheTimeCommandAnswersTheLocalFactsOrTheirFallbacks) {
  const Json none = Json::object();
  const foundation::CommandRequest call{"time_now", none, "main", {}, nullptr};
  {
    ScopedEnv tz("TZ", "Europe/Berlin");
    auto answer = time_now_body(call);
    ASSERT_TRUE(answer);
    // Taken from the answer and not from a second clock reading, so a tick between the two cannot
    // make the comparison fail.
    const std::uint64_t seconds = (*answer)["epoch_seconds"];
    // Prints the facts in the order they are joined below. The day goes through str() because
    // strftime's %d would pad it with a zero.
    const std::string script =
        "import sys, datetime, zoneinfo\n"
        "t = datetime.datetime.fromtimestamp(int(sys.argv[1]), zoneinfo.ZoneInfo('Europe/Berlin'))\n"
        "u = datetime.datetime.fromtimestamp(int(sys.argv[1]), datetime.timezone.utc)\n"
        "print(u.strftime('%Y-%m-%dT%H:%M:%S.000Z'), t.isoformat(), t.hour, t.minute, t.strftime('%A'),\n"
        "      t.strftime('%B') + ' ' + str(t.day) + ', ' + str(t.year), sep='|')\n";
    const ProcessResult oracle = run_process({"/usr/bin/python3", "-c", script, std::to_string(seconds)});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const std::string facts =
        (*answer)["iso_utc"].get<std::string>() + "|" + (*answer)["iso_local"].get<std::string>() + "|" +
        std::to_string((*answer)["local_hour"].get<std::uint32_t>()) + "|" +
        std::to_string((*answer)["local_minute"].get<std::uint32_t>()) + "|" +
        (*answer)["day_of_week"].get<std::string>() + "|" + (*answer)["local_date"].get<std::string>() + "\n";
    EXPECT_EQ(facts, oracle.out);
    EXPECT_EQ((*answer)["timezone"], "Europe/Berlin");
  }
  // An unknown zone, an unknown zone with the leading colon, and a path that climbs out of the
  // zone folder to a file that exists but is no zone.
  for (const char* unreadable : {"Nowhere/Invalid", ":Europe/Nowhere", "../../etc/passwd"}) {
    ScopedEnv tz("TZ", unreadable);
    auto answer = time_now_body(call);
    ASSERT_TRUE(answer);
    const std::uint64_t seconds = (*answer)["epoch_seconds"];
    EXPECT_EQ((*answer)["iso_utc"], time_info_at(seconds).iso_utc);
    // With no zone to convert by, the local time is the bare count of seconds, which cannot be
    // mistaken for a clock time.
    EXPECT_EQ((*answer)["iso_local"], std::to_string(seconds)) << unreadable;
    EXPECT_EQ((*answer)["local_hour"], 0);
    EXPECT_EQ((*answer)["local_minute"], 0);
    // The name is still reported as it was set, less a leading colon; adding 1 to the pointer
    // skips that character.
    EXPECT_EQ((*answer)["timezone"], std::string(unreadable).starts_with(':') ? unreadable + 1 : unreadable);
    EXPECT_EQ((*answer)["day_of_week"], "Unknown");
    EXPECT_EQ((*answer)["local_date"], "today");
  }
}

TEST(RuntimeTools, BothRefuseWhenThePinnedExecutableChanged) {
  TempDir dir;
  const auto exe = dir.path() / "program";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // identity is computed.
  std::ofstream(exe) << "build one";
  auto pin = toolkit::establish_read_only_host_pin([exe] { return toolkit::compute_file_identity(exe); });
  ASSERT_TRUE(pin);
  // Shows that the pin is accepted while the file is unchanged, so the refusals below come from
  // the rewrite.
  ASSERT_TRUE(time_now_tool(*pin));
  std::ofstream(exe) << "build two!";
  const Error refused{"host_integrity_failed", "read-only host executable identity changed"};
  EXPECT_EQ(runtime_status_tool(*pin).error(), refused);
  EXPECT_EQ(time_now_tool(*pin).error(), refused);
}

}  // namespace
}  // namespace zorvik::test
