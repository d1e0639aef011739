// The one way the pages call the back end: invoke(name, args) returns a promise of the answer.
// A refused call rejects with the back end's error value (a text or {kind, message}).
export function invoke(name, args) {
  const z = window.__ZORVIK__;
  if (!z) return Promise.reject('the application shell is not available');
  return z.core.invoke(name, args === undefined ? {} : args);
}

// A readable sentence from a rejected call's value: the owner's version of it when the back end
// gives one (why the account could not be checked), else its message.
export function errorText(error) {
  if (error === null || error === undefined) return 'unknown error';
  if (typeof error === 'string') return error;
  const debug = typeof error === 'object' ? error.debug : undefined;
  if (debug && typeof debug === 'object' && typeof debug.ownerText === 'string' && debug.ownerText) return debug.ownerText;
  if (typeof error === 'object' && typeof error.message === 'string') return error.message;
  try { return JSON.stringify(error); } catch (e) { return String(error); }
}
