// The e-mail channel's small rules, each on its own: which mail the poller may take (the owner's,
// with the marker and the exact token in its subject, not one of the channel's own replies), the
// query that lists only the owner's unread mail oldest first, the text of a message, its
// conversation key, the marker every reply comment starts with, and a job's summary.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::email_in {

inline constexpr std::string_view kSubjectMarker = "@quillmere";
inline constexpr std::size_t kListPageSize = 20;
inline constexpr std::size_t kListMaxPages = 5;
inline constexpr std::size_t kSummaryChars = 60;
// Graph answers the bodies as plain text when asked, so that the markers of a reply's own text
// lead its body.
inline constexpr std::string_view kPreferTextBodies = "outlook.body-content-type=\"text\"";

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

// "Email: " and the trimmed text, cut to 60 characters with "…" when longer.
std::string email_in_job_summary(std::string_view text);

}  // namespace zorvik::email_in
