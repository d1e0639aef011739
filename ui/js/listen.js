// The one way the pages hear the back end: listen(event, handler) calls handler(payload) for
// every event of that name and returns a function that stops listening.
export function listen(event, handler) {
  const z = window.__ZORVIK__;
  if (!z) return () => {};
  return z.event.listen(event, (e) => handler(e.payload));
}

export function emit(event, payload) {
  const z = window.__ZORVIK__;
  if (!z) return Promise.reject('the application shell is not available');
  return z.event.emit(event, payload);
}
