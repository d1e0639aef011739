// Talking to the assistant from the overlay: push-to-talk (Alt+Space anywhere, or holding the
// composer's Talk button) over one realtime session to the voice relay, the assistant's voice on
// a playback of this page's own, and dictation into the composer.
//
// The back end only carries the relay's frames: this page speaks the relay's protocol. A press
// opens the session when there is none (once, kept while it lives), starts the microphone bound to
// it, and a release stops the microphone and ends the owner's turn (commit, then ask for the
// answer). What the relay hears of the owner is shown as the owner's message, its answer's text as
// the assistant's while its audio plays. A request for the assistant's own tools arrives as a call
// of the one function this page declares, and goes to the assistant as a voice turn.
//
// Whatever fails shows one line in the owner's words and leaves nothing running: no session, no
// capture, no playback.
import { invoke, errorText } from './invoke.js';
import { listen } from './listen.js';
import { visibleText } from './visible_text.js';
import { addMessage, note, setMessageText } from './conversation.js';
import { chatForExchange, saveExchange } from './chats.js';
import { runVoiceTurn } from './overlay.js';

const stateLine = document.getElementById('voice-state');
const meter = document.getElementById('voice-level');
const meterBar = meter.firstElementChild;
const talkButton = document.getElementById('talk');
const dictateButton = document.getElementById('dictate');
const composerInput = document.getElementById('composer-input');

// The one function the relay's model may call: the request handed to the assistant with its tools.
const assistantFunction = 'ask_assistant';
const sessionSettings = {
  type: 'session.update',
  session: {
    modalities: ['text', 'audio'],
    input_audio_format: 'pcm16',
    output_audio_format: 'pcm16',
    input_audio_transcription: { model: 'whisper-1' },
    // Push-to-talk: the owner's release ends the turn, never the relay's guess at a pause.
    turn_detection: null,
    tools: [{
      type: 'function',
      name: assistantFunction,
      description: 'Hand a request that needs the computer (files, apps, the web, mail, jobs) to the '
        + 'assistant, which does it and answers in text.',
      parameters: {
        type: 'object',
        properties: { request: { type: 'string', description: "The owner's request, in their words." } },
        required: ['request'],
      },
    }],
  },
};

// The live session: its id, the playback started for it, and what the current answer has shown.
let session = null;
let opening = null;
let held = false;
let startDone = null;
let stopping = Promise.resolve();
// Between the owner's commit and the answer's end: only then may the relay call the assistant.
let answering = false;
let capturing = false;
let speaking = false;
let answer = null;         // {item, text} of the assistant's message being written
let answerSpokenOnly = false;  // the answer to a voice turn is shown already: only heard
let queuedSamples = 0;     // what the playback held at its last look, and what was queued since
// The owner's words of the turn being answered, kept with the answer in the open chat once it ends.
let exchange = null;       // {chat, text, ts, answer}
let muted = false;         // the answer was stopped: what the relay still sends of it is not played
let levelTimer = 0;
// Bounds on what one answer may hold the page and the speakers to, whatever the relay sends.
const maxAnswerText = 20000;
const maxQueuedSamples = 24000 * 300;
let dictating = false;

function showState(text, kind) {
  stateLine.textContent = text;
  stateLine.className = 'voice-state' + (kind ? ' ' + kind : '');
  stateLine.hidden = !text;
}

function showLevel(on) {
  meter.hidden = !on;
  if (!on) meterBar.style.width = '0%';
}

// The microphone's level, as its last frame's loudest sample says, while it listens.
async function pollLevel() {
  levelTimer = 0;
  if (!session || !capturing) return;
  try {
    const stats = await invoke('voice_mic_status', { sessionId: session.id });
    const level = typeof stats.level === 'number' ? Math.min(1, Math.max(0, stats.level)) : 0;
    meterBar.style.width = Math.round(level * 100) + '%';
  } catch (error) {
    // The capture ended meanwhile; its end says why.
  }
  if (capturing) levelTimer = setTimeout(pollLevel, 100);
}

