// The one way the pages call the back end: invoke(name, args) returns a promise of the answer.
// A refused call rejects with the back end's error value (a text or {kind, message}).
export function invoke(name, args) {
  const z = window.__ZORVIK__;
  if (!z) return Promise.reject('the application shell is not available');
  return z.core.invoke(name, args === undefined ? {} : args);
}

// A readable sentence from a rejected call's value.
export function errorText(error) {
  if (error === null || error === undefined) return 'unknown error';
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && typeof error.message === 'string') return error.message;
  try { return JSON.stringify(error); } catch (e) { return String(error); }
}
