// The wall clock in the forms the system stores (Unix milliseconds, Unix seconds, RFC 3339)
// and the civil calendar behind them. No cached time: every call reads the clock.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik {

struct CivilDateTime {
  std::int32_t year;
  std::int32_t month;   // 1-12
  std::int32_t day;     // 1-31
  std::int32_t hour;    // 0-23
  std::int32_t minute;  // 0-59
  std::int32_t second;  // 0-59
  bool operator==(const CivilDateTime&) const = default;
};

// Milliseconds since 1970; 0 when the clock reads before 1970.
std::uint64_t now_unix_ms();
inline std::uint64_t current_time_ms() { return now_unix_ms(); }
std::uint64_t unix_now_secs();
// "YYYY-MM-DDTHH:MM:SSZ" of the current second.
std::string now_rfc3339_seconds();

// Proleptic Gregorian UTC date and time of a signed count of Unix seconds.
CivilDateTime civil_from_unix_seconds(std::int64_t seconds);
std::string rfc3339_seconds_from_unix(std::uint64_t seconds);

// The same conversions from a clock reading in 100-nanosecond units since 1601.
std::uint64_t unix_ms_from_reading(std::int64_t reading);
std::uint64_t unix_secs_from_reading(std::int64_t reading);
// The precise UTC wall clock in 100-nanosecond units since 1601-01-01.
std::int64_t wall_clock_100ns_since_1601();

}  // namespace zorvik
