// The views shown in place of the conversation (Work, Settings) take turns: one open at a time.
// A view that opens claims the place; every other view hears it and closes.
const claimed = 'main-view-claimed';

// Says that the view `name` is opening, so that any other open view closes first.
export function claimMainView(name) {
  document.dispatchEvent(new CustomEvent(claimed, { detail: name }));
}

// Calls `close()` whenever a view other than `name` claims the place.
export function onOtherViewClaimed(name, close) {
  document.addEventListener(claimed, (e) => {
    if (e.detail !== name) close();
  });
}