// The owner's reading of a refusal from the voice commands.
function voiceProblem(error) {
  const kind = error && typeof error === 'object' ? error.kind : '';
  const text = errorText(error);
  if (kind === 'invalid_url' && /not configured/.test(text)) {
    return 'Talking needs the voice relay\'s address: set ZORVIK_REALTIME_RELAY_URL to its wss:// address '
      + 'and start Quillmere again.';
  }
  if (kind === 'ws_handshake_failed' && /certificate|verify|tls|ssl/i.test(text)) {
    return 'The voice relay\'s certificate was refused, so nothing was sent to it. Check the relay\'s address, '
      + 'or the certificates this computer trusts.';
  }
  if (kind === 'ws_handshake_failed' && /too short/.test(text)) return 'Sign in first: talking uses your account.';
  if (kind === 'ws_handshake_failed') return 'The voice relay could not be reached: ' + visibleText(text);
  if (kind === 'input_halted') return 'All actions are halted. Release the halt to talk again.';
  if (kind === 'input_cancelled') return 'STOP ALL ended that. Try again.';
  if (['no_input_device', 'no_output_device', 'permission_required'].includes(kind)) return visibleText(text);
  if (kind === 'audio_failed') return 'The sound server refused the audio: ' + visibleText(text);
  if (kind === 'upload_failed') return 'The dictation could not be turned into text: ' + visibleText(text);
  if (kind === 'missing_bearer') return 'Sign in first: dictation uses your account.';
  return visibleText(text);
}

function send(event) {
  if (!session) return Promise.resolve();
  return invoke('voice_session_send_event', { args: { session_id: session.id, json_event: JSON.stringify(event) } });
}

async function openSession() {
  const credentials = await invoke('wizard_load_credentials');
  const token = credentials && typeof credentials.bearer_token === 'string' ? credentials.bearer_token : '';
  if (!token) throw { kind: 'ws_handshake_failed', message: 'bearer token is too short' };
  const opened = await invoke('voice_session_open', { opts: { bearer_token: token } });
  const live = { id: opened.session_id, playback: 'voice-' + opened.session_id, playing: false };
  session = live;
  await send(sessionSettings);
  return live;
}

// The playback starts while the owner still talks, so that the first answer does not wait for
// the device; once started it lives as long as the session.
async function ensurePlayback(live) {
  if (live.playing) return;
  await invoke('voice_playback_start', { sessionId: live.playback });
  live.playing = true;
}

function ensureSession() {
  if (session) return Promise.resolve(session);
  if (!opening) opening = openSession().finally(() => { opening = null; });
  return opening;
}

// Ends everything this page runs for the session; each part that is gone already is skipped.
async function closeSession() {
  const ending = session;
  session = null;
  capturing = false;
  speaking = false;
  answering = false;
  answer = null;
  exchange = null;
  showLevel(false);
  if (!ending) return;
  await invoke('voice_mic_stop', { sessionId: ending.id }).catch(() => undefined);
  await invoke('voice_playback_stop', { sessionId: ending.playback }).catch(() => undefined);
  await invoke('voice_session_close', { sessionId: ending.id }).catch(() => undefined);
}

// Silences the answer at once: its queued audio dropped, the relay told to stop making more.
function silence() {
  if (!session || (!speaking && !answer)) return;
  speaking = false;
  muted = true;
  queuedSamples = 0;
  invoke('voice_playback_clear', { sessionId: session.playback }).catch(() => undefined);
  send({ type: 'response.cancel' }).catch(() => undefined);
}

async function failed(error) {
  setHeld(false);
  await closeSession();
  showState(voiceProblem(error), 'error');
}

function setHeld(on) {
  held = on;
  talkButton.classList.toggle('active', on);
}

export function pressTalk() {
  if (held || dictating) return;
  setHeld(true);
  silence();
  showState('Listening… release to send.', 'listening');
  // A press right after a release waits for that turn's end to be sent: one capture at a time.
  const previous = stopping;
  startDone = (async () => {
    await previous;
    const live = await ensureSession();
    await send({ type: 'input_audio_buffer.clear' });
    await invoke('voice_mic_start', { sessionId: live.id });
    capturing = true;
    showLevel(true);
    if (!levelTimer) levelTimer = setTimeout(pollLevel, 100);
    await ensurePlayback(live);
  })();
  startDone.catch(failed);
}

