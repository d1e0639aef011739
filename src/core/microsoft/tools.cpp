/*
 * Turns the JSON arguments of a tool call into typed records, carries out the Outlook operation
 * they describe and gives the outcome back as JSON. For each tool a read function packs its record
 * into a std::any, and the run function paired with it in the table takes the same type out again
 * and hands it to an executor. The two listing executors also gather the free text of their items
 * and pass it through the scanner before they answer. A failure at one step returns at once, so
 * the later steps do not run. No mutable state is kept here between calls.
 */
#include "core/microsoft/tools.h"

#include <any>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "core/foundation/safety.h"
#include "core/foundation/safety_report.h"
#include "core/toolkit/arguments.h"

namespace zorvik::microsoft {

namespace {

using toolkit::ToolCall;

// Every text of a listing that someone other than the owner wrote, one per line.
std::string outside_text(const MailListResult& result) {
  std::string out;
  // The newline after each field keeps the end of one text from running into the start of the
  // next. A text field added to the items is scanned only if it is appended here too.
  for (const auto& item : result.messages) {
    out += item.subject + "\n" + item.sender + "\n";
    if (item.preview) out += *item.preview + "\n";
  }
  return out;
}

std::string outside_text(const CalendarListResult& result) {
  std::string out;
  for (const auto& item : result.events) {
    out += item.title + "\n" + item.calendar + "\n";
    // An absent location or notes adds no line, so an event with neither gives two lines: title
    // and calendar.
    if (item.location) out += *item.location + "\n";
    if (item.notes) out += *item.notes + "\n";
  }
  return out;
}

// The scanner's verdict on the listing's outside text, in the result's "safety" member; a
// flagged verdict is audited.
Json with_safety(Json result, const std::string& text, std::string_view source,
                 const std::optional<std::string>& tenant_id) {
  // The whole listing is scanned as one text, so there is one verdict per call, not one per item.
  // An empty listing is scanned too and still gets its verdict written.
  const foundation::ScanReport report = foundation::scan_prompt_injection(text, source);
  if (report.flagged) foundation::audit_safety_scan(tenant_id, report, source, source);
  foundation::write_safety_field(result, report);
  return result;
}

// A missing value stays nullopt, so the operation can tell "not given" from a number.
std::optional<std::uint32_t> u32_argument(const Json& args, std::string_view name) {
  const auto value = toolkit::read_u64_argument(args, name);
  if (!value) return std::nullopt;
  // Clamped before the cast, which would otherwise wrap: 4294967296 becomes 4294967295 here, not
  // 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

Result<MailComposeArgs> read_compose(const Json& args, bool user_confirmed_recipient) {
  // The first of these three that fails ends the read with its error; cc, bcc and account have no
  // such check and may be absent.
  auto to = ZORVIK_TRY(toolkit::read_text_argument(args, "to"));
  auto subject = ZORVIK_TRY(toolkit::read_text_argument(args, "subject"));
  auto body = ZORVIK_TRY(toolkit::read_text_argument(args, "body"));
  // `userConfirmed` is never read: a send is confirmed by its dispatch, not by the model.
  return MailComposeArgs{.to = std::move(to),
                         .subject = std::move(subject),
                         .body = std::move(body),
                         .cc = toolkit::read_optional_text_argument(args, "cc"),
                         .bcc = toolkit::read_optional_text_argument(args, "bcc"),
                         .account = toolkit::read_optional_text_argument(args, "account"),
                         .user_confirmed_recipient = user_confirmed_recipient};
}

Result<std::any> read_mail_list(const Json& args) {
  return MailListArgs{.limit = u32_argument(args, "limit"),
                      .unread_only = toolkit::read_flag_argument(args, "unreadOnly")};
}

Result<std::any> read_mail_draft(const Json& args) {
  // Unwrapped first, so that the std::any holds a plain MailComposeArgs, the type run_mail_draft
  // asks for. The false marks the recipient as unconfirmed.
  auto compose = ZORVIK_TRY(read_compose(args, false));
  return compose;
}

// Every send is dispatched as confirmed: the owner's standing authority, not the model, decides
// who a send may reach, so the support-address rule binds drafts alone.
Result<std::any> read_mail_send(const Json& args) {
  auto compose = ZORVIK_TRY(read_compose(args, true));
  return compose;
}

// The number under `limit` is taken as a count of days: {"limit": 7} gives days = 7.
Result<std::any> read_calendar_list(const Json& args) { return CalendarListArgs{.days = u32_argument(args, "limit")}; }

Result<std::any> read_calendar_create(const Json& args) {
  auto title = ZORVIK_TRY(toolkit::read_text_argument(args, "title"));
  auto start = ZORVIK_TRY(toolkit::read_text_argument(args, "start"));
  auto end = ZORVIK_TRY(toolkit::read_text_argument(args, "end"));
  return CalendarEventArgs{.title = std::move(title),
                           .start = std::move(start),
                           .end = std::move(end),
                           .calendar_name = toolkit::read_optional_text_argument(args, "calendarName"),
                           .location = toolkit::read_optional_text_argument(args, "location"),
                           .notes = toolkit::read_optional_text_argument(args, "notes")};
}

std::optional<std::string> tenant_of(const ToolCall& call) {
  // A call without an authority still runs; a flagged scan is then audited with no tenant.
  if (!call.authority) return std::nullopt;
  return call.authority->tenant_id;
}

Result<Json> run_mail_list(const ToolCall& call) {
  // Checked before the arguments are taken out, so a refused pin is the error reported even when
  // both would fail. The pin is dereferenced untested: a call must carry one.
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<MailListArgs>(call));
  return execute_mail_list(*call.pin, args->limit, args->unread_only, tenant_of(call));
}

Result<Json> run_mail_draft(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<MailComposeArgs>(call));
  return execute_mail_draft(*call.pin, *args);
}

Result<Json> run_mail_send(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<MailComposeArgs>(call));
  // The executor takes its record by value, so it gets its own copy and the call's arguments stay
  // as they were.
  return execute_mail_send(*call.pin, *args);
}

