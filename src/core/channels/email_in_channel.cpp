/*
 * Turns the owner's unread, marked mail into assistant requests and sends the answers back as
 * replies to the same messages. The spec at the end hands the functions to the shared channel
 * code: a fetch loads the configuration, lists the mailbox and wraps each message in a gate, and
 * the gate checks the mail, marks it read and builds the request. The gates of one batch share a
 * single copy of the owner and token. Replies take a separate path that loads the binding again
 * and reserves authority before anything is sent.
 */
#include "core/channels/email_in_channel.h"

#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/channels/channel_reply.h"
#include "core/channels/email_in.h"
#include "core/channels/html_text.h"
#include "core/channels/telegram_api.h"
#include "core/foundation/audit.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/service_config.h"
#include "core/jobs/progress_text.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"
#include "core/web/outbound_request.h"

namespace zorvik::channels {

namespace {

// Folds only A to Z; other bytes, including those of non-ASCII letters, must match exactly.
// Comparing byte by byte is enough because this folding never changes a length.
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
  // Only the id is required, since marking and replying depend on it. The other texts default to
  // empty, but one of the wrong type fails the message, and with it the page.
  m.id = ZORVIK_TRY(json_field::string(item, "id"));
  m.conversationId = ZORVIK_TRY(rules_text_member(item, "conversationId"));
  m.subject = ZORVIK_TRY(rules_text_member(item, "subject"));
  m.bodyPreview = ZORVIK_TRY(rules_text_member(item, "bodyPreview"));
  // Mail without a usable sender object keeps an empty sender, which email_in_sender_is_owner
  // later refuses.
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
  // Blank addresses are ruled out first, because two empty strings would otherwise compare as
  // equal.
  return !s.empty() && !o.empty() && rules_ascii_equal_ignoring_case(s, o);
}

bool email_in_subject_carries_token(std::string_view subject, std::string_view token) {
  // With an empty token, a subject that ends right after the marker would match, as the word found
  // below would be empty too.
  if (token.empty()) return false;
  const std::string lowered = unicode::ascii_lower(subject);
  // Only the first marker counts, in any ASCII case; the token after it is compared with its case
  // intact.
  const auto at = lowered.find(kEmailInSubjectMarker);
  if (at == std::string::npos) return false;
  // ASCII lowering keeps every byte's place, so the offset holds in the subject itself.
  const std::string_view rest = subject.substr(at + kEmailInSubjectMarker.size());
  std::size_t pos = 0;
  // Starting at the end makes a rest of nothing but white space yield an empty word, which cannot
  // equal the token.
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
  // The token must be the whole first word. For the token abcd2345, a rest of " abcd2345 buy milk"
  // matches, while "abcd2345." and "abcd23456" do not. White space between marker and token is
  // optional.
  return rest.substr(word_start, word_end - word_start) == token;
}

std::string email_in_list_path(std::string_view owner_address) {
  std::string quoted;
  for (const char c : unicode::trim_white_space(owner_address)) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // The date condition excludes no real mail. It is there because Graph expects the property
  // sorted on to appear in the filter too, ahead of the others.
  const std::string filter =
      "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false and from/emailAddress/address eq '" + quoted + "'";
  return "/me/mailFolders/inbox/messages?$filter=" + microsoft::form_urlencode(filter) +
         "&$orderby=receivedDateTime%20asc&$top=" + std::to_string(kEmailInListPageSize) +
         "&$select=id,conversationId,subject,from,body,bodyPreview";
}

std::optional<std::string> email_in_next_page_path(std::string_view next_link) {
  // The closing slash makes the prefix end at a path boundary, so a longer name that merely begins
  // like the base is not accepted. What follows the base becomes the path for the next request; a
  // link to anywhere else gives none and ends the paging.
  const std::string base = std::string(foundation::kMicrosoftGraphBase) + "/";
  if (!next_link.starts_with(base)) return std::nullopt;
  return "/" + std::string(next_link.substr(base.size()));
}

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
  // A page without the list is an empty page, not an error.
  if (*value) {
    for (const auto& item : **value) {
      auto message = rules_read_message(item);
      // One malformed message fails the whole page, so the caller never works from a partial list.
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
    // The preview stands in only for a blank body. HTML that converts to no text stays empty, and
    // the gate then drops the message.
    if (is_html_content_type(message.contentType)) return html_to_text(message.content);
    return std::string(content);
  }
  return std::string(unicode::trim_white_space(message.bodyPreview));
}

// Mail on one thread shares a key such as "email:thread:T1"; without a thread id each message is
// its own conversation. Both forms begin with the prefix by which email_in_disable clears the
// histories, so the two must stay in step.
std::string email_in_conversation_key(const EmailInMessage& message) {
  const std::string_view thread = unicode::trim_white_space(message.conversationId);
  if (!thread.empty()) return "email:thread:" + std::string(thread);
  return "email:" + message.id;
}

bool email_in_is_own_text(std::string_view text) {
  if (starts_with_own_marker(text)) return true;
  for (const std::string_view mark : jobs::kJobProgressMarks)
    if (text.starts_with(mark)) return true;
  return false;
}

std::string email_in_reply_comment(std::string_view text) {
  std::string comment = strip_control_markup(text);
  // A text that held nothing but control markup gets a fixed sentence, so the reply is not blank.
  if (comment.empty() && !text.empty()) comment = std::string(kMarkupOnlyText);
  // A text that already starts with one of the channel's marks is returned as it is, so it does
  // not get a second one.
  if (email_in_is_own_text(comment)) return comment;
  return "\u2713 " + comment;
}

namespace {

std::string poller_error_text(const Error& error) { return error.code + " " + error.message; }

// Every page of the owner's unread mail that the cycle reads, oldest first.
Result<std::vector<EmailInMessage>> poller_list_unread(std::string_view owner) {
  std::vector<EmailInMessage> out;
  std::optional<std::string> path = email_in_list_path(owner);
  // The page limit bounds one cycle. A failure on any page discards what was collected, which
  // loses nothing, as listing does not mark mail as read.
  for (std::size_t page = 0; page < kEmailInListMaxPages && path; ++page) {
    auto body = ZORVIK_TRY(
        microsoft::graph_get_json(*path, std::pair<std::string, std::string>{"Prefer", kEmailInPreferTextBodies}));
    auto read = ZORVIK_TRY(parse_email_in_page(body));
    for (auto& message : read.messages) out.push_back(std::move(message));
    path = read.nextLink ? email_in_next_page_path(*read.nextLink) : std::nullopt;
  }
  return out;
}

Result<void> poller_mark_read(const std::string& message_id) {
  // One lease covers the token lookup and the request, and is checked again after the answer, so a
  // lease that ended in between makes the marking a failure.
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  auto tokens = ZORVIK_TRY(microsoft::microsoft_access_token(lease));
  web::HeaderList headers{{"Authorization", "Bearer " + tokens.access_token}, {"Content-Type", "application/json"}};
  // The header already holds its own copy of the access token, so the originals can go now; wiping
  // them before the header is built would spoil it.
  secure_wipe(tokens.access_token);
  secure_wipe(tokens.refresh_token);
  // The id is encoded because it may contain characters with a meaning in a path: "a/b=" becomes
  // "a%2Fb%3D".
  const std::string url = microsoft::graph_url("/me/messages/" + microsoft::form_urlencode(message_id));
  auto answer = ZORVIK_TRY(
      microsoft::pinned_request("PATCH", url, std::move(headers), std::string(R"({"isRead": true})"), 30, lease));
  ZORVIK_TRY(foundation::check_outbound_lease(lease));
  // An HTTP error arrives as an ordinary answer, so the status has to be turned into a failure
  // here.
  if (answer.status >= 400)
    return fail(tool_error_with_message("upstream", "PATCH " + url + " status=" + std::to_string(answer.status) + ": " +
                                                        std::string(microsoft::error_body_excerpt(answer.body))));
  return {};
}

constexpr std::string_view kEmailInSafetyText =
    "\xF0\x9F\x9B\xA1 I dropped this email because the safety scanner flagged a high-confidence prompt-injection "
    "pattern. If this was a forward, re-send just your own request.";

std::string email_in_ack_text(std::string_view job_id) {
  return "\u25B6 working on it (job " + std::string(job_id) + "). I'll reply on this thread when it's done.";
}

// The gate of one listed message: only the owner's marked mail is taken, read before anything
// else, so that a message the cycle could not mark is left whole for the next one and no failure
// makes the same mail a request twice.
ChannelGate email_in_gate(const EmailInMessage& message, const std::string& owner, const std::string& token) {
  // These two tests come before the marking, so mail that is not meant for the channel keeps its
  // unread state.
  if (!email_in_sender_is_owner(message.sender, owner)) return ChannelGate{};
  if (!email_in_subject_carries_token(message.subject, token)) return ChannelGate{};
  if (auto marked = poller_mark_read(message.id); !marked) {
    diagnostic_line("email-in",
                    "mark-read failed (" + poller_error_text(marked.error()) + "); left for the next cycle");
    return ChannelGate{};
  }
  std::string text = email_in_message_text(message);
  // The message is already marked read at this point, so blank mail and the channel's own texts
  // are dropped for good instead of being listed again.
  if (unicode::trim_white_space(text).empty()) return ChannelGate{};
  // The channel's own replies land in this Inbox too, from the owner, on the token's thread.
  if (email_in_is_own_text(text)) return ChannelGate{};
  ChannelOwnerMessage request;
  request.address = ChannelAddress{message.id, {}};
  request.conversation_key = email_in_conversation_key(message);
  request.message_id = message.id;
  request.text = std::move(text);
  // The details carry a hash of the message id, not the id or any of the mail's text.
  request.injection_details = Json{{"message_id_sha256", sha256_hex_text(message.id)}};
  return ChannelGate{ChannelGate::End::owner, std::move(request)};
}

// The owner's address and the channel's token of one fetch, the token wiped when the batch goes.
struct EmailInBatchKeys {
  std::string owner;
  std::string token;
  ~EmailInBatchKeys() { secure_wipe(token); }
};

Result<ChannelBatch> email_in_channel_fetch() {
  auto config = load_email_in_config();
  // An unreadable configuration gives an empty batch with the usual wait. Its last field is false,
  // unlike the switched-off batches below, so a failed read is not taken for a switch-off.
  if (!config) return ChannelBatch{{}, kEmailInCyclePeriod, false};
  const bool on = config->enabled && config->ownerAddress && config->secretToken;
  // Shared ownership is needed because the gates run after this function has returned; the token
  // is wiped when the last of them is gone.
  auto keys = std::make_shared<EmailInBatchKeys>();
  // The token is moved into the wiping holder even when the channel is off, so the early return
  // below leaves no copy in the record.
  if (config->secretToken) {
    keys->token = *config->secretToken;
    secure_wipe(*config->secretToken);
  }
  if (!on) return ChannelBatch{{}, {}, true};
  keys->owner = *config->ownerAddress;
  auto listed = poller_list_unread(keys->owner);
  if (!listed) {
    // Only a missing Microsoft connection switches the channel off. Other listing errors are
    // returned, and the spec's failed handler sets the wait before the next attempt.
    if (listed.error().code != microsoft::kNotConnectedCode) return fail(listed.error());
    diagnostic_line("email-in", "poller: Microsoft disconnected; disabling");
    static_cast<void>(update_email_in_config([](EmailInConfig& c) -> Result<void> {
      // Token, owner and generation stay in the file, unlike after email_in_disable. The owner's
      // settings command can set the channel up again; the assistant cannot.
      c.enabled = false;
      return {};
    }));
    return ChannelBatch{{}, {}, true};
  }
  ChannelBatch batch;
  batch.wait = kEmailInCyclePeriod;
  for (EmailInMessage& message : *listed) {
    ChannelMessage item;
    // Each gate owns its message and does its marking only when it is called, so fetching a batch
    // changes nothing in the mailbox.
    item.gate = [keys, message = std::move(message)](ChannelDropLimiter&) -> Result<ChannelGate> {
      return email_in_gate(message, keys->owner, keys->token);
    };
    batch.messages.push_back(std::move(item));
  }
  return batch;
}

Result<std::optional<ChannelOwner>> email_in_channel_owner() {
  auto binding = email_in_owner_binding();
  // A load error and a missing binding both come out as no owner, not as a failure.
  if (!binding || !*binding) return std::optional<ChannelOwner>{};
  return ChannelOwner{(*binding)->ownerPrincipal, (*binding)->bindingGeneration};
}

}  // namespace

ChannelSpec email_in_channel_spec() {
  ChannelSpec spec;
  spec.name = "email-in";
  spec.scan_source = "email_inbound";
  spec.injection_kind = "email_in.dropped_injection";
  spec.injection_summary = "Dropped inbound email flagged as prompt-injection";
  spec.ingress = authority::RequestIngress::paired_email;
  spec.texts.safety = kEmailInSafetyText;
  spec.texts.help.reset();
  spec.texts.status = {};
  spec.texts.ack = email_in_ack_text;
  // The answer is worked out before the token is wiped. The generation is not tested, because the
  // load adds it to an enabled record that lacks it.
  spec.configured = []() -> Result<bool> {
    auto config = ZORVIK_TRY(load_email_in_config());
    const bool on = config.enabled && config.ownerAddress && config.secretToken;
    if (config.secretToken) secure_wipe(*config.secretToken);
    return on;
  };
  spec.fetch = [](std::stop_token) { return email_in_channel_fetch(); };
  spec.failed = [](const Error& error) -> std::optional<std::chrono::milliseconds> {
    diagnostic_line("email-in", "poller: " + poller_error_text(error) + "; backing off");
    return kEmailInCyclePeriod;
  };
  // There is no position to store: the unread flag in the mailbox records what has been taken.
  spec.save_cursor = [](const std::string&) {};
  spec.owner = email_in_channel_owner;
  // The address is not used; the gate filled it with the same message id that it put in the
  // request.
  spec.reply = [](const ChannelAddress&, std::string_view origin, std::string_view inbound, std::string_view stage,
                  std::string_view text) {
    return reply_email_in({std::string(origin), std::string(inbound), std::string(stage), std::string(text)});
  };
  return spec;
}

Result<void> reply_email_in(const EmailInReplyRequest& request) {
  // The binding is read at the time of sending, so an answer that finishes after the channel was
  // switched off is refused, and after a new set-up it carries the new generation.
  auto binding = ZORVIK_TRY(email_in_owner_binding());
  if (!binding) return fail(tool_error_new("invalid", "Email owner binding is not active"));
  // This one string goes into both the reservation and the posted body, so the text that was
  // authorised is the text that is sent.
  const std::string comment = email_in_reply_comment(request.text);
  ChannelReplyRequest reply{authority::RequestIngress::paired_email,
                            binding->ownerPrincipal,
                            binding->bindingGeneration,
                            request.message_id,
                            request.inbound_text,
                            request.stage,
                            comment};
  auto reservation = ZORVIK_TRY(resolve_channel_owner_authority(reply));
  const std::string path = "/me/messages/" + microsoft::form_urlencode(request.message_id) + "/reply";
  // The callback refers to the local path and comment, so it has to run before this function
  // returns.
  return send_reserved_channel_reply(std::move(reservation), [&](std::stop_token) {
    // The pinned exchange ends at once when the stop engages, under this lease as under the
    // reservation's: both end with the halt generation.
    auto lease = foundation::take_outbound_lease();
    if (!lease) return one_piece_sent(lease);
    return one_piece_sent(microsoft::graph_post_json(path, Json{{"comment", comment}}.dump(), *lease));
  });
}

}  // namespace zorvik::channels
