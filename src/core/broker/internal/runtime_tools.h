// The two tools the broker runs itself: runtime.status (version, operating system and
// architecture of this build) and time.now (the date and time in UTC and locally). The
// routing calls them with the call's host pin; they check it before they answer.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::broker {

struct TimeInfo {
  std::string iso_utc;    // "2024-02-29T13:05:09.000Z"
  std::string iso_local;  // "2024-02-29T14:05:09+01:00"; the epoch seconds when no local time
  std::uint32_t local_hour = 0;
  std::uint32_t local_minute = 0;
  std::string timezone;     // the zone's name ("Europe/Berlin"), else "local"
  std::string day_of_week;  // "Thursday", else "Unknown"
  std::string local_date;   // "February 29, 2024", else "today"
  std::uint64_t epoch_seconds = 0;
};

// The facts of the current second; a clock before 1970 is "time_failed".
Result<TimeInfo> current_time_info();
// The facts of a given second since 1970.
TimeInfo time_info_at(std::uint64_t epoch_seconds);
OrderedJson time_info_json(const TimeInfo& info);

// {"appVersion", "os": "linux", "architecture"}; the pin's refusal when the executable changed.
Result<OrderedJson> runtime_status_tool(const toolkit::HostPin& pin);
// The time facts as an object; the pin's refusal, or the clock's.
Result<OrderedJson> time_now_tool(const toolkit::HostPin& pin);

}  // namespace zorvik::broker
