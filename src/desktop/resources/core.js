// The shell's scripting interface: commands, events and window calls on window.__ZORVIK__.
// Runs before the page's own scripts; KEY and LABEL are handed in by the shell.
'use strict';
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvikIpc;

function invoke(cmd, args) {
  let message;
  try {
    message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key: KEY });
  } catch (e) {
    return Promise.reject(String(e));
  }
  if (!channel) return Promise.reject('the command channel is not available');
  return channel.postMessage(message).then((text) => {
    const envelope = JSON.parse(text);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  });
}

const listeners = new Map();
// Events that arrive while the page is still starting wait for their first listener.
let early = [];
let settled = false;
window.addEventListener('load', () => setTimeout(() => { settled = true; early = []; }, 0));

function dispatch(name, payloadText) {
  let payload = null;
  try { payload = JSON.parse(payloadText); } catch (e) { payload = null; }
  const handlers = listeners.get(name);
  if (!handlers || handlers.size === 0) {
    if (!settled && early.length < 256) early.push({ event: name, payload });
    return;
  }
  for (const handler of Array.from(handlers)) {
    try { handler({ event: name, payload }); } catch (e) { console.error(e); }
  }
}

function listen(name, handler) {
  const key = String(name);
  if (!listeners.has(key)) listeners.set(key, new Set());
  listeners.get(key).add(handler);
  const waiting = early.filter((e) => e.event === key);
  early = early.filter((e) => e.event !== key);
  for (const e of waiting) {
    try { handler(e); } catch (err) { console.error(err); }
  }
  return () => { const set = listeners.get(key); if (set) set.delete(handler); };
}

function emit(name, payload) {
  return invoke('plugin:event|emit', { event: String(name), payload: payload === undefined ? null : payload });
}

function windowCall(command, label) {
  return (args) => invoke('plugin:window|' + command, Object.assign({ label: label }, args || {}));
}

function windowHandle(label) {
  const w = { label };
  for (const c of ['show', 'hide', 'close', 'minimize', 'unminimize', 'maximize', 'unmaximize', 'center',
                   'is_visible', 'is_focused', 'is_minimized', 'is_maximized', 'title', 'inner_size']) {
    w[c.replace(/_([a-z])/g, (_, x) => x.toUpperCase())] = windowCall(c, label);
  }
  w.setFocus = windowCall('set_focus', label);
  return w;
}

Object.defineProperty(window, '__ZORVIK_EVENT__', { value: dispatch, writable: false, configurable: false, enumerable: false });
window.__ZORVIK__ = {
  core: { invoke },
  event: { listen, emit },
  window: { getCurrent: () => windowHandle(LABEL), getByLabel: (label) => windowHandle(label) },
  app: {
    getVersion: () => invoke('plugin:app|version'),
    getName: () => invoke('plugin:app|name'),
    getIdentifier: () => invoke('plugin:app|identifier'),
  },
};
