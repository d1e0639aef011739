// Realtime voice sessions: one WebSocket to the maker's voice relay per session, opened for the
// pages, kept in one registry of the process. Outbound messages pass through a bounded queue to
// the session's writer; every frame the relay sends reaches the pages as "zorvik:voice-event".
// The commands in commands.cpp and the microphone capture (mic_capture.h) use it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"
#include "platform/runtime.h"

namespace zorvik::voice {

// The options of an open, under "opts" with snake_case members.
struct VoiceOpenOpts {
  std::optional<std::string> relay_url;  // none: the configured relay
  std::optional<std::string> model;      // none: "gpt-realtime"
  std::string bearer_token;
};
// Other members are ignored; a wrong type, or null for `bearer_token`, fails with the reader's text.
Result<VoiceOpenOpts> read_voice_open_opts(const Json& value);

struct VoiceSessionInfo {
  std::string session_id;
  std::string relay_url;  // the address dialled, with its model parameter
  std::string model;
};
OrderedJson to_json(const VoiceSessionInfo& info);

inline const foundation::ShellEvent kVoiceEventName{"zorvik:voice-event"};
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::chrono::seconds kConnectLimit{15};
// Longest incoming message: the relay's audio deltas are a few tens of kilobytes.
inline constexpr std::size_t kMaxRelayMessageBytes = 4u << 20;
// After a close by the pages, how long the writer may take to hand its last messages and the
// Close to a relay that stopped reading before the connection is cut.
inline constexpr std::chrono::seconds kCloseCut{5};

// The connect step's limit in this build (kConnectLimit in the program).
std::chrono::milliseconds connect_limit();

// "<relay>?model=<model>" ("&" when the relay already has a query), the model percent-encoded
// byte by byte but for ASCII letters, digits and "-._~".
std::string dialled_address(std::string_view relay, std::string_view model);

// While the emergency stop is engaged nothing goes to the relay: opens and sends are refused with
// "input_halted", and messages queued before the engage are dropped by the writer, never sent.
//
// Opens a session and registers it; its frames go to `app` as events (dropped when none).
Result<VoiceSessionInfo> open_voice_session(const VoiceOpenOpts& opts, foundation::AppHandle app);
// Queues one text message for the session, waiting for room in a full queue.
Result<void> voice_session_send(std::string_view session_id, std::string message);
// Checks the chunk as standard padded base64 (before the lookup) and queues
// {"type":"input_audio_buffer.append","audio":"<chunk>"}.
Result<void> voice_append_input_audio(std::string_view session_id, std::string_view audio_b64);
std::vector<VoiceSessionInfo> list_voice_sessions();
// Removes the session, which closes its queue: the writer sends what was queued, then a Close.
Result<void> close_voice_session(std::string_view session_id);

// One audit record of a session's life: kind "voice.session.opened", ".closed" or ".failed".
void append_voice_audit(std::string_view kind, std::string_view reason, platform::Clock::time_point start);
// One "zorvik:voice-event" to every window; a failure to emit is dropped.
void emit_voice_event(const foundation::AppHandle& app, std::string_view session_id, std::string_view kind,
                      std::optional<std::string_view> text, std::optional<std::string_view> bytes_b64);

Error unknown_session_error(std::string_view session_id);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only; none puts the program's limit back.
void set_connect_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace test_seams
#endif

}  // namespace zorvik::voice
