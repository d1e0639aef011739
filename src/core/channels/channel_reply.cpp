/*
 * Takes a reply to the paired owner from its checks through a ledger reservation and the send to a
 * terminal receipt. A driver (Telegram, Slack or Teams) matches the destination against the stored
 * channel config, then `resolve_channel_owner_authority` finds the tenant and
 * `deliver_channel_reply` reserves; despite its name, that one sends nothing. The resulting
 * reservation carries the intent record, the open ledger, the outbound lease and the digest key,
 * and is moved from step to step. `send_reserved_channel_reply` runs the channel's call and picks
 * the receipt from what the provider accepted. The lease is looked at again between steps, so a
 * stop is noticed before the next effect.
 */
#include "core/channels/channel_reply.h"

#include <array>
#include <limits>

#include "base/canonical_json.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/authority/standing_grant_load.h"
#include "core/channels/channel_state.h"
#include "core/channels/slack.h"
#include "core/channels/teams.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/foundation/audit.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/ledger/reservation.h"
#include "core/ledger/terminal_receipts.h"

namespace zorvik::channels {

using authority::RequestIngress;
using foundation::OutboundStop;
using ledger::LocalToolAuditOutcome;
using ledger::LocalToolAuditRecord;

namespace {

// The size is spelled out, so it must match the words: a larger number without a new word would
// leave an empty entry, and an empty stage would then pass. The stage is part of the claim key, so
// each word allows one more reply to the same origin.
constexpr std::array<std::string_view, 7> kStages = {"ack",    "help",    "quick",     "status",
                                                     "safety", "failure", "settlement"};
// Bounds two things: the raw origin and the whole target string built from it. An origin at the
// limit is therefore valid, yet never fits its target unhashed.
constexpr std::size_t kMaxOriginBytes = 256;
constexpr std::size_t kErrorKindChars = 64;

// The bare code goes into a receipt as its error kind; `reply_stop_error` gives the caller the
// same code with a message. Whatever is not a halt counts as an expired lease.
std::string_view stop_code(OutboundStop stop) {
  return stop == OutboundStop::halted ? foundation::kHaltedCode : foundation::kLeaseExpiredCode;
}

// `send_reserved_channel_reply` recognises a late stop by these two codes, so a code changed here
// must change there too.
Error reply_stop_error(OutboundStop stop) {
  return stop == OutboundStop::halted
             ? tool_error_new(foundation::kHaltedCode, "channel reply cancelled by global halt")
             : tool_error_new(foundation::kLeaseExpiredCode, "channel reply cancellation lease expired");
}

// Empty while the lease holds. The question is asked by epoch, so each call is a fresh look and an
// earlier empty answer proves nothing about now.
std::optional<OutboundStop> lease_end(const foundation::OutboundLease& lease) {
  return foundation::outbound_lease_stop(lease.epoch());
}

// Hashes the list as a canonical JSON array, which keeps the item borders: ["ab","c"] and
// ["a","bc"] give different digests, where plain joining would make them equal.
Result<std::string> keyed_array_digest(const foundation::SessionDigestKey& key, const std::vector<std::string>& items) {
  CanonicalJsonWriter w;
  auto bytes = std::move(w.text_array(items)).finish();
  if (!bytes) return fail(tool_error_with_message("serialization_failed", bytes.error().message));
  return foundation::keyed_digest_hex(key, *bytes);
}

// Copies the intent and replaces only what differs at the end, so the receipt keeps the execution
// id, digests and sequence that tie it to its reservation. Expects a terminal outcome: anything
// but completed or indeterminate gets the failed summary.
Result<LocalToolAuditRecord> terminal_record(const ChannelReplyReservation& reservation, LocalToolAuditOutcome outcome,
                                             std::optional<std::string_view> error_kind) {
  LocalToolAuditRecord r = reservation.record;
  r.occurred_at_ms = current_time_ms();
  // The time must be set first, since the id is hashed from it.
  r.event_id = channel_reply_event_id(r.execution_id, outcome, r.occurred_at_ms);
  r.outcome = outcome;
  // Cut by scalars and not by bytes, so a multi-byte character is never split.
  r.error_kind =
      error_kind ? std::optional<std::string>(unicode::take_scalars(*error_kind, kErrorKindChars)) : std::nullopt;
  r.summary_code = outcome == LocalToolAuditOutcome::completed       ? "channel_reply_completed"
                   : outcome == LocalToolAuditOutcome::indeterminate ? "channel_reply_indeterminate"
                                                                     : "channel_reply_failed";
  // The copy still holds the intent's integrity value. It is emptied so that the new one is
  // computed over the same shape as the intent's, whose field was still empty then, and it comes
  // after every other change because it covers the record.
  r.integrity_sha256.clear();
  auto integrity = ledger::audit_record_integrity(reservation.session_digest_key, r);
  if (!integrity) return fail(tool_error_with_message("serialization_failed", integrity.error().message));
  r.integrity_sha256 = std::move(*integrity);
  return r;
}

// A grant's target is at most 256 bytes, an origin may be as long: an origin that does not fit is
// named by its digest. Targets are keyed digests in the grant either way.
std::string origin_target(std::string_view channel, std::string_view origin) {
  // With an eight-byte channel name the prefix takes 16 bytes, so an origin of up to 240 bytes is
  // used as it is. One of 241 makes 257 and goes by its digest, 87 bytes in all.
  std::string target = "origin:" + std::string(channel) + ":" + std::string(origin);
  if (target.size() <= kMaxOriginBytes) return target;
  return "origin:" + std::string(channel) + ":sha256:" + sha256_hex_text(origin);
}

// Keeps the ledger's code and message inside the text, because the outer code has to tell the
// caller that the owner already holds the reply. The code equals `kDeliveredUnrecordedCode`.
Error delivered_unrecorded(const Error& inner) {
  return tool_error_with_message(
      "delivered_unrecorded",
      "the reply was delivered, but its ledger receipt was not recorded (" + inner.code + ": " + inner.message + ")");
}

}  // namespace

bool channel_reply_origin_valid(std::string_view origin) {
  // Valid UTF-8 is established before the loop decodes scalars.
  if (origin.empty() || origin.size() > kMaxOriginBytes || !unicode::is_valid_utf8(origin)) return false;
  for (std::size_t pos = 0; pos < origin.size();) {
    const char32_t c = unicode::next_scalar(origin, pos);
    // Tested on scalars, not bytes: U+00C0 is encoded as C3 80 and passes, though 80 alone would
    // fall in the refused range. Refusing line feeds also keeps the origin within its own line of
    // the joined stage key.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool channel_reply_stage_valid(std::string_view stage) {
  for (auto word : kStages)
    if (stage == word) return true;
  return false;
}

// The random part gives a different id on every call, even for equal arguments, so the id cannot
// be recomputed later and has to be kept from the record.
std::string channel_reply_event_id(std::string_view execution_id, LocalToolAuditOutcome outcome, std::uint64_t at_ms) {
  return sha256_hex_text(unicode::join_lines(
      {kChannelReplyTool, execution_id, ledger::outcome_name(outcome), std::to_string(at_ms), random_uuid_text()}));
}

Result<ChannelReplyReservation> deliver_channel_reply(std::string_view tenant, const ChannelReplyRequest& request) {
  // Taken before anything else, so that a stop raised during the checks below is seen by the later
  // looks at this same lease.
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(reply_stop_error(lease.error()));
  const auto channel = authority::paired_channel_name(request.ingress);
  if (!channel)
    return fail(tool_error_new("request_ingress_untrusted", "channel replies require a paired-owner ingress"));
  if (!channel_reply_origin_valid(request.origin) || !channel_reply_stage_valid(request.stage))
    return fail(tool_error_new("invalid_args", "channel reply origin or stage is invalid"));
  if (auto stop = lease_end(*lease)) return fail(reply_stop_error(*stop));

  // One clock reading serves the grant, its verification, the record and the claim, so the grant
  // cannot run out between being issued and being verified here.
  const std::uint64_t now = current_time_ms();
  auto standing = ZORVIK_TRY(authority::resolve_standing_grant(tenant, now));
  const std::string source_sha = sha256_hex_text(request.source);
  // The turn follows from the source text alone: two messages with the same text share it. What
  // tells replies apart is the stage key below.
  const std::string turn_id = "channel-reply:" + source_sha.substr(0, 32);
  const std::string ingress_name(authority::request_ingress_word(request.ingress));

  authority::RequestGrantIssue issue;
  issue.owner_principal = request.owner_principal;
  issue.binding_generation = request.binding_generation;
  issue.turn_id = turn_id;
  issue.source_message_digest = source_sha;
  // The grant covers one action, one channel and one origin, for one use. The stage is not among
  // the targets; the ledger claim binds it.
  issue.requested_scopes = {"routine.external"};
  issue.requested_targets = {"action:channel_reply", "channel:" + std::string(*channel),
                             origin_target(*channel, request.origin)};
  issue.expiry_ms = now + authority::kRequestGrantLifetimeMs;
  issue.use_limit = 1;
  issue.ingress = request.ingress;
  auto grant = ZORVIK_TRY(authority::issue_request_grant(standing, std::move(issue), now));

  // Repeats the principal, generation, turn and source digest the grant was issued with; they have
  // to agree with the issue above.
  const authority::RequestGrantUse use{
      request.owner_principal, request.binding_generation, turn_id, std::nullopt, source_sha, 0};
  auto verified = ZORVIK_TRY(authority::verify_request_grant(grant, standing, use, now));
  // After a re-pairing the pairing's generation no longer matches, and the reply is refused.
  ZORVIK_TRY(authority::verify_request_binding(verified, request.binding_generation));
  auto identity = ZORVIK_TRY(foundation::load_device_identity());

  // The key comes from the device's seed and the tenant, so digests can be compared only within
  // one device and tenant.
  const foundation::SessionDigestKey key = foundation::ledger_privacy_hmac(identity.key_pair.seed, tenant);
  auto digest = [&](std::string_view text) { return foundation::keyed_digest_hex(key, text); };
  const std::string authority_digest =
      digest(unicode::join_lines({tenant, request.owner_principal, standing.deviceId, request.binding_generation}));
  const std::string args_digest = digest(request.args);
  // Covers the source and the reply text, so it changes with the wording, unlike the stage key.
  const std::string invocation_digest =
      digest(unicode::join_lines({kChannelReplyTool, *channel, source_sha, request.stage, args_digest}));
  // Leaves out the source and the reply text on purpose of uniqueness: a second "ack" to the same
  // origin gets the same key even with other words, while a "status" to that origin gets its own.
  // A new pairing generation also gives new keys.
  const std::string stage_key = digest(
      unicode::join_lines({kChannelReplyTool, *channel, request.binding_generation, request.origin, request.stage}));
  // Derived from the stage key, so a repeated attempt names the same execution; only the event ids
  // differ.
  const std::string execution_id = sha256_hex_text(stage_key);
  const authority::RequestGrant& g = verified.grant;

  // The intent, written before the send. `terminal_record` later uses it as its template, so what
  // is filled in here reappears in the receipt.
  LocalToolAuditRecord r;
  r.version = 1;
  r.event_id = channel_reply_event_id(execution_id, LocalToolAuditOutcome::intent_persisted, now);
  r.execution_id = execution_id;
  r.occurred_at_ms = now;
  r.authority_sha256 = authority_digest;
  r.admission_authority_sha256 = authority_digest;
  r.broker_session_sha256 = digest(*channel);
  r.turn_sha256 = digest(turn_id);
  r.sequence = 1;
  r.tool_name = std::string(kChannelReplyTool);
  r.governance_class = "write";
  r.audit_kind = "agent.tool.channel.reply";
  r.outcome = LocalToolAuditOutcome::intent_persisted;
  r.schema_sha256 = sha256_hex_text("channel.reply.v1");
  r.invocation_sha256 = invocation_digest;
  r.args_sha256 = args_digest;
  r.authorization_basis = "request_grant";
  r.standing_grant_sha256 = digest(standing.grantId);
  r.request_grant_sha256 = digest(g.requestGrantId);
  r.request_ingress = ingress_name;
  r.request_scope_sha256 = ZORVIK_TRY(keyed_array_digest(key, g.allowedEffectScopes));
  r.request_targets_sha256 = ZORVIK_TRY(keyed_array_digest(key, g.authorizedTargets));
  r.request_expires_at_ms = g.expiresAtMs;
  r.request_use_limit = 1;
  r.request_use_index = 1;
  r.policy_action = "channel_reply";
  r.summary_code = "channel_reply_intent_persisted";
  // Computed last, over the finished record. A field set after this line would no longer agree
  // with the integrity value.
  auto integrity = ledger::audit_record_integrity(key, r);
  if (!integrity) return fail(tool_error_with_message("serialization_failed", integrity.error().message));
  r.integrity_sha256 = std::move(*integrity);

  ledger::LocalToolClaim claim;
  claim.kind = ledger::ClaimKind::request_grant_use;
  // The claim is keyed by stage and its budget by the root grant, so both a repeated stage and an
  // overused grant can be told from it.
  claim.claim_sha256 = stage_key;
  claim.execution_id = execution_id;
  claim.invocation_sha256 = invocation_digest;
  claim.budget_sha256 = digest(g.rootGrantId);
  claim.budget_limit = g.useLimit;
  claim.created_at_ms = now;
  // The sum saturates: an expiry too close to the largest 64-bit value would wrap round to a small
  // number and make the claim look long past its retention.
  claim.retain_until_ms = g.expiresAtMs > std::numeric_limits<std::uint64_t>::max() - ledger::kClaimRetentionMs
                              ? std::numeric_limits<std::uint64_t>::max()
                              : g.expiresAtMs + ledger::kClaimRetentionMs;

  auto opened = ledger::open_local_tool_ledger();
  if (!opened) return fail(tool_error_with_message("audit_unavailable", opened.error().message));
  // The last look before the ledger is written. A stop found here leaves nothing to close, while
  // one found after the reservation needs a failed receipt.
  if (auto stop = lease_end(*lease)) return fail(reply_stop_error(*stop));

  ledger::AdmissionPolicy policy;
  policy.rate_window_ms = kChannelReplyRateWindowMs;
  policy.rate_limit = kChannelReplyRateLimit;
  const std::array<ledger::LocalToolClaim, 1> claims{claim};
  auto reserved = ledger::reserve_local_tool_execution(*opened, claims, r, policy);
  if (!reserved) return fail(tool_error_with_message("audit_unavailable", reserved.error().message));
  // Any answer other than `Reserved` is reported as a replay, whatever its kind.
  if (!std::holds_alternative<ledger::Reserved>(*reserved))
    return fail(tool_error_new("request_replay", "this channel reply stage was already reserved"));

  // Principal, device, binding, grants and origin go in as keyed digests; the tenant and the
  // ingress word stay readable. The append comes before the send, so a reply whose grant use
  // cannot be logged is not sent.
  foundation::AuditEvent event;
  event.kind = "agent.intent_grant.consumed";
  event.severity = "info";
  event.summary = "Reserved a paired-owner request grant use before channel delivery";
  event.surface = "authorization";
  event.tenantId = std::string(tenant);
  event.details = Json{{"principalSha256", digest(request.owner_principal)},
                       {"deviceSha256", digest(standing.deviceId)},
                       {"bindingSha256", digest(request.binding_generation)},
                       {"requestGrantSha256", digest(g.requestGrantId)},
                       {"rootGrantSha256", digest(g.rootGrantId)},
                       {"originSha256", digest(request.origin)},
                       {"ingress", ingress_name},
                       {"useIndex", 1}};
  if (auto appended = foundation::append_audit_event(std::move(event)); !appended)
    return fail(tool_error_with_message("audit_unavailable", "persist channel grant use: " + appended.error().code));

  // The record, ledger and lease are moved out here. From this line on only the reservation's own
  // members may be used.
  ChannelReplyReservation reservation{std::move(r), std::move(*opened), std::move(*lease), key};
  if (auto stop = lease_end(reservation.lease)) {
    auto failed = ZORVIK_TRY(terminal_record(reservation, LocalToolAuditOutcome::failed, stop_code(*stop)));
    // A failure to store the receipt is dropped, since the caller has to learn of the stop.
    static_cast<void>(ledger::record_terminal_receipt(reservation.ledger, failed));
    return fail(reply_stop_error(*stop));
  }
  return reservation;
}

Result<ChannelReplyReservation> resolve_channel_owner_authority(const ChannelReplyRequest& request) {
  auto entry = ZORVIK_TRY(foundation::read_bearer_credential_entry());
  if (!entry) return fail(tool_error_new("authority_unavailable", "owner credential is not configured"));
  // Copied out, because the entry is emptied next.
  const std::string tenant = entry->user_name;
  entry.reset();  // the bearer secret is never used here
  return deliver_channel_reply(tenant, request);
}

Result<void> record_channel_reply_outcome(ChannelReplyReservation reservation, LocalToolAuditOutcome outcome,
                                          std::optional<std::string_view> error_kind) {
  const ChannelReplyReservation held = std::move(reservation);  // released on every way out
  auto record = ZORVIK_TRY(terminal_record(held, outcome, error_kind));
  auto stored = ledger::record_terminal_receipt(held.ledger, record);
  if (!stored)
    return fail(tool_error_with_message("audit_unavailable", "record channel reply outcome: " + stored.error().code));
  return {};
}

// Only called once the channel accepted the whole reply, so the receipt is completed even when the
// stop came after the provider took it: the owner holds that message, and the ledger says so.
Result<void> check_channel_reply_lease(ChannelReplyReservation reservation) {
  // Read before the move below, which takes the lease away with the reservation.
  const auto stop = lease_end(reservation.lease);
  // A ledger failure returns from here and outranks the stop, so the caller hears that the receipt
  // is missing.
  ZORVIK_TRY(record_channel_reply_outcome(std::move(reservation), LocalToolAuditOutcome::completed, std::nullopt));
  if (stop) return fail(reply_stop_error(*stop));
  return {};
}

// Consumes the reservation: each path below hands it to one recording call, and once moved it must
// not be touched again.
Result<void> send_reserved_channel_reply(ChannelReplyReservation reservation, const ChannelSend& send) {
  // The defaults, one piece and none accepted, read as "nothing sent" if the callback never fills
  // the report.
  ChannelSendReport report;
  const auto raced = foundation::run_lease_raced(reservation.lease, std::nullopt, {},
                                                 [&](std::stop_token stop) { report = send(stop); });
  if (raced.unwatched) {
    static_cast<void>(record_channel_reply_outcome(std::move(reservation), LocalToolAuditOutcome::failed, "unwatched"));
    return fail(tool_error_new("unavailable", "the emergency stop could not be watched; the reply was not sent"));
  }
  // An error spoils the reply even when the count is full. Three of three pieces without an error
  // is whole; two of three is not.
  const bool whole = report.accepted >= report.pieces && !report.error;
  // The stop seen by the race comes first; otherwise the lease is asked once more, which catches a
  // stop that arrived just after the send returned.
  const auto stop = raced.lease_ended ? raced.lease_ended : lease_end(reservation.lease);
  if (stop) {
    // What reached the owner decides the receipt; the caller starts nothing further either way.
    if (whole) {
      static_cast<void>(
          record_channel_reply_outcome(std::move(reservation), LocalToolAuditOutcome::completed, std::nullopt));
    } else if (report.accepted > 0) {
      static_cast<void>(
          record_channel_reply_outcome(std::move(reservation), LocalToolAuditOutcome::indeterminate, stop_code(*stop)));
    } else {
      static_cast<void>(
          record_channel_reply_outcome(std::move(reservation), LocalToolAuditOutcome::failed, stop_code(*stop)));
    }
    return fail(reply_stop_error(*stop));
  }
  if (!whole) {
    // The fallback serves a send that accepted too few pieces but named no error.
    const Error error = report.error.value_or(tool_error_new("provider_failed", "the channel did not take the reply"));
    // With two of three pieces accepted the owner holds part of the text, so "failed" would be
    // untrue. The receipt is then indeterminate.
    const auto outcome = report.accepted > 0 ? LocalToolAuditOutcome::indeterminate : LocalToolAuditOutcome::failed;
    static_cast<void>(record_channel_reply_outcome(std::move(reservation), outcome, "provider_failed"));
    return fail(error);
  }
  // Looks at the lease yet again, so a stop can still be answered here although the reply went
  // out.
  auto recorded = check_channel_reply_lease(std::move(reservation));
  if (!recorded) {
    // The stop that came after the provider took the reply left a completed receipt.
    if (recorded.error().code == foundation::kHaltedCode || recorded.error().code == foundation::kLeaseExpiredCode)
      return recorded;
    // Any other error means the receipt was not stored. It is wrapped so that it cannot be taken
    // for a failed send.
    return fail(delivered_unrecorded(recorded.error()));
  }
  return {};
}

Result<void> deliver_telegram_owner_reply(std::string_view bot_token, std::string_view origin, std::string_view source,
                                          std::string_view stage, std::string_view reply_text, std::int64_t chat_id,
                                          const TelegramReplySend& send) {
  // The principal and the generation come from the current binding, not from the caller; without
  // both there is no owner to answer.
  auto binding = ZORVIK_TRY(authority::telegram_owner_binding());
  if (!binding.principal || !binding.bindingGeneration)
    return fail(tool_error_new("not_paired", "Telegram owner binding is not active"));
  // The owner's authority answers the owner alone: a reply goes only to the paired chat.
  auto config = ZORVIK_TRY(channels::load_telegram_config());
  if (config.ownerChatId != chat_id)
    return fail(tool_error_new("invalid_args", "the reply's chat is not the paired owner's chat"));
  // Filled by position. Most of the members are plain strings, so a swapped pair would compile and
  // be hashed into the wrong digests.
  ChannelReplyRequest request{RequestIngress::paired_telegram,
                              *binding.principal,
                              *binding.bindingGeneration,
                              std::string(origin),
                              std::string(source),
                              std::string(stage),
                              std::string(reply_text)};
  auto reservation = ZORVIK_TRY(resolve_channel_owner_authority(request));
  return send_reserved_channel_reply(std::move(reservation), [&](std::stop_token stop) {
    // The send calls below take no stop token as an argument, so the scope holds it and has to
    // outlive the call.
    const channels::ChannelSendStopScope scope(std::move(stop));
    return one_piece_sent(send ? send(bot_token, chat_id, reply_text)
                               : channels::telegram_send_text(bot_token, chat_id, reply_text));
  });
}

Result<void> deliver_slack_owner_reply(std::string_view bot_token, std::string_view channel_id, std::string_view origin,
                                       std::string_view source, std::string_view stage, std::string_view reply_text) {
  auto binding = ZORVIK_TRY(authority::slack_owner_binding());
  if (!binding.principal || !binding.bindingGeneration)
    return fail(tool_error_new("io", "Slack owner binding is not active"));
  auto config = ZORVIK_TRY(channels::load_slack_config());
  // Checked before the reservation, so a wrong channel does not use up the stage's single claim.
  if (config.ownerChannelId != channel_id)
    return fail(tool_error_new("invalid_args", "the reply's channel is not the paired owner's channel"));
  ChannelReplyRequest request{RequestIngress::paired_slack, *binding.principal,  *binding.bindingGeneration,
                              std::string(origin),          std::string(source), std::string(stage),
                              std::string(reply_text)};
  auto reservation = ZORVIK_TRY(resolve_channel_owner_authority(request));
  return send_reserved_channel_reply(std::move(reservation), [&](std::stop_token stop) {
    const channels::ChannelSendStopScope scope(std::move(stop));
    // The call's result becomes one accepted piece or an error, so a Slack reply is never recorded
    // as partly delivered.
    return one_piece_sent(channels::slack_send_text(bot_token, channel_id, reply_text));
  });
}

Result<void> deliver_teams_owner_reply(const TeamsReplyRequest& request) {
  auto binding = ZORVIK_TRY(authority::teams_owner_binding());
  if (!binding.principal || !binding.bindingGeneration)
    return fail(tool_error_new("io", "Teams owner binding is not active"));
  // The owner's authority answers the owner alone: a reply goes only to the bound self-chat.
  auto config = ZORVIK_TRY(channels::load_teams_config());
  // A disabled channel is refused even when the chat matches.
  if (!config.enabled || config.selfChatId != request.chat)
    return fail(tool_error_new("invalid_args", "the reply's chat is not the owner's Teams self-chat"));
  // `origin_text` takes the place of the source: it is hashed into the turn and invocation digests
  // and is not sent.
  ChannelReplyRequest reply{
      RequestIngress::paired_teams, *binding.principal, *binding.bindingGeneration, request.origin,
      request.origin_text,          request.stage,      request.reply_text};
  auto reservation = ZORVIK_TRY(resolve_channel_owner_authority(reply));
  return send_reserved_channel_reply(std::move(reservation), [&](std::stop_token) {
    // The Graph call watches the emergency stop through its own lease.
    auto lease = foundation::take_outbound_lease();
    // Without a lease nothing is posted. The lease's error becomes the report's, with no piece
    // accepted, so the receipt is failed.
    if (!lease) return one_piece_sent(lease);
    return one_piece_sent(channels::teams_send_message(request.chat, request.reply_text, *lease));
  });
}

}  // namespace zorvik::channels
