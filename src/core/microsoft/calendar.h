// The owner's Outlook calendar through Graph: the events of a window from now on, and a new
// event in the default calendar, created only while no approval prompt is open and the
// emergency stop is released. Results and request bodies keep their keys in byte order. Used by
// the calendar tools' specs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::microsoft {

inline constexpr std::uint32_t kMaxCalendarDays = 30;
inline constexpr std::uint32_t kCalendarViewTop = 200;
inline constexpr std::string_view kPermissionDeniedCode = "permission_denied";
inline constexpr std::string_view kEventCreatedNote = "Event created in Outlook calendar.";

struct CalendarEventArgs {
  std::string title;
  std::string start;
  std::string end;
  std::optional<std::string> calendar_name;  // accepted; the default calendar is always used
  std::optional<std::string> location;
  std::optional<std::string> notes;
  bool operator==(const CalendarEventArgs&) const = default;
};

struct CalendarEventItem {
  std::string uid;
  std::string title;
  std::string start;
  std::string end;
  std::string calendar;
  bool all_day = false;
  std::optional<std::string> location;  // null when Graph gave no text
  std::optional<std::string> notes;
};

struct CalendarListResult {
  std::string window_label;
  std::vector<CalendarEventItem> events;
};

struct CalendarCreateResult {
  std::string event_uid;
};

// {events: [{allDay, calendar, end, location, notes, start, title, uid}], provider, windowLabel}.
Json to_json(const CalendarListResult& result);
// {eventUid, note, provider}.
Json to_json(const CalendarCreateResult& result);

// The window's length: 1 day when none is given, 0 as 1, above 30 as 30.
std::uint32_t effective_calendar_days(std::optional<std::uint32_t> days);
// The calendar view from `now` to `now` + days, its times in UTC with their colons encoded.
std::string calendar_view_path(std::uint64_t now, std::uint32_t days);
// One element of Graph's `value`; none for one without an id or a start time.
std::optional<CalendarEventItem> calendar_event_item(const Json& event);

Result<CalendarListResult> list_outlook_events(std::optional<std::uint32_t> days);
Result<CalendarCreateResult> create_outlook_event(const CalendarEventArgs& args);
// The event body as sent: {body, end, location, start, subject}.
Json event_body(const CalendarEventArgs& args);

// "yyyy-MM-ddTHH:mm:ss" by shape and digits alone: the values are Graph's to judge.
Result<void> check_event_datetime(std::string_view text);
// "yyyy-MM-ddTHH:mm:ssZ".
std::string format_utc_datetime(std::uint64_t seconds);

}  // namespace zorvik::microsoft
