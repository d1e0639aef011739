/*
 * Polls adapters that are described by data rather than code, pairs each with one owner by a code
 * sent in chat, and sends texts to that owner. A poll cycle fetches the listing, picks out the
 * messages not yet handled, decides on a copy of the saved state, saves it, and only then replies.
 * Once an owner is bound, a message from that owner ends as an audit event and is not answered
 * here. Requests go through one function that keeps them on the declared origin and under an
 * outbound lease, which is checked again between steps so that a halt takes effect midway.
 * Background loops share one process-wide registry, filled at start and emptied at stop.
 */
#include "core/channels/adapter_runtime.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/telegram_api.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/safety.h"
#include "core/web/outbound_url.h"
#include "core/web/pinned_exchange.h"
#include "platform/runtime.h"

namespace zorvik::channels {

namespace {

// Counts the listed elements looked at, not those accepted: malformed entries use up the allowance
// too, and the 21st element ends the scan.
constexpr std::size_t kMaxListed = 20;
constexpr std::size_t kMaxTextChars = 4000;
constexpr std::uint64_t kCodeLifetimeMs = kPairingCodeLifetimeSecs * 1000;

// With no redirects allowed, the origin check made on the rendered url holds for the whole
// exchange.
web::OutboundBounds adapter_bounds() {
  web::OutboundBounds bounds;
  bounds.time_limit = std::chrono::seconds(20);
  bounds.max_request_body = 1048576;
  bounds.max_response_body = 1048576;
  bounds.max_header_bytes = 32768;
  bounds.max_request_headers = 32;
  bounds.max_response_headers = 64;
  bounds.max_redirects = 0;
  return bounds;
}

// These codes mean that outbound work must cease, not that the remote end failed. They pass
// through error normalization unchanged, and one of them ends the replies of a poll cycle.
bool is_stop_code(std::string_view code) {
  return code == foundation::kHaltedCode || code == foundation::kApprovalPendingCode ||
         code == foundation::kLeaseExpiredCode;
}

// Asked again after each slow step, since a lease that was good at the start may have been lost
// during a file read or a request.
Result<void> lease_held(const foundation::OutboundLease& lease) {
  if (auto held = foundation::check_outbound_lease(lease); !held) return fail(normalize_outbound_error(held.error()));
  return {};
}

// The result holds the credential in plain text wherever a template asks for it, so it should be
// moved into adapter_http_request, which wipes the headers once the exchange is over.
web::HeaderList render_headers(const TemplateHeaders& headers, std::string_view credential,
                               std::string_view conversation, std::string_view cursor) {
  web::HeaderList out;
  for (const auto& [name, value] : headers)
    out.emplace_back(name, render_header_template(value, credential, conversation, cursor));
  return out;
}

void wipe_headers(web::HeaderList& headers) {
  for (auto& [name, value] : headers) secure_wipe(value);
}

// The send block rendered for one text to one conversation, sent under `lease`.
Result<void> send_rendered(const AdapterSpec& spec, std::string_view credential, std::string_view conversation,
                           std::string_view text, foundation::OutboundLease& lease) {
  std::string url = render_url_template(spec.send.url, credential, conversation, "");
  web::HeaderList headers = render_headers(spec.send.headers, credential, conversation, "");
  std::optional<std::string> body;
  if (spec.send.method != "GET") body = render_body_template(spec.send.body, text, conversation);
  auto answered = adapter_http_request(spec, url, std::move(headers), std::move(body), spec.send.method, lease);
  // Wiped before the result is looked at, because the url may carry the credential and a failed
  // request must not leave it in memory.
  secure_wipe(url);
  if (!answered) return fail(answered.error());
  return {};
}

// A reply of the pairing conversation: its own lease, the adapter's declaration and its secret read anew.
Result<void> send_reply(std::string_view id, std::string_view sender, std::string_view text) {
  // Nothing is reused from the poll cycle: its copy of the secret is wiped as soon as the listing
  // arrives, and an earlier reply may have taken long enough for the lease or the declaration to
  // change.
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(normalize_outbound_error(lease.error()));
  auto spec = ZORVIK_TRY(load_adapter_spec(id));
  auto secret = read_adapter_credential(id);
  if (!secret) return fail(secret.error());
  ZORVIK_TRY(lease_held(*lease));
  return send_rendered(spec, secret->view(), sender, text, *lease);
}

void append_adapter_event(std::string_view id, std::string_view kind, std::string_view summary, Json details) {
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  event.severity = "warning";
  event.summary = std::string(summary);
  event.surface = "adapter:" + std::string(id);
  event.details = std::move(details);
  // A failed append is ignored, so trouble with the audit log does not stop the poll cycle.
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

// The text of an id or a sender: a text, or a number in its JSON form.
std::optional<std::string> identity_text(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // The number 42 becomes the text "42", equal to the string "42", so an endpoint that switches
  // between the two forms still names the same sender or message. Null, booleans, arrays and
  // objects give none, and the message is then skipped.
  if (value->is_number()) return value->dump();
  return std::nullopt;
}

// What a cycle does once its state is saved.
struct Outgoing {
  // A reply and a confirmation are sent the same way, with the sender field as the conversation;
  // for a confirmation that field holds the owner's conversation, which can differ from the
  // sender. An owner message is not sent anywhere and goes to the injection scan and the audit
  // log.
  enum class Kind { reply, confirmation, owner_message };
  Kind kind;
  std::string sender;
  std::string text;
};

// The decision on one message, made on the state the cycle holds in memory.
void decide(const InboundAdapterMessage& message, AdapterState& state, std::uint64_t now_ms, const SecretString& key,
            std::vector<Outgoing>& out) {
  // Once an owner is bound, other senders are dropped without a reply. The state is shared by the
  // batch, so after a matching code the same sender's next message in that batch already arrives
  // here as the owner's.
  if (state.ownerSender) {
    if (message.sender == *state.ownerSender)
      out.push_back({Outgoing::Kind::owner_message, message.sender, message.text});
    return;
  }
  // Without a code waiting there is nothing to pair with, and strangers get no answer at all.
  if (!state.pairingCode) return;
  if (state.pairingCodeIssuedAt) {
    // A clock set back would make the unsigned subtraction wrap to a huge age: issued at 5000 and
    // read at 4000 counts as 0 elapsed, not as expired.
    const std::uint64_t elapsed = now_ms > *state.pairingCodeIssuedAt ? now_ms - *state.pairingCodeIssuedAt : 0;
    if (elapsed > kCodeLifetimeMs) {
      // Clearing the code means that only the first message after expiry is told about it; later
      // ones in the batch find no code and stay unanswered.
      state.pairingCode.reset();
      state.pairingCodeIssuedAt.reset();
      out.push_back({Outgoing::Kind::reply, message.sender, std::string(kCodeExpiredText)});
      return;
    }
  }
  // The budget is asked before the code: a sender that used its wrong codes is never matched.
  if (pairing_sender_locked(state.pairingAttempts, message.sender)) return;
  const PairingMatch match = match_sealed_pairing_code(message.text, *state.pairingCode, key);
  if (match.kind == PairingMatchKind::matched) {
    state.ownerSender = message.sender;
    // A conversation already bound is kept, and the confirmation goes there. Otherwise the
    // sender's id serves as the conversation id.
    if (!state.ownerConversation) state.ownerConversation = message.sender;
    state.pairingCode.reset();
    state.pairingCodeIssuedAt.reset();
    state.pairingAttempts.clear();
    state.pairingFailedTotal = 0;
    out.push_back({Outgoing::Kind::confirmation, *state.ownerConversation, std::string(kPairedText)});
    return;
  }
  // A message without a code in it costs no attempt, since it returns before
  // record_pairing_attempt is reached.
  if (match.kind == PairingMatchKind::no_code) {
    out.push_back({Outgoing::Kind::reply, message.sender, std::string(kNoCodeText)});
    return;
  }
  const PairingVerdict verdict =
      record_pairing_attempt(state.pairingAttempts, state.pairingFailedTotal, message.sender, match.wrong);
  switch (verdict.kind) {
    case PairingVerdictKind::sender_locked:
      out.push_back({Outgoing::Kind::reply, message.sender, std::string(kSenderLockedText)});
      break;
    // No reply here: the sender was told when the lock fell, and answering again would let a
    // locked sender draw a message out for each one sent in.
    case PairingVerdictKind::sender_already_locked:
      break;
    case PairingVerdictKind::code_retired:
      // Retiring the code ends pairing for all senders, not just this one, until a new code is put
      // into the state.
      state.pairingCode.reset();
      state.pairingCodeIssuedAt.reset();
      out.push_back({Outgoing::Kind::reply, message.sender, std::string(kCodeRetiredText)});
      break;
    case PairingVerdictKind::counted:
      out.push_back({Outgoing::Kind::reply, message.sender,
                     "That code is not right. " + std::to_string(verdict.tries_left) + " attempts left."});
      break;
  }
}

struct PollerRegistry {
  std::mutex mutex;
  std::vector<platform::TaskHandle> loops;
};

// A function-local static is built on first use and its initialization is thread-safe, so no
// start-up order has to be arranged.
PollerRegistry& poller_registry() {
  static PollerRegistry registry;
  return registry;
}

void log_cycle_failure(std::string_view id, const Error& error) {
  diagnostic_line("adapters", std::string(id) + " poll failed: " + error.code + " " + error.message);
}

void run_adapter_poll_loop(const std::string& id, std::uint64_t poll_seconds, std::stop_token stop) {
  PollMemory memory;
  const auto period = std::chrono::seconds(poll_seconds);
  // The schedule is kept as absolute times, so the length of a cycle does not add to the period.
  // With a 10-second period and a first cycle of 25 seconds, the next due times are 10 and 20,
  // both past, so two cycles follow at once; if they are quick, the loop then sleeps 5 seconds
  // until 30.
  auto next = platform::Clock::now();
  while (!stop.stop_requested()) {
    // A failure is logged and the loop goes on to its next tick. Errors that come while stopping
    // are left out, since a cancelled request is expected then.
    if (auto cycle = run_adapter_poll_cycle(id, memory, stop); !cycle && !stop.stop_requested())
      log_cycle_failure(id, cycle.error());
    // Missed ticks fire back to back until the schedule has caught up.
    next += period;
    const auto now = platform::Clock::now();
    // The sleep reports false when the stop cuts it short, which ends the loop at once rather than
    // after the full period.
    if (next > now && !platform::sleep_for(next - now, stop)) return;
  }
}

}  // namespace

// Callers can tell only two classes apart by code: the stop codes, and one upstream code for all
// the rest. The message is kept, so the detail still reaches the log.
Error normalize_outbound_error(Error error) {
  if (!is_stop_code(error.code)) error.code = std::string(kUpstreamCode);
  return error;
}

Result<std::string> adapter_http_request(const AdapterSpec& spec, const std::string& url, web::HeaderList headers,
                                         std::optional<std::string> body, std::string_view method,
                                         foundation::OutboundLease& lease, std::stop_token stop) {
  ZORVIK_TRY(lease_held(lease));
  // The declared origin is the only place the owner's token may go: a rendered URL that left it
  // is refused before anything is resolved.
  const auto declared = web::validate_outbound_url(spec.send.url.substr(0, spec.send.url.find_first_of("/?#", 8)));
  const auto rendered = web::validate_outbound_url(url);
  if (!declared || !rendered || declared->origin != rendered->origin) {
    wipe_headers(headers);
    return fail(tool_error_new(kAdapterInvalidSpec, "the rendered adapter url left the declared origin"));
  }
  web::OutboundRequest request;
  request.url = url;
  request.headers = std::move(headers);
  // A body passed along with GET is not sent. For the others, PUT is matched by name and any other
  // method goes out as POST.
  if (method == "GET") {
    request.method = web::OutboundMethod::get;
  } else {
    if (!body) {
      wipe_headers(request.headers);
      return fail(tool_error_new(kAdapterInvalidSpec, "POST/PUT adapter request requires a body"));
    }
    request.method = method == "PUT" ? web::OutboundMethod::put : web::OutboundMethod::post;
    // Only a default: a content type declared in the adapter's own headers wins.
    if (!web::find_header_value(request.headers, "Content-Type"))
      request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto response = web::outbound_with_total_deadline(request, adapter_bounds(), lease, stop);
  // Both wipes come before the response is examined, so they also cover a failed exchange. The url
  // wiped is the request's copy; the caller wipes its own.
  wipe_headers(request.headers);
  secure_wipe(request.url);
  if (!response) return fail(normalize_outbound_error(response.error()));
  ZORVIK_TRY(lease_held(lease));
  if (response->status < 200 || response->status > 299)
    return fail(
        tool_error_with_message(kUpstreamCode, "adapter endpoint returned HTTP " + std::to_string(response->status)));
  // Remote bytes may not be valid UTF-8; they are made so here, before JSON parsing or any other
  // text handling sees them.
  std::string text = unicode::to_valid_utf8(response->body);
  ZORVIK_TRY(lease_held(lease));
  return text;
}

Result<void> adapter_send_text(std::string_view id, std::string_view text) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(normalize_outbound_error(lease.error()));
  auto spec = ZORVIK_TRY(load_adapter_spec(id));
  auto state = ZORVIK_TRY(load_adapter_state(id));
  if (!state.ownerConversation)
    return fail(tool_error_with_message(kNotPairedCode, spec.displayName + " has no owner conversation bound yet"));
  ZORVIK_TRY(lease_held(*lease));
  auto secret = read_adapter_credential(id);
  if (!secret) return fail(secret.error());
  ZORVIK_TRY(lease_held(*lease));
  std::string sent = strip_control_markup(text);
  // A text that was nothing but control markup would go out empty, so a fixed notice takes its
  // place. A text that was empty from the start is passed on as it is.
  if (sent.empty() && !text.empty()) sent = std::string(kMarkupOnlyText);
  ZORVIK_TRY(send_rendered(spec, secret->view(), *state.ownerConversation, sent, *lease));
  // An error from this last check does not mean the text was not delivered, because the send has
  // already succeeded; a caller that retries may send it twice.
  return lease_held(*lease);
}

std::vector<InboundAdapterMessage> extract_adapter_messages(const Json& response, const ReceiveSpec& receive) {
  std::vector<InboundAdapterMessage> out;
  const Json* list = lookup_reply_path(response, receive.messagesPath);
  // A missing list, or a value that is not an array, counts as no messages and not as a failure.
  if (!list || !list->is_array()) return out;
  std::size_t examined = 0;
  for (const Json& element : *list) {
    if (examined++ == kMaxListed) break;
    auto id = identity_text(lookup_reply_path(element, receive.idPath));
    auto sender = identity_text(lookup_reply_path(element, receive.senderPath));
    const Json* text = lookup_reply_path(element, receive.textPath);
    if (!id || !sender || id->empty() || sender->empty() || !text || !text->is_string()) continue;
    const std::string& body = text->get_ref<const std::string&>();
    if (unicode::trim_white_space(body).empty()) continue;
    // The blank test uses the trimmed text, but the original is kept, cut by Unicode scalars
    // rather than bytes so that no character is split.
    out.push_back({std::move(*id), std::move(*sender), std::string(unicode::take_scalars(body, kMaxTextChars))});
  }
  return out;
}

// Memory and state move together: the handled ids change only after the state was saved, or when
// nothing was new. An error or a lost race before that leaves both untouched, so the same messages
// are judged again in the next cycle.
Result<void> run_adapter_poll_cycle(std::string_view id, PollMemory& memory, std::stop_token stop) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(normalize_outbound_error(lease.error()));
  auto spec = ZORVIK_TRY(load_adapter_spec(id));
  // An adapter that can only send has nothing to poll, which is a success and not an error.
  if (!spec.receive) return {};
  // Used only to fill the conversation and cursor into the request; decisions are made on a later
  // read, as the request may take many seconds.
  auto listed_state = ZORVIK_TRY(load_adapter_state(id));
  ZORVIK_TRY(lease_held(*lease));
  auto secret = read_adapter_credential(id);
  if (!secret) return fail(secret.error());
  ZORVIK_TRY(lease_held(*lease));

