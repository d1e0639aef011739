/*
 * Holds the channel's decisions that need no network: which mail counts as the owner's request,
 * how Graph is asked for it and its pages are read, and how text is shaped on the way in and out.
 * The functions keep no state and work on their arguments alone. The poller builds a path, parses
 * the page and follows the next link, then tests sender, subject and own marks on each message;
 * replies pass through email_in_reply_comment.
 */
#include "core/email_in/rules.h"

#include "base/json.h"
#include "base/unicode.h"
#include "core/channels/html_text.h"
#include "core/channels/telegram_api.h"
#include "core/foundation/service_config.h"
#include "core/jobs/progress_text.h"
#include "core/microsoft/tokens.h"

namespace zorvik::email_in {

namespace {

// Folds A to Z alone and compares other bytes exactly, so the result does not depend on the
// locale.
bool rules_ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member's text; "" when it is missing or null, a failure when it is of another type.
Result<std::string> rules_text_member(const Json& object, std::string_view key) {
  auto text = json_field::optional_string(object, key);
  if (!text) return fail(text.error());
  return text->value_or(std::string());
}

Result<EmailInMessage> rules_read_message(const Json& item) {
  if (!item.is_object()) return fail(tool_error_new("parse", "a message is not an object"));
  EmailInMessage m;
  // The id is the one required member, since marking read and replying both address the message by
  // it.
  m.id = ZORVIK_TRY(json_field::string(item, "id"));
  m.conversationId = ZORVIK_TRY(rules_text_member(item, "conversationId"));
  m.subject = ZORVIK_TRY(rules_text_member(item, "subject"));
  m.bodyPreview = ZORVIK_TRY(rules_text_member(item, "bodyPreview"));
  // A missing or odd `from` leaves the sender empty, which email_in_sender_is_owner refuses.
  if (const auto from = item.find("from"); from != item.end() && from->is_object()) {
    if (const auto address = from->find("emailAddress"); address != from->end() && address->is_object())
      m.sender = ZORVIK_TRY(rules_text_member(*address, "address"));
  }
  if (const auto body = item.find("body"); body != item.end() && body->is_object()) {
    m.contentType = ZORVIK_TRY(rules_text_member(*body, "contentType"));
    m.content = ZORVIK_TRY(rules_text_member(*body, "content"));
  }
  return m;
}

}  // namespace

bool email_in_sender_is_owner(std::string_view sender, std::string_view owner) {
  const std::string_view s = unicode::trim_white_space(sender);
  const std::string_view o = unicode::trim_white_space(owner);
  return !s.empty() && !o.empty() && rules_ascii_equal_ignoring_case(s, o);
}

bool email_in_subject_carries_token(std::string_view subject, std::string_view token) {
  // Without this test, an empty token would equal the empty word found when nothing follows the
  // marker.
  if (token.empty()) return false;
  const std::string lowered = unicode::ascii_lower(subject);
  // The search runs over the lowered subject, so kSubjectMarker must itself be lower case to be
  // found.
  const auto at = lowered.find(kSubjectMarker);
  if (at == std::string::npos) return false;
  // ASCII lowering keeps every byte's place, so the offset holds in the subject itself.
  const std::string_view rest = subject.substr(at + kSubjectMarker.size());
  std::size_t pos = 0;
  // Starting at the end makes a rest of nothing but white space give an empty word, which no token
  // equals.
  std::size_t word_start = rest.size();
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (!unicode::is_white_space(unicode::next_scalar(rest, next))) {
      word_start = pos;
      break;
    }
    pos = next;
  }
  std::size_t word_end = word_start;
  while (word_end < rest.size()) {
    std::size_t next = word_end;
    if (unicode::is_white_space(unicode::next_scalar(rest, next))) break;
    word_end = next;
  }
  // The whole word must match, case included: for the token "abc", a rest of " abc hello" passes,
  // while " abcd" and " ABC" do not.
  return rest.substr(word_start, word_end - word_start) == token;
}

