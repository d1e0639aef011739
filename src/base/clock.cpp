#include "base/clock.h"

#include <fmt/format.h>

#include <chrono>

namespace zorvik {

namespace {
constexpr std::int64_t kEpochIn1601Units = 116'444'736'000'000'000;
constexpr std::int64_t kUnitsPerSecond = 10'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

std::uint64_t unix_secs_from_reading(std::int64_t reading) {
  if (reading < kEpochIn1601Units) return 0;
  return static_cast<std::uint64_t>((reading - kEpochIn1601Units) / kUnitsPerSecond);
}

std::uint64_t unix_ms_from_reading(std::int64_t reading) {
  if (reading < kEpochIn1601Units) return 0;
  const std::int64_t u = reading - kEpochIn1601Units;
  return static_cast<std::uint64_t>((u / kUnitsPerSecond) * 1000 + (u % kUnitsPerSecond) / 10'000);
}

// The system clock is CLOCK_REALTIME at nanosecond resolution, read in the 100 ns units since
// 1601 that the readings above take.
std::int64_t wall_clock_100ns_since_1601() {
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return kEpochIn1601Units + since_1970.count() / 100;
}

std::uint64_t now_unix_ms() { return unix_ms_from_reading(wall_clock_100ns_since_1601()); }
std::uint64_t unix_now_secs() { return unix_secs_from_reading(wall_clock_100ns_since_1601()); }

std::string now_rfc3339_seconds() { return rfc3339_seconds_from_unix(unix_now_secs()); }

std::string rfc3339_seconds_from_unix(std::uint64_t seconds) {
  const CivilDateTime c = civil_from_unix_seconds(static_cast<std::int64_t>(seconds));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

CivilDateTime civil_from_unix_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t s = seconds - days * 86'400;
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDateTime{static_cast<std::int32_t>(year),
                       static_cast<std::int32_t>(month),
                       static_cast<std::int32_t>(day),
                       static_cast<std::int32_t>(s / 3600),
                       static_cast<std::int32_t>((s % 3600) / 60),
                       static_cast<std::int32_t>(s % 60)};
}

}  // namespace zorvik
