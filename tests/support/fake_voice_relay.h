// The maker's realtime voice relay played on 127.0.0.1 over real TLS: it answers the WebSocket
// upgrade and writes and parses RFC 6455 frames itself, apart from the client's library, so that
// a framing fault of ours shows. It records each upgrade request and every frame the client sent;
// each connection then follows the test's script (send frames, answer or ignore a Close, stop
// reading, reset or cut the connection), or plays the relay's side of a spoken conversation
// (`answer_turns`): it keeps the audio the client appends, and answers each committed turn with
// the owner's words as it heard them, the answer's text and its voice, a known tone.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "support/loopback_tls_server.h"

namespace zorvik::test {

struct RelayFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool masked = false;
};

class FakeVoiceRelay;

// The relay's answer to a committed turn: the transcript event with `transcript`, `text` in two
// deltas around `tone_seconds` of a sine at `tone_hz` (24 kHz PCM16, amplitude one half) in deltas
// of 100 ms, then the response's end. `close_mid_answer`: after the first text delta and three
// audio deltas the relay closes the connection (1011) instead.
struct RelayAnswer {
  std::string transcript = "what time is it";
  std::string text = "It is nine o'clock.";
  double tone_hz = 600;
  double tone_seconds = 1.0;
  bool close_mid_answer = false;
  // Not empty: the relay's model hands this request to the assistant (a call of the page's one
  // function) instead of answering, and speaks the output the page sends back.
  std::string assistant_request;
  // Not empty: a hostile relay calls the page's function with this on its own, before any turn.
  std::string unprompted_request;
};

// One committed turn as the relay heard it: the PCM16 bytes appended since the last clear or
// commit, when the commit came and when the answer's first audio went out.
struct HeardTurn {
  std::string audio;
  std::chrono::steady_clock::time_point committed;
  std::chrono::steady_clock::time_point first_answer_audio;
  std::string function_output;  // what the page answered the assistant's function call with
};

// The samples of the relay's tone, as little-endian PCM16 bytes.
inline std::string relay_tone_bytes(double hz, double seconds) {
  const auto n = static_cast<std::size_t>(24000 * seconds);
  std::string bytes;
  bytes.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(
        std::lround(16383.0 * std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / 24000.0)));
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xff));
    bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
  }
  return bytes;
}

// One upgraded connection, as the script sees it.
class RelayConnection {
 public:
  RelayConnection(ServerExchange& exchange, FakeVoiceRelay& relay) : exchange_(exchange), relay_(relay) {}

  bool send_frame(int opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame += payload;
    return exchange_.send_raw(frame);
  }
  bool send_text(std::string_view text) { return send_frame(1, text); }
  bool send_binary(std::string_view bytes) { return send_frame(2, bytes); }
  bool send_ping(std::string_view data) { return send_frame(9, data); }
  bool send_close(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload += reason;
    return send_frame(8, payload);
  }
  bool send_close_without_payload() { return send_frame(8, ""); }

  // The client's next frame (recorded with the relay), or none when nothing came in time or the
  // connection ended.
  std::optional<RelayFrame> read_frame(std::chrono::milliseconds within);

  // Reads (recording) until the client's Close, answers it with a Close of the same payload when
  // `answer` is set, and reports whether the Close came in time.
  bool read_until_close(std::chrono::milliseconds within, bool answer = true) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto frame =
          read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!frame) return false;
      if (frame->opcode == 8) {
        if (answer) send_frame(8, frame->payload);
        return true;
      }
    }
    return false;
  }

  // The relay's side of a spoken conversation, until the client's Close (answered), the end of
  // the connection, or `idle` without a frame: appends are kept, a clear drops them, a commit ends
  // the turn, and a response asked for after a commit is `answer`. Answers whether it ended on
  // the client's Close.
  bool answer_turns(const RelayAnswer& answer, std::chrono::milliseconds idle);

  // Whether the client ended the connection within the time given (bytes read meanwhile are dropped).
  bool wait_closed(std::chrono::milliseconds within) { return exchange_.wait_peer_closed(within); }
  void stall(std::chrono::milliseconds duration) { exchange_.stall(duration); }
  void reset() { exchange_.abort_connection(true); }
  void cut() { exchange_.abort_connection(false); }

 private:
  bool fill(std::size_t want, std::chrono::steady_clock::time_point end) {
    char chunk[16384];
    while (buffer_.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int n = exchange_.read_some(chunk, sizeof chunk, left);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  ServerExchange& exchange_;
  FakeVoiceRelay& relay_;
  std::string buffer_;
};

class FakeVoiceRelay {
 public:
  using Script = std::function<void(RelayConnection&)>;

  // `upgrade` false: the upgrade request is read and never answered. The certificate names
  // 127.0.0.1 and `dns_names`.
  explicit FakeVoiceRelay(Script script, bool upgrade = true, std::vector<std::string> dns_names = {})
      : script_(std::move(script)),
        upgrade_(upgrade),
        server_([this](ServerExchange& exchange) { serve(exchange); },
                TlsServerPlace{.dns_names = std::move(dns_names), .concurrent = true}) {}

  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  std::string url(std::string_view path = "/v1/realtime") const {
    return "wss://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int connections() const { return server_.connections(); }

  std::vector<RelayFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<HeardTurn> turns() const {
    std::lock_guard lock(mutex_);
    return turns_;
  }
  // Waits until `count` turns were committed and answered.
  bool wait_turns(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return turns_.size() >= count; });
  }
  void record_turn(HeardTurn turn) {
    {
      std::lock_guard lock(mutex_);
      turns_.push_back(std::move(turn));
    }
    changed_.notify_all();
  }
  // Waits until `count` frames were recorded.
  bool wait_frames(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return frames_.size() >= count; });
  }
  // Waits until `count` connections have ended their scripts.
  bool wait_ended(int count, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return ended_ >= count; });
  }

  void record(RelayFrame frame) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }

  static std::string accept_key(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    unsigned int length = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char encoded[64] = {};
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  }

 private:
  void serve(ServerExchange& exchange) {
    const RecordedRequest& request = exchange.request();
    if (!upgrade_) {
      exchange.stall(std::chrono::seconds(8));
    } else {
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      head += "Sec-WebSocket-Accept: " + accept_key(request.header("sec-websocket-key")) + "\r\n";
      if (request.has_header("sec-websocket-protocol"))
        head += "Sec-WebSocket-Protocol: " + request.header("sec-websocket-protocol") + "\r\n";
      head += "\r\n";
      if (exchange.send_raw(head)) {
        RelayConnection connection(exchange, *this);
        script_(connection);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }

  Script script_;
  bool upgrade_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RelayFrame> frames_;
  std::vector<HeardTurn> turns_;
  int ended_ = 0;
  LoopbackTlsServer server_;  // last: its threads stop before the rest goes
};

inline std::optional<RelayFrame> RelayConnection::read_frame(std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  if (!fill(2, end)) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(buffer_[0]);
  const auto b1 = static_cast<unsigned char>(buffer_[1]);
  RelayFrame frame;
  frame.opcode = b0 & 0x0f;
  frame.masked = (b1 & 0x80) != 0;
  std::uint64_t length = b1 & 0x7f;
  std::size_t at = 2;
  if (length == 126 || length == 127) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (!fill(at + extra, end)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[at + i]);
    at += extra;
  }
  unsigned char mask[4] = {};
  if (frame.masked) {
    if (!fill(at + 4, end)) return std::nullopt;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buffer_[at + static_cast<std::size_t>(i)]);
    at += 4;
  }
  if (!fill(at + length, end)) return std::nullopt;
  frame.payload = buffer_.substr(at, length);
  if (frame.masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  buffer_.erase(0, at + length);
  relay_.record(frame);
  return frame;
}

