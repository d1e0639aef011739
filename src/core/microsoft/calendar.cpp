/*
 * Lists upcoming events of the signed-in user's Outlook calendar and creates new ones through
 * Microsoft Graph. Listing turns a day count into a calendarView query, parses the reply and maps
 * each usable event to a CalendarEventItem. Creating checks the input halt, the title and both
 * times before anything is posted, then takes the new event's id from the reply. Replies that are
 * not the expected JSON, and arguments of the wrong form, come back as "parse" errors; errors from
 * the Graph calls are passed on unchanged.
 */
#include "core/microsoft/calendar.h"

#include <algorithm>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/mail.h"
#include "core/microsoft/tokens.h"

namespace zorvik::microsoft {

namespace {

Error parse_error(std::string message) { return tool_error_with_message("parse", std::move(message)); }

// The pointer refers into `object`, so it is valid only while that JSON lives unchanged. A value
// that is not an object gives null, like a missing key.
const Json* event_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts null so that a nested lookup can be passed straight in: an event without "start" simply
// has no "dateTime".
std::optional<std::string> event_text_member(const Json* object, std::string_view key) {
  const Json* value = object ? event_member(*object, key) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> event_non_empty_text(const Json* object, std::string_view key) {
  auto text = event_text_member(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A missing location or note is written as null, so every event has the same keys.
Json to_json(const CalendarListResult& result) {
  Json events = Json::array();
  for (const auto& item : result.events) {
    events.push_back(Json{{"uid", item.uid},
                          {"title", item.title},
                          {"start", item.start},
                          {"end", item.end},
                          {"calendar", item.calendar},
                          {"allDay", item.all_day},
                          {"location", item.location ? Json(*item.location) : Json(nullptr)},
                          {"notes", item.notes ? Json(*item.notes) : Json(nullptr)}});
  }
  return Json{
      {"provider", std::string(kGraphProvider)}, {"windowLabel", result.window_label}, {"events", std::move(events)}};
}

Json to_json(const CalendarCreateResult& result) {
  return Json{{"provider", std::string(kGraphProvider)},
              {"eventUid", result.event_uid},
              {"note", std::string(kEventCreatedNote)}};
}

std::uint32_t effective_calendar_days(std::optional<std::uint32_t> days) {
  // No value and 0 both mean one day; anything above kMaxCalendarDays is lowered to it.
  return std::clamp<std::uint32_t>(days.value_or(1), 1, kMaxCalendarDays);
}

std::string calendar_view_path(std::uint64_t now, std::uint32_t days) {
  // Widened before multiplying, since 32 bits would wrap from 49,711 days on. Seven days add
  // 604,800 seconds.
  const std::uint64_t end = now + static_cast<std::uint64_t>(days) * 86400;
  return "/me/calendar/calendarView?startDateTime=" + form_urlencode(format_utc_datetime(now)) +
         "&endDateTime=" + form_urlencode(format_utc_datetime(end)) + "&$top=" + std::to_string(kCalendarViewTop) +
         "&$orderby=start/dateTime";
}

std::optional<CalendarEventItem> calendar_event_item(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto uid = event_non_empty_text(&event, "id");
  auto start = event_non_empty_text(event_member(event, "start"), "dateTime");
  // An event needs a non-empty id and start. The other fields have fallbacks, which apply when the
  // member is missing or not text; an empty subject therefore stays empty and does not become
  // "(untitled)".
  if (!uid || !start) return std::nullopt;
  // The item's `calendar` is filled with the organizer's name. The null check below is needed
  // because event_member takes a reference.
  const Json* organizer = event_member(event, "organizer");
  const Json* all_day = event_member(event, "isAllDay");
  return CalendarEventItem{
      .uid = std::move(*uid),
      .title = event_text_member(&event, "subject").value_or("(untitled)"),
      .start = std::move(*start),
      .end = event_text_member(event_member(event, "end"), "dateTime").value_or(""),
      .calendar =
          event_text_member(organizer ? event_member(*organizer, "emailAddress") : nullptr, "name").value_or("Outlook"),
      .all_day = all_day && all_day->is_boolean() && all_day->get<bool>(),
      .location = event_non_empty_text(event_member(event, "location"), "displayName"),
      .notes = event_non_empty_text(&event, "bodyPreview")};
}

Result<CalendarListResult> list_outlook_events(std::optional<std::uint32_t> days) {
  const std::uint32_t window = effective_calendar_days(days);
  // Only the first page: a window of more than 200 events gives the first 200 by start time.
  auto body = ZORVIK_TRY(graph_get_json(calendar_view_path(unix_now_secs(), window)));
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(parse_error("graph JSON: " + parsed.error().message));
  const Json* value = event_member(*parsed, "value");
  if (!value || !value->is_array()) return fail(parse_error("missing `value` array"));
  CalendarListResult result;
  result.window_label = "now → +" + std::to_string(window) + "d";
  // An unusable event is skipped without failing the list, and an empty array is a success with no
  // events.
  for (const auto& event : *value)
    if (auto item = calendar_event_item(event)) result.events.push_back(std::move(*item));
  return result;
}

Json event_body(const CalendarEventArgs& args) {
  // Times are labelled UTC and not converted, so callers must pass UTC: "2025-06-01T09:00:00" is
  // sent as 09:00 UTC. Absent notes and location go out as empty strings.
  return Json{{"subject", args.title},
              {"body", Json{{"contentType", "Text"}, {"content", args.notes.value_or("")}}},
              {"start", Json{{"dateTime", args.start}, {"timeZone", "UTC"}}},
              {"end", Json{{"dateTime", args.end}, {"timeZone", "UTC"}}},
              {"location", Json{{"displayName", args.location.value_or("")}}}};
}

Result<CalendarCreateResult> create_outlook_event(const CalendarEventArgs& args) {
  // Comes first, so an engaged halt is reported whatever the arguments are. The message is kept,
  // but the code is replaced by kPermissionDeniedCode.
  if (auto permitted = foundation::ensure_input_permitted(); !permitted)
    return fail(tool_error_with_message(kPermissionDeniedCode, permitted.error().message));
  // Trimmed for this test only; the event gets the title as given.
  if (unicode::trim_white_space(args.title).empty()) return fail(parse_error("title is required"));
  ZORVIK_TRY(check_event_datetime(args.start));
  ZORVIK_TRY(check_event_datetime(args.end));
  auto body = ZORVIK_TRY(json_text_strict(event_body(args)));
  auto answer = ZORVIK_TRY(graph_post_json_leased("/me/events", std::move(body)));
  auto parsed = parse_json_strict(answer);
  if (!parsed) return fail(parse_error("create response JSON: " + parsed.error().message));
  const Json* id = event_member(*parsed, "id");
  // The post has already succeeded here, so a reply without a text id gives an empty event_uid and
  // not an error.
  return CalendarCreateResult{.event_uid = id && id->is_string() ? id->get<std::string>() : std::string()};
}

// Checks the form only, not the ranges of month, day or time. A trailing "Z" makes 20 bytes and is
// refused.
Result<void> check_event_datetime(std::string_view text) {
  const auto shaped = [&] {
    // The length test must stay first: it keeps the indexing after it within the text.
    return text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
           text[16] == ':';
  };
  if (!shaped()) return fail(parse_error("expected yyyy-MM-ddTHH:mm:ss; got " + std::string(text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the five separators already checked; the other 14 places must be digits.
    // "2025-0a-01T00:00:00" fails at position 6.
    if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || is_ascii_digit(text[i])) continue;
    // The position in characters, as the model wrote the text.
    const std::size_t index = unicode::count_scalars(unicode::to_valid_utf8(text.substr(0, i)));
    return fail(parse_error("non-digit at position " + std::to_string(index) + ": " + std::string(text)));
  }
  return {};
}

std::string format_utc_datetime(std::uint64_t seconds) { return rfc3339_seconds_from_unix(seconds); }

}  // namespace zorvik::microsoft