export function releaseTalk() {
  if (!held) return stopping;
  setHeld(false);
  const started = startDone;
  stopping = (async () => {
    try {
      await started;
    } catch (error) {
      return;  // the start's failure is shown already
    }
    if (!session) return;
    const live = session;
    capturing = false;
    showLevel(false);
    try {
      // The stop answers once every captured frame is queued, so the commit follows the last one.
      await invoke('voice_mic_stop', { sessionId: live.id });
      await send({ type: 'input_audio_buffer.commit' });
      muted = false;
      answering = true;
      await send({ type: 'response.create' });
      showState('Thinking…', 'busy');
    } catch (error) {
      await failed(error);
    }
  })();
  return stopping;
}

function assistantText(delta) {
  if (answerSpokenOnly || muted || typeof delta !== 'string' || !delta) return;
  if (!answer) answer = { item: addMessage('assistant', 'Quillmere', ''), text: '' };
  if (answer.text.length >= maxAnswerText) return;
  answer.text += delta.slice(0, maxAnswerText - answer.text.length);
  if (exchange) exchange.answer = answer.text;
  setMessageText(answer.item, answer.text);
}

// A request for the assistant's tools: it runs as a voice turn, shown as a typed turn is, and
// its answer goes back to the relay to be spoken.
async function assistantCall(event) {
  let request = '';
  try {
    const args = JSON.parse(event.arguments);
    if (args && typeof args.request === 'string') request = args.request;
  } catch (error) {
    // An unreadable call is answered as such below.
  }
  const live = session;
  showState('Working on it…', 'busy');
  const result = request ? await runVoiceTurn(request) : null;
  if (!live || session !== live) return;
  const output = result ? result.text : 'The assistant could not do that.';
  if (exchange && result) exchange.answer = result.text;
  answerSpokenOnly = !!result;
  await send({ type: 'conversation.item.create', item: { type: 'function_call_output', call_id: event.call_id, output } })
    .then(() => send({ type: 'response.create' }))
    .catch(failed);
}

async function enqueueAudio(delta) {
  if (!session || muted || typeof delta !== 'string' || !delta) return;
  if (queuedSamples > maxQueuedSamples) return;
  if (!speaking) {
    speaking = true;
    showState('Speaking… press Escape to stop.', 'speaking');
    watchPlayback();
  }
  try {
    queuedSamples += await invoke('voice_playback_enqueue_pcm',
      { args: { session_id: session.playback, audio_b64: delta } });
  } catch (error) {
    await failed(error);
  }
}

// One protocol event from the relay.
function relayEvent(event) {
  switch (event.type) {
    case 'conversation.item.input_audio_transcription.completed':
      if (typeof event.transcript === 'string' && event.transcript.trim()) {
        addMessage('user', 'You', event.transcript);
        exchange = { chat: chatForExchange(), text: event.transcript, ts: new Date().toISOString(), answer: '' };
      }
      break;
    case 'response.audio_transcript.delta':
    case 'response.text.delta':
      assistantText(event.delta);
      break;
    case 'response.audio.delta':
      enqueueAudio(event.delta);
      break;
    case 'response.function_call_arguments.done':
      // One call for each turn the owner spoke: a relay cannot start the assistant on its own.
      if (event.name === assistantFunction && answering && exchange && !exchange.called) {
        exchange.called = true;
        assistantCall(event);
      }
      break;
    case 'response.done':
      // A response that only called the assistant's function is not the end of the exchange.
      if (exchange && exchange.answer) {
        // A request that went to the assistant is kept in the chat by the back end, with its
        // ending; only a spoken exchange the relay answered alone is saved from here.
        if (!exchange.called) {
          saveExchange(exchange.chat, [{ role: 'user', text: exchange.text, ts: exchange.ts },
            { role: 'assistant', text: exchange.answer, ts: new Date().toISOString() }]);
        }
        exchange = null;
        answering = false;
      }
      answer = null;
      answerSpokenOnly = false;
      if (!held) showState(speaking ? 'Speaking… press Escape to stop.' : '', speaking ? 'speaking' : '');
      break;
    case 'error': {
      const message = event.error && typeof event.error.message === 'string' ? event.error.message : '';
      note('The voice relay could not do that' + (message ? ': ' + message : '.'));
      break;
    }
    default:
      break;
  }
}

