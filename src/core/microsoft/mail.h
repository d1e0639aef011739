// The owner's Outlook mailbox through Graph: the recent or unread messages, a new draft and a
// sent message, with the support-address rule that keeps the assistant from mailing a help desk
// on its own and the cancellation rule that never lets an interrupted send read as sent. Every
// request goes through the Graph client; results and request bodies keep their keys in byte
// order. Used by the mail tools' specs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/outbound_lease.h"

namespace zorvik::microsoft {

inline constexpr std::string_view kGraphProvider = "microsoft.graph";
inline constexpr std::uint32_t kDefaultMailListCap = 20;
inline constexpr std::uint32_t kMaxMailListCap = 200;

inline constexpr std::string_view kEscalationBlockedCode = "escalation_blocked";
inline constexpr std::string_view kIndeterminateCode = "indeterminate";
inline constexpr std::string_view kMailCancelledBeforeMessage =
    "Mail operation cancelled before terminal provider completion";
inline constexpr std::string_view kMailIndeterminateMessage =
    "Mail delivery was cancelled after the OS helper started; delivery state is unknown and must not be reported "
    "as success.";

// What a draft or a send is made of. The tool's reader sets `user_confirmed_recipient` for
// every send and never for a draft; nothing else does.
struct MailComposeArgs {
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::optional<std::string> account;  // accepted; the connected account always sends
  bool user_confirmed_recipient = false;
  bool operator==(const MailComposeArgs&) const = default;
};

struct MailListItem {
  std::string uid;
  std::string subject;
  std::string sender;
  std::string date_received;
  bool read = false;
  std::optional<std::string> preview;  // null when Graph gave no text
};

struct MailListResult {
  std::string window_label;
  std::vector<MailListItem> messages;
};

struct MailActionResult {
  std::string kind;
  bool success = false;
  std::string note;
};

// {messages: [{dateReceived, mailbox, preview, read, sender, subject, uid}], provider, windowLabel}.
Json to_json(const MailListResult& result);
// {kind, note, provider, success}.
Json write_mail_action_result(const MailActionResult& result);

// The count asked of Graph: 20 when none is given, 0 as 1, above 200 as 200.
std::uint32_t effective_mail_list_cap(std::optional<std::uint32_t> limit);
// The Graph path of a listing, newest first. With `unread_only` the filter leads with the
// property it is ordered by, since Graph refuses an order that does not lead the filter.
std::string mail_list_path(std::uint32_t cap, bool unread_only);
// One element of Graph's `value`; none for one that is not an object or has no id text.
std::optional<MailListItem> mail_list_item(const Json& message);

Result<MailListResult> list_outlook_messages(std::optional<std::uint32_t> limit, bool unread_only);
Result<MailActionResult> save_outlook_draft(const MailComposeArgs& args);
Result<MailActionResult> send_outlook_mail(const MailComposeArgs& args);

// A Graph POST under an outbound lease of its own.
Result<std::string> graph_post_json_leased(std::string_view path, std::string body);

// A help desk, a no-reply box and their kin, judged by the local part of the first address.
bool is_support_escalation_address(std::string_view to);
Error escalation_blocked_error(std::string_view to);
// Before the request went out: the stop's word as the code; after it: "indeterminate".
Error mail_cancellation_error(foundation::OutboundStop kind, bool started);
// [{"emailAddress": {"address": piece}}] for each non-empty trimmed piece between commas.
Json build_recipient_list(std::string_view text);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: run between Graph's acceptance of a send and the send's own lease check.
void set_after_send_accepted(std::function<void()> hook);
}  // namespace test_seams
#endif

}  // namespace zorvik::microsoft
