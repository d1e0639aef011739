// The mail and calendar tools as specs: mail.list, mail.draft, mail.send, calendar.list and
// calendar.create. Each run checks the host pin first and drives its Graph operation on a thread
// of its tool's family (in place on the blocking pool from a shared worker). What the two lists
// bring back is other people's words: each result carries the injection scanner's verdict on
// them, and a flagged one is audited. The program's table joins these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/tool_thread.h"
#include "core/microsoft/calendar.h"
#include "core/microsoft/mail.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::microsoft {

inline constexpr foundation::ToolThreadFamily kMailSendThread{
    .thread_name = "mail-send",
    .code = "runtime_failed",
    .spawn_failed = "spawn temporary runtime for mail.send: ",
    .died = "join temporary runtime for mail.send: ",
};
inline constexpr foundation::ToolThreadFamily kMailListThread{
    .thread_name = "mail-list",
    .code = "runtime_failed",
    .spawn_failed = "create temporary runtime for mail.list: ",
    .died = "create temporary runtime for mail.list: ",
};
inline constexpr foundation::ToolThreadFamily kMailDraftThread{
    .thread_name = "mail-draft",
    .code = "runtime_failed",
    .spawn_failed = "create temporary runtime for mail.draft: ",
    .died = "create temporary runtime for mail.draft: ",
};
inline constexpr foundation::ToolThreadFamily kCalendarListThread{
    .thread_name = "calendar-list",
    .code = "runtime_failed",
    .spawn_failed = "create temporary runtime for calendar.list: ",
    .died = "create temporary runtime for calendar.list: ",
};
inline constexpr foundation::ToolThreadFamily kCalendarCreateThread{
    .thread_name = "calendar-create",
    .code = "runtime_failed",
    .spawn_failed = "create temporary runtime for calendar.create: ",
    .died = "create temporary runtime for calendar.create: ",
};

// The executors. `tenant_id` goes on the audit of a flagged scan.
Result<Json> execute_mail_list(const toolkit::HostPin& pin, std::optional<std::uint32_t> limit, bool unread_only,
                               const std::optional<std::string>& tenant_id);
Result<Json> execute_mail_draft(const toolkit::HostPin& pin, MailComposeArgs args);
Result<Json> execute_mail_send(const toolkit::HostPin& pin, MailComposeArgs args);
Result<Json> execute_calendar_list(const toolkit::HostPin& pin, std::optional<std::uint32_t> days,
                                   const std::optional<std::string>& tenant_id);
Result<Json> execute_calendar_create(const toolkit::HostPin& pin, CalendarEventArgs args);

// The arguments records of the two lists.
struct MailListArgs {
  std::optional<std::uint32_t> limit;
  bool unread_only = false;
};
struct CalendarListArgs {
  std::optional<std::uint32_t> days;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::microsoft
