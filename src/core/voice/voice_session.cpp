/*
 * Keeps realtime voice sessions: it dials a relay over WebSocket, registers the session and
 * carries traffic both ways. An outbound message goes from voice_session_send into the session's
 * bounded channel, and run_writer, on its own thread, takes it out and writes it to the socket.
 * Inbound frames arrive in the callbacks of reader_events, which turn them into events for the
 * app. The registry entry holds the QueueSender, so removing the entry, by the pages or by the
 * reader, closes the channel; that ends the writer, which then closes the socket.
 */
#include "core/voice/voice_session.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/keyed_registry.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "base/version.h"
#include "core/foundation/audit.h"
#include "core/foundation/service_config.h"
#include "core/voice/mic_capture.h"
#include "platform/websocket_client.h"

namespace zorvik::voice {

namespace {

using platform::Clock;

Error voice_error(std::string_view kind, std::string message) {
  return tool_error_with_message(kind, std::move(message));
}

Error send_failed_error() { return voice_error("send_failed", "send queue closed: channel closed"); }

// The outbound side of one session. Hand-overs take the queue out of the registry and wait for
// room under the session's own lock, so that a relay that stops reading holds up its own
// senders only; the lock keeps the order in which they came.
struct OutboundMessage {
  std::uint64_t lease_epoch = 0;  // the stop's, when it was queued: a message queued before an engage is dropped
  std::string text;
};

// Shared by the registry's QueueSender, the writer thread and whichever send is in progress, so it
// outlives the registry entry until the last of them lets go. The socket is set before the writer
// starts and is not reassigned afterwards, which is why it is read without send_lock.
struct SessionQueue {
  platform::Channel<OutboundMessage> channel{kQueueCapacity};
  std::mutex send_lock;
  std::shared_ptr<platform::WebSocketSession> socket;
};

// The registry's one sending handle: when the entry goes, the queue closes (waking a sender that
// waits for room) and the connection is cut should the writer not get its Close out in time.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<SessionQueue> queue) : queue_(std::move(queue)) {}
  // Moving leaves the source's pointer null, so its destructor releases nothing and the queue is
  // closed once, by the handle that ends up holding it.
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      // The queue held so far must be closed before its pointer is overwritten; a plain pointer
      // assignment would leave its writer waiting on an open channel.
      release();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueSender() { release(); }
  const std::shared_ptr<SessionQueue>& queue() const { return queue_; }

 private:
  void release() {
    if (!queue_) return;
    // Closing the channel lets the writer drain what is queued and finish; the cut only bounds how
    // long that may take, 5 s by kCloseCut.
    queue_->channel.close();
    if (queue_->socket) queue_->socket->cut_after(kCloseCut);
    queue_.reset();
  }
  std::shared_ptr<SessionQueue> queue_;
};

struct VoiceSession {
  std::string relay_url;
  std::string model;
  QueueSender sender;
};

KeyedRegistry<VoiceSession>& registry() {
  // Built at the first call, which C++ makes safe when several threads arrive at once.
  static KeyedRegistry<VoiceSession> sessions;
  return sessions;
}

// What the reader needs, filled in once the session is open; the reader waits for `ready`
// before its first report so that the "opened" record comes first.
struct ReaderState {
  std::string session_id;
  foundation::AppHandle app;
  Clock::time_point start;
  std::shared_future<void> ready;
};

// Dropping the taken entry destroys its QueueSender, which closes the queue and so ends the
// writer. When close_voice_session has already removed the entry there is nothing to take, and the
// result is ignored.
void end_of_reader(const ReaderState& state) { registry().take(state.session_id); }

// Each callback holds its own reference to the state, so the state lives as long as the callbacks
// do, even after open_voice_session has returned.
platform::WebSocketEvents reader_events(std::shared_ptr<ReaderState> state) {
  platform::WebSocketEvents events;
  events.on_text = [state](std::string text) {
    // Waits until open_voice_session leaves. By then `start` is written and the session is
    // registered; a callback that ran earlier could try to remove the entry before it was put,
    // leaving a dead session in the registry.
    state->ready.wait();
    emit_voice_event(state->app, state->session_id, "text", text, std::nullopt);
  };
  events.on_binary = [state](std::string bytes) {
    state->ready.wait();
    // The event payload is JSON text and cannot hold raw bytes, so binary frames travel as base64
    // in their own member.
    emit_voice_event(state->app, state->session_id, "binary", std::nullopt,
                     base64::encode(bytes, base64::Form::standard));
  };
  events.on_close = [state](std::optional<platform::WebSocketClose> close) {
    state->ready.wait();
    // A close with code 1000 and reason "bye" reads "1000: bye"; a connection that ended without a
    // Close frame reads "no_close_frame".
    const std::string reason =
        close ? std::to_string(close->code) + ": " + close->reason : std::string("no_close_frame");
    append_voice_audit("voice.session.closed", reason, state->start);
    emit_voice_event(state->app, state->session_id, "close", reason, std::nullopt);
    end_of_reader(*state);
  };
  events.on_error = [state](std::string description) {
    state->ready.wait();
    append_voice_audit("voice.session.failed", description, state->start);
    emit_voice_event(state->app, state->session_id, "error", description, std::nullopt);
    end_of_reader(*state);
  };
  // Reports nothing and only removes the entry; if a close or error callback has already done so,
  // this changes nothing.
  events.on_end = [state] {
    state->ready.wait();
    end_of_reader(*state);
  };
  return events;
}

// Runs until the channel yields no more values or a send fails. Both ways out pass through the two
// closes at the end.
void run_writer(const std::shared_ptr<SessionQueue>& queue, std::stop_token stop) {
  for (;;) {
    auto next = queue->channel.recv(stop);
    if (next.status != platform::RecvStatus::value) break;
    // A message queued under an earlier stop epoch is skipped, not treated as a failure: the
    // session stays open and later messages still go out.
    if (foundation::outbound_lease_stop(next.value->lease_epoch)) continue;
    if (!queue->socket->send_text(std::move(next.value->text))) break;
  }
  queue->socket->close();
  // Matters after a failed send, when the channel is still open: closing it makes senders that
  // wait for room fail with "send_failed", since nobody will take messages out any more.
  queue->channel.close();
}

// Takes an unsigned char so that bytes of 0x80 and above compare as large values and fall through
// to percent-encoding.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Result<VoiceOpenOpts> read_voice_open_opts(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "VoiceOpenOpts"));
  VoiceOpenOpts opts;
  for (auto [key, into] : {std::pair{"relay_url", &opts.relay_url}, std::pair{"model", &opts.model}}) {
    auto text = ZORVIK_TRY(json_field::optional_string(value, key));
    *into = std::move(text);
  }
  // A missing token is no error here: it stays empty, and open_voice_session refuses it by its
  // length check.
  if (value.contains("bearer_token")) {
    opts.bearer_token = ZORVIK_TRY(json_field::string(value, "bearer_token"));
  }
  return opts;
}

