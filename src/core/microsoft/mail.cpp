/*
 * Lists Outlook messages, saves drafts and sends mail through the Graph helpers. Listing builds a
 * query path, parses the answer strictly and maps each element, dropping those without an id.
 * Drafts and sends check the recipient before any request and share one message builder. A send
 * holds a single lease from its first line to its last, because a stop before the request means
 * nothing went out, while a stop after it leaves the outcome uncertain.
 */
#include "core/microsoft/mail.h"

#include <algorithm>
#include <array>

#include "base/slot.h"
#include "base/unicode.h"
#include "core/microsoft/graph.h"

namespace zorvik::microsoft {

namespace {

// Compared whole against a lowercased local part, so entries must be lowercase to match.
constexpr auto kSupportEscalationLocalParts = std::to_array<std::string_view>(
    {"support", "help", "helpdesk", "no-reply", "noreply", "donotreply", "do-not-reply", "customercare",
     "customer-care", "care", "service", "contact", "abuse", "postmaster", "feedback", "techsupport", "tech-support"});

#ifdef ZORVIK_TEST_SEAMS
Slot<std::function<void()>>& after_send_accepted() {
  static Slot<std::function<void()>> slot;
  return slot;
}
#endif

Error parse_error(std::string message) { return tool_error_with_message("parse", std::move(message)); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

// Returns a pointer into the object, valid only while that object lives and is unchanged. A value
// that is not an object has no members, so lookups can be chained on odd input.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type reads as missing, so a number or null in a text field does not throw.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Empty text counts as missing too, which lets callers use one test for both.
std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
  auto text = text_member(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Name "Desk" with address "A" gives "Desk <A>"; with one of them missing the other stands alone,
// and with neither the sender is empty.
std::string sender_of(const Json& message) {
  const Json* from = member(message, "from");
  const Json* address_object = from ? member(*from, "emailAddress") : nullptr;
  if (!address_object) return "";
  const auto name = non_empty_text(*address_object, "name");
  const auto address = non_empty_text(*address_object, "address");
  if (name && address) return *name + " <" + *address + ">";
  if (name) return *name;
  return address.value_or("");
}

// The recipients of both the draft and the send, their keys in byte order.
Json message_object(const MailComposeArgs& args) {
  // An absent cc or bcc becomes an empty array, so all three recipient keys are present in each
  // message.
  return Json{{"subject", args.subject},
              {"body", Json{{"contentType", "Text"}, {"content", args.body}}},
              {"toRecipients", build_recipient_list(args.to)},
              {"ccRecipients", build_recipient_list(args.cc.value_or(""))},
              {"bccRecipients", build_recipient_list(args.bcc.value_or(""))}};
}

// The recipient checks a draft and a send share, on the trimmed `to`.
Result<void> check_recipient(const std::string& to, bool user_confirmed_recipient) {
  if (to.empty()) return fail(parse_error("to is required"));
  if (to.find('@') == std::string::npos) return fail(parse_error("invalid email address: " + to));
  // The user's confirmation lifts only this check; an empty or malformed address is refused either
  // way.
  if (!user_confirmed_recipient && is_support_escalation_address(to)) return fail(escalation_blocked_error(to));
  return {};
}

// For use once the request has gone out: any stop found here is reported as an indeterminate
// outcome, never as a cancellation.
Result<void> send_lease_holds(const foundation::OutboundLease& lease) {
  if (auto stop = foundation::outbound_lease_stop(lease.epoch())) return fail(mail_cancellation_error(*stop, true));
  return {};
}

}  // namespace

Json to_json(const MailListResult& result) {
  Json messages = Json::array();
  for (const auto& item : result.messages) {
    messages.push_back(Json{{"uid", item.uid},
                            {"subject", item.subject},
                            {"sender", item.sender},
                            {"dateReceived", item.date_received},
                            {"mailbox", "Outlook"},
                            {"read", item.read},
                            {"preview", item.preview ? Json(*item.preview) : Json(nullptr)}});
  }
  return Json{{"provider", std::string(kGraphProvider)},
              {"windowLabel", result.window_label},
              {"messages", std::move(messages)}};
}

Json write_mail_action_result(const MailActionResult& result) {
  return Json{{"provider", std::string(kGraphProvider)},
              {"kind", result.kind},
              {"success", result.success},
              {"note", result.note}};
}

// No limit gives the default cap, 0 is raised to 1, and anything above the maximum is lowered to
// it.
std::uint32_t effective_mail_list_cap(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(kDefaultMailListCap), 1, kMaxMailListCap);
}

std::string mail_list_path(std::uint32_t cap, bool unread_only) {
  // The blank before "desc" stays as it is, since graph_url encodes blanks when the request is
  // built.
  std::string path = "/me/messages?$top=" + std::to_string(cap) +
                     "&$orderby=receivedDateTime desc&$select=id,subject,from,receivedDateTime,isRead,bodyPreview,"
                     "parentFolderId";
  // Graph expects a property used in $orderby to come first in $filter as well. The 1900 date
  // excludes no real message; it only satisfies that rule, and isRead does the filtering.
  if (unread_only) path += "&$filter=receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false";
  return path;
}

// Only the id is required, as later use of a message depends on it; other missing fields get a
// fallback, such as "(no subject)".
std::optional<MailListItem> mail_list_item(const Json& message) {
  auto uid = non_empty_text(message, "id");
  if (!uid) return std::nullopt;
  // A missing or non-boolean isRead counts as unread.
  const Json* read = member(message, "isRead");
  return MailListItem{.uid = std::move(*uid),
                      .subject = text_member(message, "subject").value_or("(no subject)"),
                      .sender = sender_of(message),
                      .date_received = text_member(message, "receivedDateTime").value_or(""),
                      .read = read && read->is_boolean() && read->get<bool>(),
                      .preview = non_empty_text(message, "bodyPreview")};
}

Result<MailListResult> list_outlook_messages(std::optional<std::uint32_t> limit, bool unread_only) {
  const std::uint32_t cap = effective_mail_list_cap(limit);
  auto body = ZORVIK_TRY(graph_get_json(mail_list_path(cap, unread_only)));
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(parse_error("graph JSON: " + parsed.error().message));
  // An empty array is a valid answer with no messages; only a missing or non-array value is an
  // error.
  const Json* value = member(*parsed, "value");
  if (!value || !value->is_array()) return fail(parse_error("missing `value` array"));
  MailListResult result;
  result.window_label =
      std::string(unread_only ? "inbox unread (cap " : "inbox recent (cap ") + std::to_string(cap) + ")";
  // Skipped elements are not replaced, so the result may hold fewer messages than the cap in its
  // label.
  for (const auto& message : *value)
    if (auto item = mail_list_item(message)) result.messages.push_back(std::move(*item));
  return result;
}

Result<std::string> graph_post_json_leased(std::string_view path, std::string body) {
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  return graph_post_json(path, std::move(body), lease);
}

// Checks the recipient before taking a lease or touching the network. Unlike a send, a draft may
// have an empty subject.
Result<MailActionResult> save_outlook_draft(const MailComposeArgs& args) {
  ZORVIK_TRY(check_recipient(trimmed(args.to), args.user_confirmed_recipient));
  auto body = ZORVIK_TRY(json_text_strict(message_object(args)));
  auto answer = ZORVIK_TRY(graph_post_json_leased("/me/messages", std::move(body)));
  auto parsed = parse_json_strict(answer);
  if (!parsed) return fail(parse_error("draft response: " + parsed.error().message));
  const std::string id = text_member(*parsed, "id").value_or("");
  return MailActionResult{
      .kind = "draft_new", .success = !id.empty(), .note = "Draft saved to Outlook drafts (id=" + id + ")."};
}

// Validates, posts once and reports the outcome. There is no retry loop, because a second post
// could deliver the mail twice.
Result<MailActionResult> send_outlook_mail(const MailComposeArgs& args) {
  // Taken before the arguments are checked, so a stop or a pending approval is reported ahead of a
  // bad address. The error here is the kind of stop, which selects the code of the cancellation
  // error.
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(mail_cancellation_error(lease.error(), false));
  const std::string to = trimmed(args.to);
  if (to.empty()) return fail(parse_error("to is required"));
  if (to.find('@') == std::string::npos) return fail(parse_error("invalid email address: " + to));
  if (unicode::trim_white_space(args.subject).empty()) return fail(parse_error("subject is required"));
  if (!args.user_confirmed_recipient && is_support_escalation_address(to)) return fail(escalation_blocked_error(to));
  // Built and serialised before the post, so text that cannot be serialised fails while nothing
  // has been sent.
  auto body = ZORVIK_TRY(json_text_strict(Json{{"message", message_object(args)}, {"saveToSentItems", true}}));
  // Sent once: whatever happens after the request went out, it is never sent again.
  ZORVIK_TRY(graph_post_json("/me/sendMail", std::move(body), *lease));
#ifdef ZORVIK_TEST_SEAMS
  if (auto hook = after_send_accepted().get(); hook && *hook) (*hook)();
#endif
  // The post has been accepted by now, so a stop must not be reported as if the mail had been held
  // back.
  ZORVIK_TRY(send_lease_holds(*lease));
  MailActionResult result{.kind = "send_email",
                          .success = true,
                          .note = "Sent via Outlook to " + args.to + ". A copy is saved to Sent Items."};
  // Checked again right before returning, so that success is claimed only while the lease still
  // holds.
  ZORVIK_TRY(send_lease_holds(*lease));
  return result;
}

// Compares only the part before the "@", without case and without a plus tag: "Support+eu" becomes
// "support+eu", then "support", and matches the list. The views point into lowered, which must
// stay alive until the end.
bool is_support_escalation_address(std::string_view to) {
  const std::string lowered = unicode::ascii_lower(unicode::trim_white_space(to));
  std::string_view local = lowered;
  // When the character is absent, find gives npos and substr keeps the whole text, so a bare word
  // works as well.
  local = local.substr(0, local.find('@'));
  local = local.substr(0, local.find('+'));
  for (const auto word : kSupportEscalationLocalParts)
    if (local == word) return true;
  // Catches compound names the list lacks, such as "supportteam" or "itsupport"; the next line
  // does the same for names that begin with "helpdesk".
  if (local.size() >= 7 && (local.starts_with("support") || local.ends_with("support"))) return true;
  return local.size() >= 8 && local.starts_with("helpdesk");
}

// The text speaks to the calling model: it names the other ways to answer and the one condition
// for retrying with the confirmation flag.
Error escalation_blocked_error(std::string_view to) {
  return tool_error_with_message(
      kEscalationBlockedCode,
      "Refusing to auto-draft/send to a support/escalation address ('" + std::string(to) +
          "'). Drafting a support email is NOT how you complete the user's task. Answer from the user's own "
          "documents (call retrieveContext or read the file), or tell the user plainly that you couldn't find the "
          "answer. Only if the user EXPLICITLY asked to email this exact address should this be retried with "
          "user_confirmed_recipient: true.");
}

// Whether the request had started outweighs the kind of stop. Before the start, a pending approval
// and an expired lease have their own codes, and any other kind is reported as halted.
Error mail_cancellation_error(foundation::OutboundStop kind, bool started) {
  if (started) return tool_error_with_message(kIndeterminateCode, std::string(kMailIndeterminateMessage));
  std::string_view code = foundation::kHaltedCode;
  if (kind == foundation::OutboundStop::approval_pending) code = foundation::kApprovalPendingCode;
  if (kind == foundation::OutboundStop::lease_expired) code = foundation::kLeaseExpiredCode;
  return tool_error_with_message(code, std::string(kMailCancelledBeforeMessage));
}

// Splits on commas, trims each piece and drops blank ones. For "a, ,b" the pieces start at 0, 2
// and 4; the middle one is blank, so two recipients remain. Addresses are not validated here.
Json build_recipient_list(std::string_view text) {
  Json out = Json::array();
  std::size_t start = 0;
  // The bound includes the size itself, so empty text takes one pass and yields an empty array.
  // With no comma left, the end of the text acts as one, and start then passes the size and ends
  // the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const auto piece = unicode::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(Json{{"emailAddress", Json{{"address", std::string(piece)}}}});
    start = comma + 1;
  }
  return out;
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// An empty hook clears the slot, so a test can undo its own setting.
void set_after_send_accepted(std::function<void()> hook) {
  if (hook)
    after_send_accepted().put(std::move(hook));
  else
    after_send_accepted().clear();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::microsoft