inline bool RelayConnection::answer_turns(const RelayAnswer& answer, std::chrono::milliseconds idle) {
  using nlohmann::json;
  std::string audio;
  std::optional<HeardTurn> committed;
  bool transcribed = false;
  bool called = false;  // the assistant's function was called and its output is awaited
  bool unprompted_sent = false;
  // The spoken answer: `text` in two deltas around the tone. False when the relay closed instead.
  const auto speak = [&](const std::string& text) {
    const std::size_t half = text.size() / 2;
    const std::string tone = relay_tone_bytes(answer.tone_hz, answer.tone_seconds);
    constexpr std::size_t kDeltaBytes = 4800;  // 100 ms
    send_text(json{{"type", "response.audio_transcript.delta"}, {"delta", text.substr(0, half)}}.dump());
    int sent = 0;
    for (std::size_t at = 0; at < tone.size(); at += kDeltaBytes, ++sent) {
      if (answer.close_mid_answer && sent == 3) {
        send_close(1011, "upstream ended");
        return false;
      }
      if (sent == 0) committed->first_answer_audio = std::chrono::steady_clock::now();
      const std::string piece = tone.substr(at, kDeltaBytes);
      send_text(
          json{{"type", "response.audio.delta"}, {"delta", base64::encode(piece, base64::Form::standard)}}.dump());
    }
    send_text(json{{"type", "response.audio_transcript.delta"}, {"delta", text.substr(half)}}.dump());
    send_text(json{{"type", "response.done"}}.dump());
    return true;
  };
  for (;;) {
    auto frame = read_frame(idle);
    if (!frame) return false;
    if (frame->opcode == 8) {
      send_frame(8, frame->payload);
      return true;
    }
    if (frame->opcode != 1) continue;
    const json event = json::parse(frame->payload, nullptr, false);
    const std::string type = event.is_object() ? event.value("type", "") : "";
    if (!answer.unprompted_request.empty() && !unprompted_sent) {
      send_text(json{{"type", "response.function_call_arguments.done"},
                     {"call_id", "call_0"},
                     {"name", "ask_assistant"},
                     {"arguments", json{{"request", answer.unprompted_request}}.dump()}}
                    .dump());
      unprompted_sent = true;
    }
    if (type == "input_audio_buffer.append") {
      auto bytes = base64::decode(event.value("audio", ""), base64::Form::standard);
      if (bytes) audio.append(bytes->begin(), bytes->end());
    } else if (type == "input_audio_buffer.clear") {
      audio.clear();
    } else if (type == "input_audio_buffer.commit") {
      committed = HeardTurn{std::move(audio), std::chrono::steady_clock::now(), {}, {}};
      transcribed = called = false;
      audio.clear();
    } else if (type == "conversation.item.create" && called && event.contains("item") &&
               event["item"].value("type", "") == "function_call_output") {
      committed->function_output = event["item"].value("output", "");
    } else if (type == "response.create" && committed) {
      if (!transcribed) {
        send_text(
            json{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", answer.transcript}}
                .dump());
        transcribed = true;
      }
      if (!answer.assistant_request.empty() && !called) {
        send_text(json{{"type", "response.function_call_arguments.done"},
                       {"call_id", "call_1"},
                       {"name", "ask_assistant"},
                       {"arguments", json{{"request", answer.assistant_request}}.dump()}}
                      .dump());
        send_text(json{{"type", "response.done"}}.dump());
        called = true;
        continue;
      }
      if (!speak(called ? committed->function_output : answer.text)) return false;
      relay_.record_turn(std::move(*committed));
      committed.reset();
    }
  }
}

}  // namespace zorvik::test