  const std::string conversation = listed_state.ownerConversation.value_or("");
  const std::string cursor = listed_state.cursor.value_or("");
  std::string url = render_url_template(spec.receive->url, secret->view(), conversation, cursor);
  auto listing =
      adapter_http_request(spec, url, render_headers(spec.receive->headers, secret->view(), conversation, cursor),
                           std::nullopt, "GET", *lease, stop);
  secure_wipe(url);
  // The secret is not needed past the listing, and wiping it here keeps it out of memory while
  // messages are judged and replies go out.
  secret->wipe();
  if (!listing) return fail(listing.error());
  ZORVIK_TRY(lease_held(*lease));
  auto parsed = parse_json_strict(*listing);
  if (!parsed) return fail(tool_error_with_message(kUpstreamCode, "response is not JSON: " + parsed.error().message));

  std::vector<InboundAdapterMessage> listed = extract_adapter_messages(*parsed, *spec.receive);
  // Holds the ids of this listing alone and replaces the remembered set, which therefore stays
  // within one listing's size. With 1 and 2 handled and a listing of 2 and 3, only 3 is fresh, the
  // cursor becomes 3, and the memory becomes 2 and 3. An id that leaves the listing and comes back
  // later counts as new.
  std::set<std::string> seen;
  std::vector<InboundAdapterMessage> fresh;
  for (const auto& message : listed) {
    seen.insert(message.id);
    if (!memory.handled.contains(message.id)) fresh.push_back(message);
  }
  ZORVIK_TRY(lease_held(*lease));
  if (fresh.empty()) {
    memory.handled = std::move(seen);
    return {};
  }

