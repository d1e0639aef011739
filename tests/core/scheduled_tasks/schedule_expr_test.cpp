// The schedule grammar: every message the parser gives, the spellings it accepts, the next run of
// each kind over fixed UTC instants, and the minute and hour cron fields against an independent
// cron implementation (Debian's python3-croniter).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/scheduled_tasks/schedule_expr.h"
#include "support/test_support.h"

namespace zorvik::scheduled_tasks {
namespace {

// One input and the whole message expected for it. The comparison is exact, so a changed word in
// the parser fails here.
struct ParseCase {
  const char* text;
  const char* error;
};

TEST(ScheduleExpr, EachRefusalGivesItsMessage) {
  // The general message quotes the text as typed, blanks and capitals included, while the cron
  // messages quote the lower-cased part, as in 'jan'. 4294967296 is 2^32, one more than 32 bits
  // can hold, and is refused like a word that is no number. Six cron fields fall through to the
  // general message.
  const ParseCase cases[] = {
      {"every 0 days", "interval must be >= 1"},
      {"every 0 hours", "interval must be >= 1"},
      {"every 5", "could not parse schedule expression: `every 5`"},
      {"every week", "could not parse schedule expression: `every week`"},
      {"  Every Week ", "could not parse schedule expression: `  Every Week `"},
      {"", "could not parse schedule expression: ``"},
      {"every 3 weeks", "unknown unit `week` (use minutes/hours/days)"},
      {"every x minutes", "expected `every N <minutes|hours|days>`"},
      {"every -2 minutes", "expected `every N <minutes|hours|days>`"},
      {"every 4294967296 minutes", "expected `every N <minutes|hours|days>`"},
      {"daily at 7:60", "HH:MM out of range: 7:60"},
      {"daily at 25:00", "HH:MM out of range: 25:0"},
      {"daily at 24:00", "HH:MM out of range: 24:0"},
      {"daily at 0900", "expected HH:MM, got `0900`"},
      {"daily at ab:00", "bad hour in `ab:00`"},
      {"weekdays at 9:x", "bad minute in `9:x`"},
      {"weekly on monday 10:00", "expected `weekly on <weekday> at HH:MM`"},
      {"weekly on funday at 10:00", "unknown weekday: `funday`"},
      {"monthly on day 9 09:00", "expected `monthly on day N at HH:MM`"},
      {"monthly on day 0 at 09:00", "monthly day must be 1-31"},
      {"monthly on day 32 at 09:00", "monthly day must be 1-31"},
      {"monthly on day x at 09:00", "monthly day must be a number"},
      {"0 0 */0 * *", "step cannot be zero in '*/0'"},
      {"0 0 */x * *", "bad step in '*/x'"},
      {"1,2-3 * * * *", "bad list in '1,2-3'"},
      {"5-3 * * * *", "inverted range in '5-3'"},
      {"5-x * * * *", "bad range in '5-x'"},
      {"5/2 * * * *", "bad number in '5/2'"},
      {"0 0 * JAN *", "bad number in 'jan'"},
      {"0 0 * * * *", "could not parse schedule expression: `0 0 * * * *`"},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parse_schedule_expr(c.text);
    // The error may be read only when parsing failed, so a text that parses by mistake ends the
    // test here.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
  }
}

TEST(ScheduleExpr, SpellingsOfOneScheduleParseAlike) {
  // Case, runs of blanks and tabs do not matter. A plus sign before the number and several final s
  // letters on the unit are accepted too.
  for (const char* text :
       {"every 2 minutes", "Every 2 MINUTES", "every 2 minute", "every +2 minutess", "  every   2\tminutes  "}) {
    const auto parsed = parse_schedule_expr(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->kind, ScheduleKind::every_minutes) << text;
    EXPECT_EQ(parsed->every, 2u) << text;
  }
  // Single digits are read as numbers, so 7:5 means five minutes past seven and not 7:50.
  const auto short_time = parse_schedule_expr("daily at 7:5");
  ASSERT_TRUE(short_time);
  EXPECT_EQ(short_time->hour, 7u);
  EXPECT_EQ(short_time->minute, 5u);
  const auto weekly = parse_schedule_expr("Weekly on SATURDAY at 23:59");
  ASSERT_TRUE(weekly);
  // Saturday is 6 in a numbering where Monday is 1, as in the cron case for Monday in the table
  // further down.
  EXPECT_EQ(weekly->weekday, 6u);
  // Cron values outside the calendar parse; they never match.
  const auto cron = parse_schedule_expr("75 1,2,3 1-5 */2 7");
  ASSERT_TRUE(cron) << cron.error().message;
  // Checked with ASSERT because the lines below index the fields: minute, hour, day of month,
  // month and weekday, in that order.
  ASSERT_EQ(cron->fields.size(), 5u);
  EXPECT_EQ(cron->fields[0].kind, CronField::Kind::exact);
  EXPECT_EQ(cron->fields[1].values, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(cron->fields[2].kind, CronField::Kind::range);
  EXPECT_EQ(cron->fields[3].kind, CronField::Kind::step);
}

// 1 January 2026, 00:00 UTC, a Thursday.
constexpr std::uint64_t kJan1 = 1'767'225'600;
// These are in seconds, like the instants, so a case can be written as an offset from kJan1.
constexpr std::uint64_t kMin = 60;
constexpr std::uint64_t kHour = 3'600;
constexpr std::uint64_t kDay = 86'400;

// Both instants are Unix seconds. The expected value is the first run at or after the start for
// calendar schedules, the start plus the interval for the every forms, and kNeverRuns when there
// is none.
struct NextCase {
  const char* expr;
  std::uint64_t after;
  std::uint64_t next;
};

TEST(ScheduleExpr, NextRunOverFixedInstants) {
  const NextCase cases[] = {
      {"every 15 minutes", kJan1, kJan1 + 15 * kMin},
      {"every 15 minutes", kJan1 + 7, kJan1 + 7 + 15 * kMin},  // not rounded
      {"every 2 hours", kJan1 + 1, kJan1 + 1 + 2 * kHour},
      {"every 3 days", kJan1, kJan1 + 3 * kDay},
      {"daily at 07:30", kJan1 + 7 * kHour + 30 * kMin, kJan1 + 7 * kHour + 30 * kMin},
      {"daily at 07:30", kJan1 + 7 * kHour + 30 * kMin + 1, kJan1 + kDay + 7 * kHour + 30 * kMin},
      {"weekdays at 09:00", 1'767'348'000 /* Fri 2 Jan 10:00 */, 1'767'603'600 /* Mon 5 Jan 09:00 */},
      {"weekly on sun at 18:00", kJan1, 1'767'549'600 /* Sun 4 Jan */},
      {"0 12 * * 1", kJan1, 1'767'614'400 /* Mon 5 Jan 12:00 */},
      {"30 8 1 * 1", kJan1, 1'780'302'600 /* Mon 1 Jun 08:30: both day fields at once */},
      {"0 0 */2 * *", kJan1, kJan1 + kDay},
      {"0 0 1 */5 *", kJan1, 1'777'593'600 /* 1 May */},
      {"75 * * * *", kJan1, kNeverRuns},
      {"0 0 * 13 *", kJan1, kNeverRuns},
      {"0 0 1 1 *", kJan1 + 1, kJan1 + 365 * kDay},  // cron looks a whole year ahead
      {"daily at 12:00", 1'772'280'000 + 1 /* 28 Feb 2026 12:00:01 */, 1'772'366'400 /* 1 Mar 12:00 */},
      {"monthly on day 29 at 09:00", 1'833'000'000 /* January 2028 */, 1'835'427'600 /* 29 Feb 2028 09:00 */},
      // 31 January 2026 10:00: the next 31st at 09:00 is two months on, beyond a 32-day window.
      {"monthly on day 31 at 09:00", 1'769'853'600, 1'774'947'600 /* 31 Mar 2026 09:00 */},
      {"daily at 00:00", kNeverRuns - 10, kNeverRuns},
      {"every 1 minutes", kNeverRuns - 10, kNeverRuns},
  };
  for (const NextCase& c : cases) {
    const auto parsed = parse_schedule_expr(c.expr);
    ASSERT_TRUE(parsed) << c.expr;
    // The start is passed in and the system clock is not read here, so the table gives the same
    // answers on any day.
    EXPECT_EQ(schedule_next_run_after(*parsed, c.after), c.next) << c.expr << " after " << c.after;
  }
}

// A cron field of the minute (0-59) or the hour (0-23) in each form.
std::string random_cron_field(std::mt19937& random, std::uint32_t top) {
  // Both ends are included: top 59 gives minutes 0 to 59, and top 23 gives hours 0 to 23.
  auto value = [&] { return std::uniform_int_distribution<std::uint32_t>(0, top)(random); };
  // Five equally likely forms: star, single value, range, step and list.
  switch (std::uniform_int_distribution<int>(0, 4)(random)) {
    case 0:
      return "*";
    case 1:
      return std::to_string(value());
    case 2: {
      std::uint32_t a = value(), b = value();
      // The parser refuses an inverted range such as 5-3, so the ends are put in order. Equal ends
      // are possible and make a range of one value.
      if (b < a) std::swap(a, b);
      return std::to_string(a) + "-" + std::to_string(b);
    }
    case 3:
      // Starts at 1 because a zero step is refused. The largest step, top + 1, is 60 for minutes
      // and leaves only minute 0 to match.
      return "*/" + std::to_string(std::uniform_int_distribution<std::uint32_t>(1, top + 1)(random));
    default: {
      std::string list = std::to_string(value());
      // Adds one to three more values, so a list has two to four. They are neither sorted nor made
      // unique, and both sides must cope with that.
      for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n) list += "," + std::to_string(value());
      return list;
    }
  }
}

// Day, month and weekday stay at star. Minutes and hours begin at 0, so a step counted from zero
// and one counted from the start of the range pick the same values; for days and months they would
// not.
TEST(ScheduleExpr, MinuteAndHourFieldsAgreeWithAnIndependentCron) {
  const std::filesystem::path python = "/usr/bin/python3";
  // Tries the import first, so a machine without the package fails with a message that says what
  // to install, and not with an error from the script below.
  const auto probe = test::run_process({python.string(), "-c", "import croniter"});
  ASSERT_EQ(probe.exit_code, 0) << "croniter is missing from " << python.string()
                                << ": install the package python3-croniter (scripts/install-deps.sh); " << probe.err;
  // The fixed seed makes the cases repeat from run to run with the same standard library, so a
  // failure can be looked at again.
  std::mt19937 random(20260101);
  std::vector<std::string> exprs;
  std::vector<std::uint64_t> afters;
  std::ostringstream input;
  for (int i = 0; i < 400; ++i) {
    exprs.push_back(random_cron_field(random, 59) + " " + random_cron_field(random, 23) + " * * *");
    // 800 days from 1 January 2026 reach into March 2028, so the starts can fall on either side of
    // the leap day.
    afters.push_back(std::uniform_int_distribution<std::uint64_t>(kJan1, kJan1 + 800 * kDay)(random));
    // A tab parts the two values because the expression itself contains blanks.
    input << exprs.back() << '\t' << afters.back() << '\n';
  }
  // croniter answers the first match strictly after its start, ours the first at or after.
  const char* script = R"(
import sys
from croniter import croniter
for line in sys.stdin:
    expr, after = line.rstrip('\n').split('\t')
    print(int(croniter(expr, int(after) - 1).get_next(float)))
)";
  test::ProcessOptions options;
  // All cases go to one Python process through its input; starting a process for each of the 400
  // would be much slower.
  options.stdin_text = input.str();
  const auto result = test::run_process({python.string(), "-c", script}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    std::uint64_t expected = 0;
    // Answers are matched to cases by position alone, so a missing line must end the test before
    // later pairs are compared wrongly.
    ASSERT_TRUE(lines >> expected) << "croniter answered " << i << " lines";
    const auto parsed = parse_schedule_expr(exprs[i]);
    ASSERT_TRUE(parsed) << exprs[i];
    // The script starts one second early to even out the two rules. If the start is itself a
    // matching minute, its search from start - 1 finds that minute, and so does ours.
    EXPECT_EQ(schedule_next_run_after(*parsed, afters[i]), expected) << exprs[i] << " after " << afters[i];
  }
}

}  // namespace
}  // namespace zorvik::scheduled_tasks
