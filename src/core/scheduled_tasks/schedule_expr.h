// The schedule a user types for a scheduled task ("every 2 hours", "weekdays at 9:00", five cron
// fields), its parsed form, and the next moment it falls due. Both are pure: no clock, no files,
// no time zone; every calendar field is UTC. The stored task keeps the text; the parsed form is
// made again wherever it is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::scheduled_tasks {

// The answer of schedule_next_run_after when no minute matches: the largest signed 64-bit value.
inline constexpr std::uint64_t kNeverRuns = 9'223'372'036'854'775'807ULL;

// One cron field. Values are not checked against the field's calendar range: minute 75 or
// month 13 parse and simply never match.
struct CronField {
  enum class Kind : std::uint8_t { any, exact, range, step, list };
  Kind kind = Kind::any;
  std::uint32_t value = 0;            // exact; the low end of a range; the step of */N
  std::uint32_t high = 0;             // range
  std::vector<std::uint32_t> values;  // list
  bool matches(std::uint32_t x) const;
  bool operator==(const CronField&) const = default;
};

enum class ScheduleKind : std::uint8_t {
  every_minutes,
  every_hours,
  every_days,
  daily,
  weekdays,
  weekly,
  monthly,
  cron
};

struct ScheduleExpr {
  ScheduleKind kind = ScheduleKind::daily;
  std::uint32_t every = 0;    // every_*: N, at least 1
  std::uint32_t hour = 0;     // daily, weekdays, weekly, monthly: 0-23
  std::uint32_t minute = 0;   // 0-59
  std::uint32_t weekday = 0;  // weekly: 0 is Sunday
  std::uint32_t day = 0;      // monthly: 1-31
  // cron: minute, hour, day of month, month, day of week.
  std::vector<CronField> fields;
  bool operator==(const ScheduleExpr&) const = default;
};

// The code of a schedule that does not parse, which the commands also give the other inputs
// they refuse.
inline constexpr std::string_view kInvalidCode = "invalid";

// The expression, or kInvalidCode with the message that tells the user what is wrong with it
// (plain text). Case of ASCII letters and white space at both ends do not matter.
Result<ScheduleExpr> parse_schedule_expr(std::string_view text);

// The next due time at or after `after` (Unix seconds). Intervals add to `after` as it is; the
// calendar kinds take the first whole minute not before `after` that matches, scanning 32 days
// (daily, weekdays, weekly) or 366 days (monthly, cron). kNeverRuns when none matches.
std::uint64_t schedule_next_run_after(const ScheduleExpr& expr, std::uint64_t after);

}  // namespace zorvik::scheduled_tasks
