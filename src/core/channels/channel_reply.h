// Replies to the paired owner over a remote channel. Each reply is an outbound effect of its own,
// outside the tool dispatch and under the tool name "channel.reply": it is reserved in the ledger
// against a request grant minted for exactly that reply (one stage of one inbound message under one
// pairing generation, so it can be reserved once), sent by the channel's own call raced against the
// emergency stop, and closed with one terminal receipt. A reply is reserved only while the pairing
// it answers still holds. The reply's text and its source appear in the ledger only as digests, and
// the bot tokens pass through the drivers unlogged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/authority/request_grant.h"
#include "core/foundation/authority_scope.h"
#include "core/foundation/outbound_lease.h"
#include "core/ledger/audit_record.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::channels {

inline constexpr std::string_view kChannelReplyTool = "channel.reply";
inline constexpr std::uint64_t kChannelReplyRateWindowMs = 60000;
inline constexpr std::uint32_t kChannelReplyRateLimit = 32;
// A reply that reached the owner but whose ledger receipt could not be written.
inline constexpr std::string_view kDeliveredUnrecordedCode = "delivered_unrecorded";

// 1 to 256 bytes, nothing from U+0000..U+001F or U+007F..U+009F.
bool channel_reply_origin_valid(std::string_view origin);
// "ack", "help", "quick", "status", "safety", "failure" or "settlement", exact case.
bool channel_reply_stage_valid(std::string_view stage);

// SHA-256 of "channel.reply", the execution id, the outcome's name, the time and a fresh UUID v4,
// one per line: no two records of one execution share it.
std::string channel_reply_event_id(std::string_view execution_id, ledger::LocalToolAuditOutcome outcome,
                                   std::uint64_t at_ms);

// What a reservation hands its driver; one completion consumes it.
struct ChannelReplyReservation {
  ledger::LocalToolAuditRecord record;  // the intent, template of the terminal records
  ledger::LocalToolLedger ledger;
  foundation::OutboundLease lease;
  foundation::SessionDigestKey session_digest_key;
};

struct ChannelReplyRequest {
  authority::RequestIngress ingress = authority::RequestIngress::paired_telegram;
  std::string owner_principal;
  std::string binding_generation;
  std::string origin;  // the inbound message or job the reply answers
  std::string source;  // the inbound text, only ever hashed
  std::string stage;
  std::string args;  // the reply text, only ever hashed here
};

// Every check and the ledger reservation, for the tenant given. Writes nothing before the
// reservation; a lease lost after it leaves a failed receipt.
Result<ChannelReplyReservation> deliver_channel_reply(std::string_view tenant, const ChannelReplyRequest& request);
// The same with the tenant of the saved account credential (its secret is never used):
// "authority_unavailable" "owner credential is not configured" without one.
Result<ChannelReplyReservation> resolve_channel_owner_authority(const ChannelReplyRequest& request);

// Writes one terminal receipt (completed, failed or indeterminate) and releases the reservation:
// "audit_unavailable" "record channel reply outcome: <ledger error code>" when it cannot.
Result<void> record_channel_reply_outcome(ChannelReplyReservation reservation, ledger::LocalToolAuditOutcome outcome,
                                          std::optional<std::string_view> error_kind);
// Completed while the lease holds; else failed with the lease's reason, answered as that reason.
Result<void> check_channel_reply_lease(ChannelReplyReservation reservation);

// What a channel's send reports: its error, and how many of the pieces it sends the reply in the
// provider accepted (a long text may go in several).
struct ChannelSendReport {
  std::optional<Error> error;
  std::size_t pieces = 1;
  std::size_t accepted = 0;
};
// The report of a reply sent in one piece: accepted, or the send's error.
template <typename T>
ChannelSendReport one_piece_sent(const Result<T>& sent) {
  ChannelSendReport report;
  if (sent)
    report.accepted = 1;
  else
    report.error = sent.error();
  return report;
}
// The channel's send; it ends its waits when the token stops.
using ChannelSend = std::function<ChannelSendReport(std::stop_token)>;

// Sends a reserved reply while the lease's stop watch runs and closes it:
// - the lease ended (during or right after the send): the caller gets "halted" or "lease_expired",
//   and the receipt says what reached the owner: completed when every piece was accepted,
//   indeterminate when only some were, failed with the reason when none was;
// - the send failed while the lease held: failed "provider_failed", the send's own error back;
// - sent: completed, or "delivered_unrecorded" naming the receipt's error.
Result<void> send_reserved_channel_reply(ChannelReplyReservation reservation, const ChannelSend& send);

// The Telegram driver: the owner binding, the reservation, sendMessage to the chat, which must be
// the paired owner's ("invalid_args" otherwise, before anything is reserved). The send is a seam:
// none uses the channels' sendMessage (`channels::telegram_send_text`), which the Telegram client's
// own send takes the place of once it exists.
using TelegramReplySend =
    std::function<Result<void>(std::string_view token, std::int64_t chat_id, std::string_view text)>;
Result<void> deliver_telegram_owner_reply(std::string_view bot_token, std::string_view origin, std::string_view source,
                                          std::string_view stage, std::string_view reply_text, std::int64_t chat_id,
                                          const TelegramReplySend& send = {});
// The Slack driver: the same with chat.postMessage into the owner's direct-message channel, which
// must be the paired one.
Result<void> deliver_slack_owner_reply(std::string_view bot_token, std::string_view channel_id, std::string_view origin,
                                       std::string_view source, std::string_view stage, std::string_view reply_text);

// The Teams driver over the same path: the post into the owner's self-chat, which must be the
// bound one of an enabled channel ("invalid_args" otherwise, before anything is reserved).
struct TeamsReplyRequest {
  std::string chat;
  std::string origin;
  std::string origin_text;
  std::string stage;
  std::string reply_text;
};
Result<void> deliver_teams_owner_reply(const TeamsReplyRequest& request);

}  // namespace zorvik::channels