  // The decision is made on the state read again now; it is saved only if the file still holds
  // that state, so a code minted or a cursor moved meanwhile is never lost (the messages then
  // come again next cycle). No lock is held across a request.
  const AdapterState before = ZORVIK_TRY(load_adapter_state(id));
  AdapterState after = before;
  const std::uint64_t now_ms = current_time_ms();
  SecretString key;
  // The key is fetched only when a code could be matched. Otherwise it stays empty and is never
  // used, because decide returns earlier when there is an owner or no code, and it never adds a
  // code itself.
  if (!before.ownerSender && before.pairingCode) key = ZORVIK_TRY(pairing_seal_key());
  std::vector<Outgoing> outgoing;
  for (const auto& message : fresh) {
    ZORVIK_TRY(lease_held(*lease));
    decide(message, after, now_ms, key, outgoing);
  }
  // The listing cannot be empty here, as a fresh message came from it. The cursor follows the last
  // accepted element in the endpoint's order, whether or not that one was fresh.
  after.cursor = listed.back().id;
  ZORVIK_TRY(lease_held(*lease));
  {
    // The lock spans the read, the comparison and the save, so no other holder of it can change
    // the state between the check and the write. It is released before the replies, which are
    // slow.
    auto lock = lock_adapter(id);
    auto current = ZORVIK_TRY(load_adapter_state(id));
    if (current != before) return {};
    ZORVIK_TRY(save_adapter_state(id, after));
  }
  memory.handled = std::move(seen);
  ZORVIK_TRY(lease_held(*lease));

