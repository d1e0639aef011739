/*
 * Sends one reply in two steps: it reserves the authority for this owner, message, stage and
 * comment, then hands the reservation over with a callback that posts to Graph. The comment is
 * built once and used in both steps, so the text sent is the text reserved.
 */
#include "core/email_in/reply.h"

#include "base/json.h"
#include "core/authority/request_grant.h"
#include "core/channels/channel_reply.h"
#include "core/channels/email_in.h"
#include "core/email_in/rules.h"
#include "core/foundation/outbound_lease.h"
#include "core/microsoft/graph.h"
#include "core/microsoft/tokens.h"

namespace zorvik::email_in {

Result<void> reply_email_in(const EmailInReplyRequest& request) {
  auto binding = ZORVIK_TRY(channels::email_in_owner_binding());
  if (!binding) return fail(tool_error_new("invalid", "Email owner binding is not active"));
  const std::string comment = email_in_reply_comment(request.text);
  channels::ChannelReplyRequest reply{authority::RequestIngress::paired_email,
                                      binding->ownerPrincipal,
                                      binding->bindingGeneration,
                                      request.message_id,
                                      request.inbound_text,
                                      request.stage,
                                      comment};
  auto reservation = ZORVIK_TRY(channels::resolve_channel_owner_authority(reply));
  const std::string path = "/me/messages/" + microsoft::form_urlencode(request.message_id) + "/reply";
  // The callback borrows `path` and `comment` by reference, so it must run before this function
  // returns.
  return channels::send_reserved_channel_reply(std::move(reservation), [&](std::stop_token) {
    // The pinned exchange ends at once when the stop engages, under this lease as under the
    // reservation's: both end with the halt generation.
    channels::ChannelSendReport report;
    auto lease = foundation::take_outbound_lease();
    // Without a lease nothing is posted; the refusal travels in the report, the callback's one way
    // to tell the sender about a failure.
    if (!lease) {
      report.error = lease.error();
      return report;
    }
    auto sent = microsoft::graph_post_json(path, Json{{"comment", comment}}.dump(), *lease);
    if (sent)
      report.accepted = 1;
    else
      report.error = sent.error();
    return report;
  });
}

}  // namespace zorvik::email_in
