#include "platform/local_time.h"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "platform/system.h"

namespace zorvik::platform {

namespace {

// A POSIX rule such as "EST5EDT" or "<+0330>-3:30": a name of three or more letters (or a quoted
// one) followed by an offset.
bool is_posix_zone_rule(std::string_view rule) {
  std::size_t at = 0;
  if (rule.starts_with('<')) {
    at = rule.find('>');
    if (at == std::string_view::npos) return false;
    ++at;
  } else {
    while (at < rule.size() && ((rule[at] >= 'A' && rule[at] <= 'Z') || (rule[at] >= 'a' && rule[at] <= 'z'))) ++at;
    if (at < 3) return false;
  }
  if (at < rule.size() && (rule[at] == '+' || rule[at] == '-')) ++at;
  return at < rule.size() && rule[at] >= '0' && rule[at] <= '9';
}

bool is_readable_zone_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), R_OK) == 0;
}

// Whether the C library can apply the zone TZ names. For a name it cannot read it silently
// applies UTC, which would be reported as the user's local time.
bool zone_is_readable() {
  const auto tz = os_variable(OsVariable::time_zone);
  if (!tz || tz->empty()) return true;
  const bool file_only = tz->front() == ':';
  const std::string name = file_only ? tz->substr(1) : *tz;
  if (name.empty()) return true;
  if (name.front() == '/') return is_readable_zone_file(name);
  const bool climbs = name.find("..") != std::string::npos;
  if (!climbs) {
    const std::string folder = os_variable(OsVariable::zone_info_dir).value_or("/usr/share/zoneinfo");
    if (is_readable_zone_file(std::filesystem::path(folder) / name)) return true;
  }
  return !file_only && is_posix_zone_rule(name);
}

}  // namespace

std::optional<LocalTime> local_time_at(std::int64_t unix_seconds) {
  // tzset reads TZ; the lock keeps two callers from reading the zone while one re-reads it.
  static std::mutex zone_mutex;
  std::lock_guard lock(zone_mutex);
  if (!zone_is_readable()) return std::nullopt;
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
  if (auto tz = os_variable(OsVariable::time_zone); tz && !tz->empty()) return tz->front() == ':' ? tz->substr(1) : *tz;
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