listen('zorvik:voice-event', (payload) => {
  if (!payload || !session || payload.session_id !== session.id) return;
  if (payload.kind === 'text' && typeof payload.text === 'string') {
    let event = null;
    try { event = JSON.parse(payload.text); } catch (error) { return; }
    if (event && typeof event.type === 'string') relayEvent(event);
  } else if (payload.kind === 'close' || payload.kind === 'error') {
    const midAnswer = !!answer || speaking;
    setHeld(false);
    closeSession().then(() => showState(midAnswer
      ? 'The voice relay closed the connection before the answer was complete. Hold Alt+Space to try again.'
      : 'The connection to the voice relay ended. Hold Alt+Space to start again.', 'error'));
  }
});

// A playback that ran dry is an answer heard to its end. Looked at only while an answer plays,
// so that an idle page wakes for nothing.
let playbackTimer = 0;
function watchPlayback() {
  if (!playbackTimer) playbackTimer = setInterval(checkPlayback, 250);
}

async function checkPlayback() {
  if (!session || !speaking) {
    clearInterval(playbackTimer);
    playbackTimer = 0;
    return;
  }
  try {
    const status = await invoke('voice_playback_status', { sessionId: session.playback });
    queuedSamples = status.samples_buffered;
    if (status.samples_buffered === 0 && !answer && speaking) {
      speaking = false;
      if (!held && !dictating) showState('', '');
    }
  } catch (error) {
    // The playback is gone; its session's end says why.
  }
}

listen('zorvik:voice-pth', (payload) => {
  if (payload && payload.phase === 'pressed') pressTalk();
  else if (payload && payload.phase === 'released') releaseTalk();
});

talkButton.addEventListener('pointerdown', (e) => {
  e.preventDefault();
  talkButton.setPointerCapture(e.pointerId);
  pressTalk();
});
talkButton.addEventListener('pointerup', () => { releaseTalk(); });
talkButton.addEventListener('pointercancel', () => { releaseTalk(); });

// STOP ALL has silenced the speakers and closed the microphone already; the page lets go of both.
listen('zorvik:input-halted', (halted) => {
  if (halted !== true) return;
  setHeld(false);
  dictating = false;
  dictateButton.textContent = 'Dictate';
  if (session || opening) closeSession().then(() => showState('Stopped. Hold Alt+Space to talk again.', ''));
});

async function startDictation() {
  dictating = true;
  dictateButton.textContent = 'Stop dictation';
  showState('Dictating… press Stop dictation to put your words in the message, Escape to cancel.', 'listening');
  try {
    await invoke('voice_transcribe_start');
  } catch (error) {
    dictating = false;
    dictateButton.textContent = 'Dictate';
    showState(voiceProblem(error), 'error');
  }
}

async function stopDictation() {
  dictating = false;
  dictateButton.textContent = 'Dictate';
  dictateButton.disabled = true;
  showState('Turning your words into text…', 'busy');
  try {
    const result = await invoke('voice_transcribe_stop', {});
    const text = result && typeof result.text === 'string' ? result.text : '';
    if (text) {
      const before = composerInput.value;
      composerInput.value = before + (before && !/\s$/.test(before) ? ' ' : '') + text;
      composerInput.focus();
    }
    showState(text ? '' : 'No words were heard.', '');
  } catch (error) {
    showState(voiceProblem(error), 'error');
  } finally {
    dictateButton.disabled = false;
  }
}

function cancelDictation() {
  dictating = false;
  dictateButton.textContent = 'Dictate';
  showState('Dictation cancelled.', '');
  invoke('voice_transcribe_cancel').catch(() => undefined);
}

dictateButton.addEventListener('click', () => {
  if (dictating) stopDictation();
  else if (!held) startDictation();
});

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (dictating) cancelDictation();
  else if (speaking) {
    silence();
    showState('', '');
  }
});

// Closing the conversation ends its voice: another chat, a new one, or the page going away.
document.getElementById('chats').addEventListener('click', (e) => {
  if (e.target instanceof Element && e.target.closest('button, li')) closeSession();
}, true);
window.addEventListener('pagehide', () => { closeSession(); });