Result<Json> run_calendar_list(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<CalendarListArgs>(call));
  return execute_calendar_list(*call.pin, args->days, tenant_of(call));
}

Result<Json> run_calendar_create(const ToolCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  auto args = ZORVIK_TRY(toolkit::arguments_of<CalendarEventArgs>(call));
  return execute_calendar_create(*call.pin, *args);
}

// The compiler cannot see through std::any, so the type a row's `read` stores and the one its
// `run` asks for must be kept equal by hand. Draft and send share MailComposeArgs and differ in
// the confirmation flag their readers set.
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "mail.list", .read = read_mail_list, .run = run_mail_list},
    {.name = "mail.draft", .read = read_mail_draft, .run = run_mail_draft},
    {.name = "mail.send", .read = read_mail_send, .run = run_mail_send},
    {.name = "calendar.list", .read = read_calendar_list, .run = run_calendar_list},
    {.name = "calendar.create", .read = read_calendar_create, .run = run_calendar_create},
});

}  // namespace

Result<Json> execute_mail_list(const toolkit::HostPin& pin, std::optional<std::uint32_t> limit, bool unread_only,
                               const std::optional<std::string>& tenant_id) {
  // Checked here as well as in run_mail_list, because the executor is declared in the header and
  // can be called without going through a spec.
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  // A failed listing returns its error here, before anything is scanned or audited.
  auto listed = ZORVIK_TRY(foundation::run_tool_operation<MailListResult>(
      kMailListThread, [limit, unread_only] { return list_outlook_messages(limit, unread_only); }));
  return with_safety(to_json(listed), outside_text(listed), "mail_list", tenant_id);
}

Result<Json> execute_mail_draft(const toolkit::HostPin& pin, MailComposeArgs args) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  // The record is moved into the closure, which then owns it wherever the operation runs.
  auto saved = ZORVIK_TRY(foundation::run_tool_operation<MailActionResult>(
      kMailDraftThread, [args = std::move(args)] { return save_outlook_draft(args); }));
  return write_mail_action_result(saved);
}

Result<Json> execute_mail_send(const toolkit::HostPin& pin, MailComposeArgs args) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  auto sent = ZORVIK_TRY(foundation::run_tool_operation<MailActionResult>(
      kMailSendThread, [args = std::move(args)] { return send_outlook_mail(args); }));
  return write_mail_action_result(sent);
}

Result<Json> execute_calendar_list(const toolkit::HostPin& pin, std::optional<std::uint32_t> days,
                                   const std::optional<std::string>& tenant_id) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  // `days` is captured by value and passed on even when empty, which leaves the choice of a
  // default to list_outlook_events.
  auto listed = ZORVIK_TRY(foundation::run_tool_operation<CalendarListResult>(
      kCalendarListThread, [days] { return list_outlook_events(days); }));
  return with_safety(to_json(listed), outside_text(listed), "calendar_list", tenant_id);
}

Result<Json> execute_calendar_create(const toolkit::HostPin& pin, CalendarEventArgs args) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  auto created = ZORVIK_TRY(foundation::run_tool_operation<CalendarCreateResult>(
      kCalendarCreateThread, [args = std::move(args)] { return create_outlook_event(args); }));
  return to_json(created);
}

// The span points into a constant table of static storage, so it stays valid for the whole run of
// the program.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::microsoft