  for (const Outgoing& item : outgoing) {
    if (item.kind == Outgoing::Kind::owner_message) {
      const auto report = foundation::scan_prompt_injection(item.text, "adapter_inbound");
      // Neither branch acts on the owner's text. A flagged message is recorded with the adapter's
      // name alone, any other with a hash, so the two can be told apart in the log without storing
      // what was written.
      if (report.recommendation == foundation::ScanRecommendation::block)
        append_adapter_event(id, "channel_adapter.dropped_injection",
                             "Dropped adapter message flagged as prompt-injection", Json{{"adapter", std::string(id)}});
      else
        append_adapter_event(id, "channel_adapter.owner_dispatch_denied",
                             "Denied an authored-adapter inbound dispatch without typed owner binding",
                             Json{{"adapter", std::string(id)}, {"messageSha256", sha256_hex_text(item.text)}});
      continue;
    }
    if (stop.stop_requested()) return {};
    auto sent = send_reply(id, item.sender, item.text);
    // An ordinary send failure is passed over so that the other recipients still get their
    // replies. The state is already saved, so a lost reply is not sent again.
    if (!sent && is_stop_code(sent.error().code)) return fail(sent.error());
  }
  return {};
}

// Expects no loops to be running: it does not look for earlier ones, so a second call without
// stop_adapter_pollers in between would give each adapter two. An adapter that cannot be loaded is
// skipped without holding back the others.
void start_adapter_pollers() {
  auto ids = list_adapter_ids();
  if (!ids) {
    diagnostic_line("adapters", "could not list adapters: " + ids.error().message);
    return;
  }
  for (const auto& id : *ids) {
    auto spec = load_adapter_spec(id);
    if (!spec) {
      diagnostic_line("adapters", "skipping " + id + ": " + spec.error().code + " " + spec.error().message);
      continue;
    }
    if (!spec->receive) continue;
    auto state = load_adapter_state(id);
    if (!state || !state->enabled) continue;
    // Copied into the loop, so a changed interval takes effect only when the pollers are started
    // again, while the rest of the declaration is read anew in each cycle.
    const std::uint64_t poll_seconds = spec->pollSeconds;
    auto handle = platform::spawn_blocking(
        "adapter-" + id, [id, poll_seconds](std::stop_token stop) { run_adapter_poll_loop(id, poll_seconds, stop); });
    if (!handle.valid()) {
      diagnostic_line("adapters", "could not start the poll loop of " + id);
      continue;
    }
    PollerRegistry& registry = poller_registry();
    std::lock_guard lock(registry.mutex);
    registry.loops.push_back(std::move(handle));
  }
}

void stop_adapter_pollers() {
  std::vector<platform::TaskHandle> loops;
  {
    PollerRegistry& registry = poller_registry();
    std::lock_guard lock(registry.mutex);
    // The handles are taken out under the lock and joined without it, so a loop that is slow to
    // end does not block the other users of the registry. From here on running_adapter_pollers no
    // longer counts these loops, even while they wind down.
    loops.swap(registry.loops);
  }
  // All loops are told to stop before the first join, so they end side by side and the wait is
  // about that of the slowest, not the sum.
  for (auto& loop : loops) loop.request_stop();
  for (auto& loop : loops) loop.join();
}

std::size_t running_adapter_pollers() {
  PollerRegistry& registry = poller_registry();
  std::lock_guard lock(registry.mutex);
  std::size_t running = 0;
  for (const auto& loop : registry.loops)
    if (!loop.done()) ++running;
  return running;
}

}  // namespace zorvik::channels
