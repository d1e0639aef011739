// Text from the model or from outside as the characters it holds. The bidirectional controls
// would reorder what follows them on screen, so that a line could read other than its bytes:
// each is written as its code point instead, "<U+202E>".
const bidiControls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export function visibleText(value) {
  return String(value).replace(bidiControls,
    (c) => '<U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '>');
}
