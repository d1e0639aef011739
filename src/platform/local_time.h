// The local side of the wall clock: the civil time of a moment in the user's time zone and
// the zone's name. Used by the time tool, which reports both UTC and local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace zorvik::platform {

struct LocalTime {
  CivilDateTime civil;
  int weekday = 0;  // 0 is Sunday
  std::int64_t utc_offset_seconds = 0;
};

// The moment in the zone the C library applies (TZ, else /etc/localtime); none when it
// cannot be converted, or when TZ names a zone that cannot be read (neither a readable zone
// file nor a POSIX rule), where the library would quietly apply UTC.
std::optional<LocalTime> local_time_at(std::int64_t unix_seconds);

// The name of that zone: TZ when set (a leading ':' dropped), else the zone-database name that
// /etc/localtime links to ("Europe/Berlin"), else the first line of /etc/timezone; none when
// nothing names it.
std::optional<std::string> local_time_zone_name();

}  // namespace zorvik::platform
