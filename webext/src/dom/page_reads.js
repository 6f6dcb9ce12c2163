// The text build's reads of the page, through the browser's own functions
// called directly. From the content script every DOM object is seen through
// a wrapper, and a property read on a fresh one (each rect, rect list,
// computed style and node a build meets is fresh) looks the property up
// anew before it calls the browser: a build of a 300-row table makes some
// 10 000 such reads. The function behind each property is the same for
// every object of its kind, so it is looked up once, from the first object
// of that kind, and called with the object (`getter.call(rect)`), which
// saves a fifth to two fifths of each read.
//
// The functions come through the content script's view of the page, which
// shows the browser's own properties only: a page that replaces one of them
// (`DOMRect.prototype.x = ...`) changes nothing here. Where a kind of object
// has no such function (a test's stand-in for the browser, a plain object
// for a rect), its property is read as usual. Each reader serves one kind
// of object: the first one it meets decides.
//
//   const reads = pageReads(window);
//   const rects = reads.clientRects(range, node);
//   for (let i = 0, n = reads.count(rects); i < n; i++) reads.left(reads.item(rects, i));

// The accessor (`get`) or method (`value`) behind `name` for `object`,
// from its own properties or its prototypes'; undefined where none is a
// function.
export function nativeFunction(object, name, kind = "get") {
  for (let o = object; o !== null && o !== undefined; o = Object.getPrototypeOf(o)) {
    const descriptor = Object.getOwnPropertyDescriptor(o, name);
    if (descriptor) {
      const fn = kind === "get" ? descriptor.get : descriptor.value;
      return typeof fn === "function" ? fn : undefined;
    }
  }
  return undefined;
}

// Not looked up yet; null: looked up, none (read the property).
const UNKNOWN = undefined;

// A reader of the property `name`: the accessor found on the first object
// it is given, called with every later one; where there is none, the
// property itself.
function accessorOf(name) {
  let fn = UNKNOWN;
  return (object) => {
    if (fn === UNKNOWN) fn = nativeFunction(object, name) || null;
    return fn ? fn.call(object) : object[name];
  };
}

// The same for a method called without arguments.
function methodOf(name) {
  let fn = UNKNOWN;
  return (object) => {
    if (fn === UNKNOWN) fn = nativeFunction(object, name, "value") || null;
    return fn ? fn.call(object) : object[name]();
  };
}

export class PageReads {
  constructor(win) {
    this._window = win;
    // A rect's sides.
    this.left = accessorOf("x");
    this.top = accessorOf("y");
    this.width = accessorOf("width");
    this.height = accessorOf("height");
    // A rect list's length.
    this.count = accessorOf("length");
    // A text node's text, any node's parent element.
    this.data = accessorOf("data");
    this.parentElement = accessorOf("parentElement");
    this.boundingRect = methodOf("getBoundingClientRect");
    this.nextNode = methodOf("nextNode");
    // Each: the function for its kind of object, UNKNOWN or null.
    this._item = UNKNOWN;
    this._select = UNKNOWN;
    this._rects = UNKNOWN;
    this._computed = UNKNOWN;
    // Style property name -> its getter, or null.
    this._styles = new Map();
  }

  // A range's client rects after selecting `node` (throws as the range
  // does for a node without a parent).
  clientRects(range, node) {
    if (this._select === UNKNOWN) this._select = nativeFunction(range, "selectNode", "value") || null;
    if (this._rects === UNKNOWN) this._rects = nativeFunction(range, "getClientRects", "value") || null;
    if (this._select) this._select.call(range, node);
    else range.selectNode(node);
    return this._rects ? this._rects.call(range) : range.getClientRects();
  }

  // A rect list's entries (an array's where it is one).
  item(list, index) {
    if (this._item === UNKNOWN) this._item = (!Array.isArray(list) && nativeFunction(list, "item", "value")) || null;
    return this._item ? this._item.call(list, index) : list[index];
  }

  computedStyle(element) {
    const win = this._window;
    if (this._computed === UNKNOWN) this._computed = nativeFunction(win, "getComputedStyle", "value") || null;
    return this._computed ? this._computed.call(win, element) : win.getComputedStyle(element);
  }

  // The computed value of property `name`, as the style object names it
  // ("overflowX", "MozTabSize").
  style(computed, name) {
    let getter = this._styles.get(name);
    if (getter === UNKNOWN) {
      getter = nativeFunction(computed, name) || null;
      this._styles.set(name, getter);
    }
    return getter ? getter.call(computed) : computed[name];
  }
}

const byWindow = new WeakMap();

// The readers of one window's page, made once and shared by its builds.
export function pageReads(win) {
  let reads = byWindow.get(win);
  if (reads === undefined) {
    reads = new PageReads(win);
    byWindow.set(win, reads);
  }
  return reads;
}