std::string email_in_list_path(std::string_view owner_address) {
  std::string quoted;
  // OData writes a quote inside a string as two, so a'b becomes a''b; unescaped, it would end the
  // string early. URL encoding follows on the whole filter.
  for (const char c : unicode::trim_white_space(owner_address)) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // Graph wants the property it sorts by to appear first in the filter, which is the work of the
  // very old date.
  const std::string filter =
      "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false and from/emailAddress/address eq '" + quoted + "'";
  return "/me/mailFolders/inbox/messages?$filter=" + microsoft::form_urlencode(filter) +
         "&$orderby=receivedDateTime%20asc&$top=" + std::to_string(kListPageSize) +
         "&$select=id,conversationId,subject,from,body,bodyPreview";
}

std::optional<std::string> email_in_next_page_path(std::string_view next_link) {
  // The slash closes the host name, so a longer host that begins with the same text does not
  // match.
  const std::string base = std::string(foundation::kMicrosoftGraphBase) + "/";
  if (!next_link.starts_with(base)) return std::nullopt;
  return "/" + std::string(next_link.substr(base.size()));
}

// One malformed message fails the whole page, while a page without "value" is an empty one.
Result<EmailInPage> parse_email_in_page(std::string_view body) {
  const auto failed = [](const Error& error) {
    return fail(tool_error_with_message("upstream", "messages parse: " + error.message));
  };
  auto parsed = parse_json_strict(body);
  if (!parsed) return failed(parsed.error());
  if (!parsed->is_object()) return failed(tool_error_new("parse", "the page is not an object"));
  EmailInPage page;
  auto value = json_field::optional_array(*parsed, "value");
  if (!value) return failed(value.error());
  if (*value) {
    for (const auto& item : **value) {
      auto message = rules_read_message(item);
      if (!message) return failed(message.error());
      page.messages.push_back(std::move(*message));
    }
  }
  auto next = json_field::optional_string(*parsed, "@odata.nextLink");
  if (!next) return failed(next.error());
  page.nextLink = std::move(*next);
  return page;
}

std::string email_in_message_text(const EmailInMessage& message) {
  const std::string_view content = unicode::trim_white_space(message.content);
  if (!content.empty()) {
    // What the conversion gives is final: HTML without text does not fall back to the preview.
    if (channels::is_html_content_type(message.contentType)) return channels::html_to_text(message.content);
    return std::string(content);
  }
  return std::string(unicode::trim_white_space(message.bodyPreview));
}

std::string email_in_conversation_key(const EmailInMessage& message) {
  const std::string_view thread = unicode::trim_white_space(message.conversationId);
  if (!thread.empty()) return "email:thread:" + std::string(thread);
  // Without a thread id each message is a conversation of its own.
  return "email:" + message.id;
}

bool email_in_is_own_text(std::string_view text) {
  if (channels::starts_with_own_marker(text)) return true;
  for (const std::string_view mark : jobs::kJobProgressMarks)
    if (text.starts_with(mark)) return true;
  return false;
}

std::string email_in_reply_comment(std::string_view text) {
  // Markup goes first, so that the mark test below sees the text as it will be sent.
  std::string comment = channels::strip_control_markup(text);
  if (comment.empty() && !text.empty()) comment = std::string(channels::kMarkupOnlyText);
  if (email_in_is_own_text(comment)) return comment;
  return "\u2713 " + comment;
}

std::string email_in_job_summary(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  const std::string_view cut = unicode::take_scalars(trimmed, kSummaryChars);
  std::string summary = "Email: " + std::string(cut);
  // `cut` is a prefix of `trimmed`, so a smaller byte size means something was left off. The
  // ellipsis comes on top of kSummaryChars.
  if (cut.size() < trimmed.size()) summary += "\u2026";
  return summary;
}

}  // namespace zorvik::email_in
