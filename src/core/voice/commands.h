// The pages' voice commands: realtime sessions to the voice relay (open, send an event, send
// audio, list, close), the microphone captures that feed them (start, stop, pause, status, echo
// cancellation), the playback of the assistant's voice (start, enqueue, clear, status, stop) and
// dictation (start, cancel, stop with upload), with their rows for the command table. Failures answer {"kind",
// "message"}.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::voice {

foundation::CommandOutcome voice_session_open_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_session_send_event_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_session_send_audio_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_session_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_session_close_body(const foundation::CommandRequest& call);

foundation::CommandOutcome voice_mic_start_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_mic_stop_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_mic_set_paused_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_mic_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_mic_apm_status_body(const foundation::CommandRequest& call);

foundation::CommandOutcome voice_playback_start_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_playback_enqueue_pcm_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_playback_clear_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_playback_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_playback_stop_body(const foundation::CommandRequest& call);

foundation::CommandOutcome voice_transcribe_start_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_transcribe_cancel_body(const foundation::CommandRequest& call);
foundation::CommandOutcome voice_transcribe_stop_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"voice_mic_apm_status", voice_mic_apm_status_body},
    {"voice_mic_set_paused", voice_mic_set_paused_body},
    {"voice_mic_start", voice_mic_start_body},
    {"voice_mic_status", voice_mic_status_body},
    {"voice_mic_stop", voice_mic_stop_body},
    {"voice_playback_clear", voice_playback_clear_body},
    {"voice_playback_enqueue_pcm", voice_playback_enqueue_pcm_body},
    {"voice_playback_start", voice_playback_start_body},
    {"voice_playback_status", voice_playback_status_body},
    {"voice_playback_stop", voice_playback_stop_body},
    {"voice_session_close", voice_session_close_body},
    {"voice_session_list", voice_session_list_body},
    {"voice_session_open", voice_session_open_body},
    {"voice_session_send_audio", voice_session_send_audio_body},
    {"voice_session_send_event", voice_session_send_event_body},
    {"voice_transcribe_cancel", voice_transcribe_cancel_body},
    {"voice_transcribe_start", voice_transcribe_start_body},
    {"voice_transcribe_stop", voice_transcribe_stop_body},
};

}  // namespace zorvik::voice
