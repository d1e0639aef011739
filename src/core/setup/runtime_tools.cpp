/*
 * Answers three questions about the host: which build is running, what time it is, and which
 * development commands are on PATH. Each tool function verifies the host pin first and returns its
 * refusal before gathering anything. The time tool then reads the clock in current_time_info,
 * expands that second into calendar fields in time_info_at, and lays them out with time_info_json,
 * so the middle step can also be run for a fixed second.
 */
#include "core/setup/runtime_tools.h"

#include <array>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/version.h"
#include "platform/executable_lookup.h"
#include "platform/local_time.h"
#include "platform/system.h"

namespace zorvik::setup {

namespace {

// Indexed by the platform's weekday number, with Sunday as 0; the order must not change.
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// 100-nanosecond ticks from 1601 to 1970.
constexpr std::int64_t kUnixEpochIn1601Ticks = 116444736000000000;

}  // namespace

TimeInfo time_info_at(std::uint64_t epoch_seconds) {
  TimeInfo info;
  info.epoch_seconds = epoch_seconds;
  const CivilDateTime utc = civil_from_unix_seconds(static_cast<std::int64_t>(epoch_seconds));
  // The input is in whole seconds, so the milliseconds are a fixed .000.
  info.iso_utc = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", utc.year, utc.month, utc.day, utc.hour,
                             utc.minute, utc.second);
  info.timezone = platform::local_time_zone_name().value_or("local");
  const auto local = platform::local_time_at(static_cast<std::int64_t>(epoch_seconds));
  // Without a local time the hour and minute stay 0, which only the placeholder texts set here
  // tell apart from midnight.
  if (!local) {
    info.iso_local = std::to_string(epoch_seconds);
    info.day_of_week = "Unknown";
    info.local_date = "today";
    return info;
  }
  const CivilDateTime& c = local->civil;
  const std::int64_t offset = local->utc_offset_seconds;
  // The sign is printed on its own, so hours and minutes come from the absolute value: -12600
  // seconds gives 12600 / 3600 = 3 and 1800 / 60 = 30, printed as -03:30.
  const std::int64_t offset_abs = offset < 0 ? -offset : offset;
  info.iso_local = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", c.year, c.month, c.day, c.hour,
                               c.minute, c.second, offset < 0 ? '-' : '+', offset_abs / 3600, offset_abs % 3600 / 60);
  info.local_hour = static_cast<std::uint32_t>(c.hour);
  info.local_minute = static_cast<std::uint32_t>(c.minute);
  info.day_of_week = std::string(kDays[static_cast<std::size_t>(local->weekday) % kDays.size()]);
  info.local_date =
      fmt::format("{} {}, {}", kMonths[static_cast<std::size_t>(c.month - 1) % kMonths.size()], c.day, c.year);
  return info;
}

Result<TimeInfo> current_time_info() {
  const std::int64_t ticks = wall_clock_100ns_since_1601();
  // Checked before the cast below, where a negative difference would wrap to a huge unsigned
  // second.
  if (ticks < kUnixEpochIn1601Ticks) {
    return fail(tool_error_new("time_failed", "system clock pre-1970: second time provided was later than self"));
  }
  // Ten million ticks make a second and the division drops the rest: 15000000 ticks past 1970 is
  // second 1.
  return time_info_at(static_cast<std::uint64_t>((ticks - kUnixEpochIn1601Ticks) / 10000000));
}

OrderedJson time_info_json(const TimeInfo& info) {
  OrderedJson out;
  out["iso_utc"] = info.iso_utc;
  out["iso_local"] = info.iso_local;
  out["local_hour"] = info.local_hour;
  out["local_minute"] = info.local_minute;
  out["timezone"] = info.timezone;
  out["day_of_week"] = info.day_of_week;
  out["local_date"] = info.local_date;
  out["epoch_seconds"] = info.epoch_seconds;
  return out;
}

Result<OrderedJson> runtime_status_tool(const toolkit::HostPin& pin) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  OrderedJson out;
  out["appVersion"] = kAppVersion;
  // The catalogue counts this build as the platform every tool runs on; what it reports to a
  // person is the truth about the host.
  out["os"] = "linux";
  out["architecture"] = platform::machine_architecture();
  return out;
}

Result<OrderedJson> time_now_tool(const toolkit::HostPin& pin) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  auto info = ZORVIK_TRY(current_time_info());
  return time_info_json(info);
}

Result<Json> list_toolchains(const toolkit::HostPin& pin) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  Json found = Json::array();
  for (const std::string_view name : kToolchainCandidates) {
    // A candidate that does not resolve is left out without a note, so an empty array means that
    // none was found.
    const auto path = platform::resolve_executable_on_path(name);
    if (!path) continue;
    // Linux file names are arbitrary bytes while JSON text must be UTF-8, so the path is repaired
    // and may then differ from the name on disk.
    found.push_back(
        {{"name", std::string(name)}, {"path", unicode::to_valid_utf8(path->native())}, {"source", "path"}});
  }
  return Json{{"toolchains", std::move(found)}};
}

}  // namespace zorvik::setup