OrderedJson to_json(const VoiceSessionInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["session_id"] = info.session_id;
  out["relay_url"] = info.relay_url;
  out["model"] = info.model;
  return out;
}

std::string dialled_address(std::string_view relay, std::string_view model) {
  std::string out(relay);
  out += relay.find('?') == std::string_view::npos ? "?model=" : "&model=";
  for (unsigned char c : model) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Error unknown_session_error(std::string_view session_id) {
  return voice_error("unknown_session",
                     fmt::format("no voice session with id {}. Was it closed already, or never opened?", session_id));
}

// Makes every check on the options before any connection is tried, then connects, starts the
// writer, audits and registers, in that order. An early return leaves no registry entry behind.
Result<VoiceSessionInfo> open_voice_session(const VoiceOpenOpts& opts, foundation::AppHandle app) {
  ZORVIK_TRY(take_voice_lease());
  if (opts.bearer_token.size() < 20)
    return fail(voice_error("ws_handshake_failed",
                            "bearer token is too short — load from Keychain via wizard_load_credentials"));
  const std::string model = opts.model.value_or("gpt-realtime");
  // An address in the options wins over the configured one; with neither, the open fails before
  // anything is dialled.
  std::optional<std::string> relay = opts.relay_url ? opts.relay_url : foundation::realtime_relay_url();
  if (!relay) return fail(voice_error("invalid_url", foundation::not_configured_message("The realtime voice relay")));
  // The bearer travels in the handshake, so it never goes out over plain TCP.
  if (relay->starts_with("ws://"))
    return fail(
        voice_error("invalid_url", "relay_url must use wss:// (the bearer token is never sent over plain ws://)"));
  if (!relay->starts_with("wss://"))
    return fail(voice_error("invalid_url", "relay_url must start with ws:// or wss://"));
  const std::string dialled = dialled_address(*relay, model);
  auto target = platform::websocket_target(dialled);
  if (!target) return fail(voice_error("invalid_url", "URL not usable as request: " + target.error().message));
  platform::WebSocketOptions options;
  // The token is offered as a WebSocket subprotocol, which the handshake sends as a header value;
  // hence the check on the next line, before connecting.
  options.protocol = "bearer." + opts.bearer_token;
  if (auto ok = platform::check_header_value(options.protocol); !ok)
    return fail(voice_error("invalid_url", "bad bearer for header: " + ok.error().message));
  options.deadline = Clock::now() + connect_limit();
  options.max_message_bytes = kMaxRelayMessageBytes;
  options.thread_name = "voice-relay";

  // Created before the connection because the callbacks need it at once; `start` is filled in only
  // after the handshake, which is why they wait for `ready`.
  auto state = std::make_shared<ReaderState>();
  state->session_id = random_uuid_text();
  state->app = std::move(app);
  // Must be declared before `release`: locals are destroyed in reverse order, so the promise is
  // still alive when Release sets it. On success that happens after the session has been
  // registered.
  std::promise<void> ready;
  state->ready = ready.get_future().share();
  // Set on every way out, so that a reader never waits for an open that gave up.
  struct Release {
    std::promise<void>& ready;
    ~Release() { ready.set_value(); }
  } release{ready};

  auto socket = platform::connect_websocket(*target, std::move(options), reader_events(state));
  if (!socket) {
    if (socket.error().timed_out)
      return fail(
          voice_error("ws_handshake_failed", fmt::format("connect timed out after {}s", kConnectLimit.count())));
    return fail(voice_error("ws_handshake_failed", socket.error().description));
  }

  auto queue = std::make_shared<SessionQueue>();
  queue->socket = *socket;
  // The lambda holds its own reference to the queue, so the queue lasts until the writer returns.
  // The handle is detached; closing the channel is what ends the thread.
  platform::TaskHandle writer =
      platform::spawn_blocking("voice-writer", [queue](std::stop_token stop) { run_writer(queue, stop); });
  writer.detach();

  // Taken after the handshake, so the ageMs of later audit records counts the time the session was
  // open, without the time spent connecting.
  state->start = Clock::now();
  append_voice_audit("voice.session.opened", "connected", state->start);
  VoiceSessionInfo info{state->session_id, dialled, model};
  // From here on senders can find the session. The entry keeps the dialled address, so
  // list_voice_sessions reports the same one as this reply.
  registry().put(info.session_id, VoiceSession{dialled, model, QueueSender(queue)});
  return info;
}

Result<void> voice_session_send(std::string_view session_id, std::string message) {
  // The epoch is taken before any waiting. A message that waits for room while the stop is engaged
  // therefore still carries the older epoch, and the writer can tell it must be dropped.
  const auto lease = ZORVIK_TRY(take_voice_lease());
  // Copies the shared pointer out, so the wait for room happens outside the registry read and the
  // queue survives a removal of the entry meanwhile.
  auto queue = registry().read(session_id, [](const VoiceSession& s) { return s.sender.queue(); });
  if (!queue) return fail(unknown_session_error(session_id));
  std::lock_guard order((*queue)->send_lock);
  // Fails when the channel was closed after the lookup, by a removal of the session or by a writer
  // that stopped.
  if (!(*queue)->channel.send(OutboundMessage{lease.epoch(), std::move(message)})) return fail(send_failed_error());
  return {};
}

Result<void> voice_append_input_audio(std::string_view session_id, std::string_view audio_b64) {
  // The decoded bytes are discarded; only validity counts. The standard alphabet has no quote,
  // backslash or control character, so the text can be spliced into the JSON below without
  // escaping.
  if (auto decoded = base64::decode(audio_b64, base64::Form::standard); !decoded)
    return fail(voice_error("invalid_audio_b64", "audio payload is not valid base64: " + decoded.error().message));
  std::string message = R"({"type":"input_audio_buffer.append","audio":")";
  message += audio_b64;
  message += "\"}";
  return voice_session_send(session_id, std::move(message));
}

