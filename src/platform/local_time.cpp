#include "platform/local_time.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/system.h"

namespace zorvik::platform {

std::optional<LocalTime> local_time_at(std::int64_t unix_seconds) {
  // tzset reads TZ; the lock keeps two callers from reading the zone while one re-reads it.
  static std::mutex zone_mutex;
  std::lock_guard lock(zone_mutex);
  tzset();
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  LocalTime out;
  out.civil = CivilDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  out.weekday = tm.tm_wday;
  out.utc_offset_seconds = tm.tm_gmtoff;
  return out;
}

std::optional<std::string> local_time_zone_name() {
  if (auto tz = env_var("TZ"); tz && !tz->empty()) return tz->front() == ':' ? tz->substr(1) : *tz;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = target.string();
    constexpr std::string_view kZoneInfo = "zoneinfo/";
    if (auto at = text.rfind(kZoneInfo); at != std::string::npos && at + kZoneInfo.size() < text.size()) {
      return text.substr(at + kZoneInfo.size());
    }
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  return std::nullopt;
}

}  // namespace zorvik::platform
