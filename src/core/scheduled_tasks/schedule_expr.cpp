#include "core/scheduled_tasks/schedule_expr.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unicode.h"

namespace zorvik::scheduled_tasks {

namespace {

using Parsed = Result<ScheduleExpr>;

constexpr std::uint64_t kMinute = 60;
constexpr std::uint64_t kDay = 86'400;
// Daily, weekdays and weekly look 32 days ahead; monthly and cron a whole leap year, so that a
// monthly day 29 to 31 always finds its next month.
constexpr std::uint64_t kShortScanMinutes = 32 * 1440;
constexpr std::uint64_t kLongScanMinutes = 366 * 1440;

// An optional "+" and one or more ASCII digits, nothing else, at most 4,294,967,295.
std::optional<std::uint32_t> schedule_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::unexpected<Error> schedule_error(std::string message) {
  return fail(tool_error_with_message(kInvalidCode, std::move(message)));
}

// "HH:MM" into the expression's hour and minute.
Result<void> parse_clock_time(std::string_view text, ScheduleExpr& into) {
  const std::string_view time = unicode::trim_white_space(text);
  const auto colon = time.find(':');
  if (colon == std::string_view::npos) return schedule_error(fmt::format("expected HH:MM, got `{}`", time));
  const auto hour = schedule_number(time.substr(0, colon));
  if (!hour) return schedule_error(fmt::format("bad hour in `{}`", time));
  const auto minute = schedule_number(time.substr(colon + 1));
  if (!minute) return schedule_error(fmt::format("bad minute in `{}`", time));
  if (*hour > 23 || *minute > 59) return schedule_error(fmt::format("HH:MM out of range: {}:{}", *hour, *minute));
  into.hour = *hour;
  into.minute = *minute;
  return {};
}

Result<CronField> parse_cron_field(std::string_view word) {
  const std::string_view field = unicode::trim_white_space(word);
  CronField out;
  if (field == "*") return out;
  if (starts_with(field, "*/")) {
    const auto step = schedule_number(field.substr(2));
    if (!step) return schedule_error(fmt::format("bad step in '{}'", field));
    if (*step == 0) return schedule_error(fmt::format("step cannot be zero in '{}'", field));
    out.kind = CronField::Kind::step;
    out.value = *step;
    return out;
  }
  if (field.find(',') != std::string_view::npos) {
    out.kind = CronField::Kind::list;
    std::size_t start = 0;
    while (true) {
      const auto comma = field.find(',', start);
      const auto piece = schedule_number(unicode::trim_white_space(field.substr(start, comma - start)));
      if (!piece) return schedule_error(fmt::format("bad list in '{}'", field));
      out.values.push_back(*piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (const auto dash = field.find('-'); dash != std::string_view::npos) {
    const auto low = schedule_number(field.substr(0, dash));
    const auto high = schedule_number(field.substr(dash + 1));
    if (!low || !high) return schedule_error(fmt::format("bad range in '{}'", field));
    if (*high < *low) return schedule_error(fmt::format("inverted range in '{}'", field));
    out.kind = CronField::Kind::range;
    out.value = *low;
    out.high = *high;
    return out;
  }
  const auto exact = schedule_number(field);
  if (!exact) return schedule_error(fmt::format("bad number in '{}'", field));
  out.kind = CronField::Kind::exact;
  out.value = *exact;
  return out;
}

std::optional<std::uint32_t> weekday_number(std::string_view name) {
  static constexpr auto kShort = std::to_array<std::string_view>({"sun", "mon", "tue", "wed", "thu", "fri", "sat"});
  static constexpr auto kLong =
      std::to_array<std::string_view>({"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"});
  for (std::uint32_t i = 0; i < kShort.size(); ++i)
    if (name == kShort[i] || name == kLong[i]) return i;
  return std::nullopt;
}

// "every N <unit>", the rest after "every " already split; none when it is not two words, so
// that the text is read on as any other.
std::optional<Parsed> parse_every(std::string_view rest) {
  const auto words = unicode::split_white_space(rest);
  if (words.size() != 2) return std::nullopt;
  const auto n = schedule_number(words[0]);
  if (!n) return schedule_error("expected `every N <minutes|hours|days>`");
  if (*n == 0) return schedule_error("interval must be >= 1");
  std::string_view unit = words[1];
  while (!unit.empty() && unit.back() == 's') unit.remove_suffix(1);
  ScheduleExpr out;
  out.every = *n;
  if (unit == "minute") {
    out.kind = ScheduleKind::every_minutes;
  } else if (unit == "hour") {
    out.kind = ScheduleKind::every_hours;
  } else if (unit == "day") {
    out.kind = ScheduleKind::every_days;
  } else {
    return schedule_error(fmt::format("unknown unit `{}` (use minutes/hours/days)", unit));
  }
  return out;
}

Parsed with_time(ScheduleExpr expr, std::string_view time) {
  ZORVIK_TRY(parse_clock_time(time, expr));
  return expr;
}

struct DueFields {
  std::uint32_t minute, hour, day, month, weekday;
};

DueFields due_fields_of(std::uint64_t t) {
  const CivilDateTime c = civil_from_unix_seconds(static_cast<std::int64_t>(t));
  return DueFields{static_cast<std::uint32_t>(c.minute), static_cast<std::uint32_t>(c.hour),
                   static_cast<std::uint32_t>(c.day), static_cast<std::uint32_t>(c.month),
                   static_cast<std::uint32_t>((t / kDay + 4) % 7)};
}

bool calendar_match(const ScheduleExpr& e, const DueFields& f) {
  switch (e.kind) {
    case ScheduleKind::daily:
      return f.hour == e.hour && f.minute == e.minute;
    case ScheduleKind::weekdays:
      return f.hour == e.hour && f.minute == e.minute && f.weekday >= 1 && f.weekday <= 5;
    case ScheduleKind::weekly:
      return f.weekday == e.weekday && f.hour == e.hour && f.minute == e.minute;
    case ScheduleKind::monthly:
      return f.day == e.day && f.hour == e.hour && f.minute == e.minute;
    case ScheduleKind::cron:
      return e.fields.size() == 5 && e.fields[0].matches(f.minute) && e.fields[1].matches(f.hour) &&
             e.fields[2].matches(f.day) && e.fields[3].matches(f.month) && e.fields[4].matches(f.weekday);
    default:
      return false;
  }
}

}  // namespace

bool CronField::matches(std::uint32_t x) const {
  switch (kind) {
    case Kind::any:
      return true;
    case Kind::exact:
      return x == value;
    case Kind::range:
      return value <= x && x <= high;
    case Kind::step:
      return value != 0 && x % value == 0;
    case Kind::list:
      return std::find(values.begin(), values.end(), x) != values.end();
  }
  return false;
}

Result<ScheduleExpr> parse_schedule_expr(std::string_view given) {
  const std::string text = unicode::ascii_lower(unicode::trim_white_space(given));
  const std::string_view t = text;
  if (starts_with(t, "every ")) {
    if (auto every = parse_every(t.substr(6))) return std::move(*every);
  }
  ScheduleExpr out;
  if (starts_with(t, "daily at ")) {
    out.kind = ScheduleKind::daily;
    return with_time(std::move(out), t.substr(9));
  }
  if (starts_with(t, "weekdays at ")) {
    out.kind = ScheduleKind::weekdays;
    return with_time(std::move(out), t.substr(12));
  }
  if (starts_with(t, "weekly on ")) {
    const std::string_view rest = t.substr(10);
    const auto at = rest.find(" at ");
    if (at == std::string_view::npos) return schedule_error("expected `weekly on <weekday> at HH:MM`");
    const std::string_view name = unicode::trim_white_space(rest.substr(0, at));
    const auto weekday = weekday_number(name);
    if (!weekday) return schedule_error(fmt::format("unknown weekday: `{}`", name));
    out.kind = ScheduleKind::weekly;
    out.weekday = *weekday;
    return with_time(std::move(out), rest.substr(at + 4));
  }
  if (starts_with(t, "monthly on day ")) {
    const std::string_view rest = t.substr(15);
    const auto at = rest.find(" at ");
    if (at == std::string_view::npos) return schedule_error("expected `monthly on day N at HH:MM`");
    const auto day = schedule_number(unicode::trim_white_space(rest.substr(0, at)));
    if (!day) return schedule_error("monthly day must be a number");
    if (*day < 1 || *day > 31) return schedule_error("monthly day must be 1-31");
    out.kind = ScheduleKind::monthly;
    out.day = *day;
    return with_time(std::move(out), rest.substr(at + 4));
  }
  const auto words = unicode::split_white_space(t);
  if (words.size() != 5) return schedule_error(fmt::format("could not parse schedule expression: `{}`", given));
  out.kind = ScheduleKind::cron;
  for (const std::string_view word : words) {
    auto field = ZORVIK_TRY(parse_cron_field(word));
    out.fields.push_back(std::move(field));
  }
  return out;
}

std::uint64_t schedule_next_run_after(const ScheduleExpr& expr, std::uint64_t after) {
  const auto interval = [&](std::uint64_t unit) {
    const std::uint64_t step = std::uint64_t{expr.every} * unit;
    return after >= kNeverRuns - step ? kNeverRuns : after + step;
  };
  switch (expr.kind) {
    case ScheduleKind::every_minutes:
      return interval(kMinute);
    case ScheduleKind::every_hours:
      return interval(3'600);
    case ScheduleKind::every_days:
      return interval(kDay);
    default:
      break;
  }
  const bool long_scan = expr.kind == ScheduleKind::monthly || expr.kind == ScheduleKind::cron;
  const std::uint64_t candidates = long_scan ? kLongScanMinutes : kShortScanMinutes;
  if (after >= kNeverRuns - candidates * kMinute - kMinute) return kNeverRuns;
  std::uint64_t t = (after + kMinute - 1) / kMinute * kMinute;
  for (std::uint64_t i = 0; i < candidates; ++i, t += kMinute)
    if (calendar_match(expr, due_fields_of(t))) return t;
  return kNeverRuns;
}

}  // namespace zorvik::scheduled_tasks
