// The e-mail row of the channel runtime, the owner's own mailbox as a channel: once a minute the
// owner's unread Inbox mail listed through Graph; a message whose subject carries the marker and
// the channel's token is marked read before anything else is done with it, and its text handed on
// as the owner's. Mail from anyone else is never touched, and the channel's own replies (they land
// in the owner's Inbox too) are known by their first mark and never taken for requests. Every
// answer is a leased channel reply on the message's thread. The channel's small rules stand here
// each on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/channels/channel_spec.h"

namespace zorvik::channels {

inline constexpr std::chrono::seconds kEmailInCyclePeriod{60};
inline constexpr std::string_view kEmailInSubjectMarker = "@quillmere";
inline constexpr std::size_t kEmailInListPageSize = 20;
inline constexpr std::size_t kEmailInListMaxPages = 5;
// Graph answers the bodies as plain text when asked, so that the markers of a reply's own text
// lead its body.
inline constexpr std::string_view kEmailInPreferTextBodies = "outlook.body-content-type=\"text\"";

// The sender and the owner, each trimmed: both non-empty, of one length and equal byte for byte
// with ASCII letters compared without case.
bool email_in_sender_is_owner(std::string_view sender, std::string_view owner);

// The first occurrence of the marker (ASCII case ignored), then after any white space the first
// word up to the next white space: it must be the token exactly. An empty token matches nothing.
bool email_in_subject_carries_token(std::string_view subject, std::string_view token);

// The first page of the owner's unread Inbox mail, oldest first: the filter leads with the
// property it orders by (Graph refuses it otherwise), the owner's address quoted with its quotes
// doubled, the whole filter percent-encoded.
std::string email_in_list_path(std::string_view owner_address);
// The Graph path of an @odata.nextLink; none unless it is on the Graph origin itself.
std::optional<std::string> email_in_next_page_path(std::string_view next_link);

// One message of a listing page; every member but the id may be missing.
struct EmailInMessage {
  std::string id;
  std::string conversationId;
  std::string subject;
  std::string bodyPreview;
  std::string sender;
  std::string contentType;
  std::string content;
};
struct EmailInPage {
  std::vector<EmailInMessage> messages;
  std::optional<std::string> nextLink;
};
// "upstream" "messages parse: <reader text>" for a page that does not read.
Result<EmailInPage> parse_email_in_page(std::string_view body);

// The body's text (html_to_text of an HTML body), else the trimmed preview when the body is blank;
// an HTML body that reduces to nothing stays empty.
std::string email_in_message_text(const EmailInMessage& message);
// "email:thread:<trimmed conversation id>", else "email:<message id>".
std::string email_in_conversation_key(const EmailInMessage& message);

// The marks the channel's own texts start with: the five of the system's chat texts and the two
// of a job's progress report.
bool email_in_is_own_text(std::string_view text);
// What a reply comment says: the reply with its control markup removed ("(agent emitted only
// control markup; suppressed)" when nothing is left of a non-empty text), with "✓ " before it
// unless it already starts with one of the channel's marks, so that its copy in the owner's Inbox
// is never taken for a request.
std::string email_in_reply_comment(std::string_view text);

// A reply to the owner on the mail thread of their message: a leased channel reply like every
// other (the live owner binding, the reply authority reserved in the ledger, the Graph request
// raced against the emergency stop, one receipt), sent as Graph's reply to that message, so that
// it lands in the owner's own thread. Its comment always starts with one of the channel's marks.
struct EmailInReplyRequest {
  std::string message_id;    // the Graph id of the message answered
  std::string inbound_text;  // its text as the poller read it (a job's: its source text)
  std::string stage;         // "safety", "quick", "ack" or "settlement"
  std::string text;
};

// "invalid" "Email owner binding is not active" without a live binding, the binding's load error
// when the configuration does not read, else the reservation's refusal or the send's outcome
// (halted, lease_expired, delivered_unrecorded, the request's own error).
Result<void> reply_email_in(const EmailInReplyRequest& request);

// The row.
ChannelSpec email_in_channel_spec();

}  // namespace zorvik::channels