// A snapshot: a session listed here may be gone by the time the caller uses its id.
std::vector<VoiceSessionInfo> list_voice_sessions() {
  std::vector<VoiceSessionInfo> out;
  registry().for_each([&](const std::string& id, const VoiceSession& s) { out.push_back({id, s.relay_url, s.model}); });
  return out;
}

Result<void> close_voice_session(std::string_view session_id) {
  // The taken entry is a temporary that dies with the condition, which closes the queue. A second
  // close of the same id finds nothing and gets "unknown_session".
  if (!registry().take(session_id)) return fail(unknown_session_error(session_id));
  return {};
}

// The kind "voice.session.closed" with the reason "1000: bye" gives the summary "Voice session
// closed: 1000: bye" at severity "info". The result of the append is dropped, so a failed audit
// does not hold up the session's end.
void append_voice_audit(std::string_view kind, std::string_view reason, Clock::time_point start) {
  const auto dot = kind.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? kind : kind.substr(dot + 1);
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  event.severity = kind.ends_with("failed") ? "warning" : "info";
  // Cut by scalars, not bytes, so no multi-byte character is split; the details keep a longer
  // piece, 240.
  event.summary = fmt::format("Voice session {}: {}", last, unicode::take_scalars(reason, 160));
  event.surface = "voice";
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  event.details = Json{{"reason", std::string(unicode::take_scalars(reason, 240))}, {"ageMs", age.count()}};
  event.appVersion = std::string(kAppVersion);
  (void)foundation::append_audit_event(std::move(event));
}

void emit_voice_event(const foundation::AppHandle& app, std::string_view session_id, std::string_view kind,
                      std::optional<std::string_view> text, std::optional<std::string_view> bytes_b64) {
  if (!app) return;
  // Both `text` and `bytes_b64` are present in the payload, null when unused. Invalid UTF-8 from
  // the relay is replaced when the payload is dumped, where the library's default would throw.
  OrderedJson payload = OrderedJson::object();
  payload["session_id"] = session_id;
  payload["kind"] = kind;
  payload["text"] = text ? OrderedJson(*text) : OrderedJson(nullptr);
  payload["bytes_b64"] = bytes_b64 ? OrderedJson(*bytes_b64) : OrderedJson(nullptr);
  (void)app->emit(kVoiceEventName, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace zorvik::voice
