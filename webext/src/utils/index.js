// Helpers shared by the background script and the content script.

// Builds a class by applying each mixin (a function from class to
// subclass) in turn to an empty class, left to right.
export function mixins(...list) {
  return list.reduce((base, mixin) => mixin(base), class {});
}

// The nearest integer, halves rounded towards positive infinity.
// Math.round already rounds halves that way; adding 0 turns -0 into 0 so
// that the result prints as "0".
export function snap(number) {
  return Math.round(number) + 0;
}

// Snapped, then made even by rounding odd results up: a height in frame
// rows must cover whole cells of two pixels.
export function ensureEven(number) {
  let result = snap(number);
  if (result % 2 !== 0) {
    result += 1;
  }
  return result;
}

// Messages are split on commas, so an argument that itself holds commas
// (an address, typed text, JSON) arrives in pieces: join everything after
// the command word again.
export function rebuildArgsToSingleArg(args) {
  return args.slice(1).join(",");
}

// A random identifier in the RFC 4122 version 4 layout. Not for secrets:
// it only tells requests and tabs apart.
export function uuidv4() {
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (c) => {
    const r = Math.floor(Math.random() * 16);
    const v = c === "x" ? r : 8 + (r & 0x3);
    return v.toString(16);
  });
}
