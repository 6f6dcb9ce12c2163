// The boxes that decide whether a placed character is really seen: the
// overflow boxes that clip it, the fixed and sticky boxes that lie in front
// of it, and the closed details elements that hide it. The text builder asks once per text node, never per
// character: computed styles are read once per element per build and kept
// here (a `TextBoxes` lives for one build). Rectangles are in viewport
// coordinates, as the browser reports them, unless they are called absolute.
//
// It also holds the page-wide changes made before text is read: which boxes
// are fixed or sticky (found once per page), and, for the HTTP service, the
// settling of those boxes and of scrolled boxes into a page that reads top
// to bottom (`settleBoxesForText`).
import { CHAR_WIDTH, CHAR_HEIGHT } from "./dimensions.js";
import { pageReads } from "./page_reads.js";

export const NO_CLIP = Object.freeze({ left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity });

export const LAYER_NORMAL = "normal";
export const LAYER_FIXED = "fixed";
export const LAYER_STICKY = "sticky";

// Whether an overflow value cuts its content off at the box's edge. A box
// that the reader can scroll (auto, scroll) clips like hidden and clip,
// except where the caller keeps scrollable content.
export function clipsAxis(overflow, keepScrollable = false) {
  if (!overflow || overflow === "visible") return false;
  if (overflow === "auto" || overflow === "scroll") return !keepScrollable;
  return true;
}

export function intersect(a, b) {
  return {
    left: Math.max(a.left, b.left),
    top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right),
    bottom: Math.min(a.bottom, b.bottom),
  };
}

export function translate(rect, dx, dy) {
  return { left: rect.left + dx, top: rect.top + dy, right: rect.right + dx, bottom: rect.bottom + dy };
}

// Whether the middle of the character cell whose top-left corner is (x, y)
// lies in the rectangle. A character cut in half by a box's edge counts
// where most of it is.
export function centreInside(x, y, rect) {
  const cx = x + CHAR_WIDTH / 2;
  const cy = y + CHAR_HEIGHT / 2;
  return cx >= rect.left && cx < rect.right && cy >= rect.top && cy < rect.bottom;
}

// The clip rectangle that an element's overflow puts on its content: its
// padding box, on the axes that clip. `rect` is its border box. With
// `keepSideways`, a box that scrolls sideways does not clip across: the HTTP
// service keeps the long lines of a code block, which run on past the box
// (down, the box has grown to its content first: settleBoxesForText).
export function overflowClip(rect, style, keepSideways = false) {
  const clipX = clipsAxis(style.overflowX, keepSideways);
  const clipY = clipsAxis(style.overflowY);
  if (!clipX && !clipY) return NO_CLIP;
  const border = (side) => Number.parseFloat(style[`border${side}Width`]) || 0;
  return {
    left: clipX ? rect.left + border("Left") : -Infinity,
    right: clipX ? rect.right - border("Right") : Infinity,
    top: clipY ? rect.top + border("Top") : -Infinity,
    bottom: clipY ? rect.bottom - border("Bottom") : Infinity,
  };
}

// Boxes that overflow does not apply to: they cannot clip.
const UNCLIPPED_DISPLAYS = new Set([
  "inline",
  "contents",
  "none",
  "table-row",
  "table-row-group",
  "table-header-group",
  "table-footer-group",
  "table-column",
  "table-column-group",
]);

// Whether a box paints a background: a colour that is not fully
// transparent, or an image.
export function hasBackground(colour, image) {
  if (image && image !== "none") return true;
  if (!colour || colour === "transparent") return false;
  const alpha = /^rgba\([^,]+,[^,]+,[^,]+,\s*([\d.]+)\s*\)$/.exec(colour);
  return !alpha || Number(alpha[1]) > 0;
}

export function layerOfPosition(position) {
  if (position === "fixed") return LAYER_FIXED;
  if (position === "sticky") return LAYER_STICKY;
  return LAYER_NORMAL;
}

// What each document has learnt about its boxes: the elements found fixed or
// sticky (by the page-wide scan and by text builds), and those the HTTP
// service turned from fixed into absolute, which still stand in front.
const pages = new WeakMap();

function pageRecord(document) {
  let record = pages.get(document);
  if (!record) {
    record = { front: new Set(), was_fixed: new WeakSet(), scanned: false };
    pages.set(document, record);
  }
  return record;
}

export function rememberFrontElement(document, element) {
  pageRecord(document).front.add(element);
}

// The fixed and sticky elements known for the page that are still in it.
export function frontElements(document) {
  const record = pageRecord(document);
  for (const element of record.front) {
    if (!element.isConnected) record.front.delete(element);
  }
  return Array.from(record.front);
}

// What the page's record of front elements holds now, and a function that
// puts it back so: for a build whose results are thrown away.
export function keepFrontElements(document) {
  const front = pageRecord(document).front;
  const kept = Array.from(front);
  return () => {
    front.clear();
    for (const element of kept) front.add(element);
  };
}

// Once per page: reading every element's computed style is expensive.
export function scanFrontElements(win) {
  const document = win.document;
  const record = pageRecord(document);
  if (record.scanned || !document.body) return frontElements(document);
  record.scanned = true;
  for (const element of document.body.querySelectorAll("*")) {
    if (layerOfPosition(win.getComputedStyle(element).position) !== LAYER_NORMAL) {
      record.front.add(element);
    }
  }
  return frontElements(document);
}

// The root's overflow, and the body's when the root has none of its own,
// belong to the viewport: they clip nothing inside the page.
function overflowIsTheViewports(element, win, root = win.document.documentElement, body = win.document.body) {
  if (element === root) return true;
  if (element !== body) return false;
  const rootStyle = win.getComputedStyle(root);
  return rootStyle.overflowX === "visible" && rootStyle.overflowY === "visible";
}

// The HTTP service reads the whole page at once, at scroll 0, so before its
// text build:
//  1. fixed boxes become absolute: they stay where they are drawn at the top
//     of the page instead of wherever the capture of a far region puts them;
//  2. sticky boxes go back into the flow. Taken out of it (made absolute),
//     the box would lie over what follows it: a sticky header over the
//     first heading;
//  3. boxes with their own vertical scrolling that hold more than they show
//     (a sidebar) grow to their content, so the reader gets all of it in
//     the box's own column, not run over what lies below the box.
// Every write of a step comes before the reads of the next, so the page is
// laid out once per step, not once per element.
export function settleBoxesForText(win) {
  const document = win.document;
  if (!document.body) return;
  const record = pageRecord(document);
  record.scanned = true;
  const scrollers = [];
  for (const element of document.body.querySelectorAll("*")) {
    const style = win.getComputedStyle(element);
    const layer = layerOfPosition(style.position);
    if (layer === LAYER_FIXED) {
      element.style.setProperty("position", "absolute", "important");
      record.was_fixed.add(element);
      record.front.add(element);
    } else if (layer === LAYER_STICKY) {
      element.style.setProperty("position", "relative", "important");
      for (const side of ["top", "right", "bottom", "left"]) element.style.setProperty(side, "auto", "important");
    }
    // The shorthand is one read, and "visible" for nearly every element.
    if (style.overflow !== "visible") {
      const overflowY = style.overflowY;
      if ((overflowY === "auto" || overflowY === "scroll") && !overflowIsTheViewports(element, win)) scrollers.push(element);
    }
  }
  const growing = scrollers.filter((element) => element.scrollHeight > element.clientHeight + 1);
  for (const element of growing) {
    element.style.setProperty("height", "auto", "important");
    element.style.setProperty("max-height", "none", "important");
    const position = win.getComputedStyle(element).position;
    // Held between a top and a bottom offset, the box would keep its height.
    if (position === "absolute" || position === "fixed") element.style.setProperty("bottom", "auto", "important");
  }
}

const MANY_FRONT_BOXES = 8;
const NO_BOXES = Object.freeze([]);
const NEVER_SHOWN = () => false;
const CLIP_PROPERTIES = [
  "overflowX",
  "overflowY",
  "display",
  "borderLeftWidth",
  "borderRightWidth",
  "borderTopWidth",
  "borderBottomWidth",
];

// What one build has read and worked out about one element, in one place:
// a record found by one look-up instead of one table per answer (a build
// asks about thousands of elements, several times each). A build keeps
// one for each element that holds text and for each of its ancestors, so
// a record holds only what most elements need; the rest hangs off it
// where there is any.
class ElementRecord {
  constructor() {
    // Whether the box checks' values below have been read (`_record`); an
    // element asked only for its text properties has none of them.
    this.styled = false;
    this.parent = undefined;
    // The parent's record (null: no parent), linked when first needed: the
    // chains up the page follow these, not a look-up per ancestor.
    this.parent_record = undefined;
    this.position = undefined;
    // The shorthand: "visible" for nearly every element. Where it is not,
    // `clip_style` holds the longhands, the display and the borders
    // (`CLIP_PROPERTIES`, named as the style names them); null otherwise.
    this.overflow = undefined;
    this.clip_style = null;
    // The computed style object, until the build's `release`.
    this.computed = undefined;
    // Name -> value of the text properties read (`textProperty`).
    this.texts = undefined;
    // Worked out when first asked: the layer, the content's clip, the
    // front root (null: none) and the character test (null: every
    // character shows).
    this.layer = undefined;
    this.clip = undefined;
    this.front = undefined;
    // undefined: not made yet.
    this.test = undefined;
  }
}

// One text build's view of the page's boxes.
export class TextBoxes {
  // keepSideways: content that the reader could scroll sideways to is kept
  // (the HTTP service); otherwise every overflow box clips.
  constructor(win, { keepSideways = false } = {}) {
    this.window = win;
    this.document = win.document;
    this._keep_sideways = keepSideways;
    this._reads = pageReads(win);
    this._was_fixed = pageRecord(this.document).was_fixed;
    this._root = this.document.documentElement;
    this._body = this.document.body;
    // Element -> its ElementRecord.
    this._records = new Map();
    this._absolute_clips = new Map();
    // The window does not scroll during a build.
    this._scroll = { x: win.scrollX, y: win.scrollY };
    // { element, rect (absolute) } of the front boxes that are on top.
    this.front_boxes = [];
    // Firefox does not render what a closed details element holds beyond
    // its summary, but still reports boxes for its text.
    this._closed_details = this.document.querySelector("details:not([open])") !== null;
  }

  _inClosedDetails(element) {
    if (!this._closed_details) return false;
    const details = element.closest("details:not([open])");
    if (!details) return false;
    const summary = element.closest("summary");
    return !(summary && summary.parentElement === details);
  }

  // Through the content script's view of the page every DOM read costs
  // some microseconds, and a build asks about thousands of elements: each
  // is read once (its parent, position and overflow), the rest only for
  // the few elements whose overflow clips. The computed style object is
  // kept for the text properties of an element that holds text; an
  // ancestor met on the way up (`keepStyle` false) needs nothing more of
  // it, and the object dies young.
  _record(element, keepStyle = true) {
    const record = this._recordOf(element);
    if (record.styled) return record;
    const reads = this._reads;
    let computed = record.computed;
    if (computed === undefined) {
      computed = reads.computedStyle(element);
      if (keepStyle) record.computed = computed;
    }
    record.parent = reads.parentElement(element);
    record.position = reads.style(computed, "position");
    record.overflow = reads.style(computed, "overflow");
    if (record.overflow !== "visible") {
      const clipStyle = {};
      for (const name of CLIP_PROPERTIES) clipStyle[name] = reads.style(computed, name);
      record.clip_style = clipStyle;
    }
    record.styled = true;
    return record;
  }

  // The element's record, made empty when it has none yet: the text
  // properties and the box checks fill one record between them.
  _recordOf(element) {
    let record = this._records.get(element);
    if (record === undefined) {
      record = new ElementRecord();
      this._records.set(element, record);
    }
    return record;
  }

  _parentRecordOf(record) {
    let up = record.parent_record;
    if (up === undefined) {
      up = record.parent ? this._record(record.parent, false) : null;
      record.parent_record = up;
    }
    return up;
  }

  _computedOf(element, record) {
    if (record.computed === undefined) record.computed = this._reads.computedStyle(element);
    return record.computed;
  }

  // A computed style property of an element that holds text (its white
  // space, its case transform, its tab size), read when first asked: most
  // text needs none or one of them. The computed style object looked up for
  // the element's box checks serves, while the build lasts (`release`); an
  // element first met as another's ancestor looks it up again. Null when
  // the browser gives no computed style.
  textProperty(element, name) {
    const record = this._recordOf(element);
    let values = record.texts;
    if (values === undefined) {
      values = {};
      record.texts = values;
    }
    if (!(name in values)) {
      const computed = this._computedOf(element, record);
      values[name] = computed ? this._reads.style(computed, name) : null;
    }
    return values[name];
  }

  // The end of the build's reads. Firefox tells every live computed style
  // object of every change to the page, which makes later writes dear: none
  // is kept past the build.
  release() {
    for (const record of this._records.values()) record.computed = undefined;
  }

  layerOf(element) {
    return this._layerOf(element, this._record(element));
  }

  _layerOf(element, record) {
    let layer = record.layer;
    if (layer === undefined) {
      layer = this._was_fixed.has(element) ? LAYER_FIXED : layerOfPosition(record.position);
      record.layer = layer;
    }
    return layer;
  }

  // The nearest fixed or sticky element at or above `element`, or null.
  _frontRootOf(element, record) {
    if (record.front !== undefined) return record.front;
    let root = element;
    if (this._layerOf(element, record) === LAYER_NORMAL) {
      const up = this._parentRecordOf(record);
      root = up ? this._frontRootOf(record.parent, up) : null;
    }
    record.front = root;
    return root;
  }

  // What clips the content of `element` (its text, its in-flow children):
  // its own overflow box and everything that clips the box itself. A box
  // that is fixed escapes every clip of the page; an absolute one escapes
  // the clips between it and its containing block.
  clipOf(element) {
    return element ? this._clipOf(element, this._record(element)) : NO_CLIP;
  }

  _clipOf(element, record) {
    if (record.clip !== undefined) return record.clip;
    let clip = this._clipOfBox(record);
    const style = record.clip_style;
    if (
      style !== null &&
      (clipsAxis(style.overflowX) || clipsAxis(style.overflowY)) &&
      !UNCLIPPED_DISPLAYS.has(style.display) &&
      !overflowIsTheViewports(element, this.window, this._root, this._body)
    ) {
      const own = overflowClip(element.getBoundingClientRect(), style, this._keep_sideways);
      if (own !== NO_CLIP) clip = intersect(clip, own);
    }
    record.clip = clip;
    return clip;
  }

  _clipOfBox(record) {
    if (record.position === "fixed") return NO_CLIP;
    if (record.position === "absolute") {
      for (let at = record, up = this._parentRecordOf(at); up; at = up, up = this._parentRecordOf(at)) {
        const position = up.position;
        if (position && position !== "static") return this._clipOf(at.parent, up);
      }
      return NO_CLIP;
    }
    const up = this._parentRecordOf(record);
    return up ? this._clipOf(record.parent, up) : NO_CLIP;
  }

  // Finds the front boxes of this build among `candidates`: the fixed and
  // sticky elements that hold any of the text nodes, and those known for the
  // page. A box counts only where the browser has it on top: one that the
  // page draws behind its content (z-index below 0), or that lets clicks
  // through, covers nothing.
  _findFrontBoxes(candidates) {
    const { innerWidth, innerHeight } = this.window;
    const { x: scrollX, y: scrollY } = this._scroll;
    this.front_boxes = [];
    for (const element of candidates) {
      if (!element.isConnected || this.layerOf(element) === LAYER_NORMAL) continue;
      rememberFrontElement(this.document, element);
      const rect = element.getBoundingClientRect();
      if (!(rect.width > 0 && rect.height > 0)) continue;
      const x = Math.min(Math.max((rect.left + rect.right) / 2, 0), innerWidth - 1);
      const y = Math.min(Math.max((rect.top + rect.bottom) / 2, 0), innerHeight - 1);
      if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom) continue;
      const top = this.document.elementFromPoint(x, y);
      if (!top || !(top === element || element.contains(top))) continue;
      // What covers is what the box paints: a header drawn by its inner bar,
      // not a transparent wrapper that the text behind shows through.
      const painted = this._paintedBox(element, top);
      if (!painted) continue;
      this.front_boxes.push({ element, rect: translate(painted.getBoundingClientRect(), scrollX, scrollY) });
    }
  }

  // The box with a background of its own nearest the front box, from the
  // front box itself down to the element on top at its middle; or nothing.
  _paintedBox(element, top) {
    const chain = [];
    for (let up = top; up && up !== element; up = up.parentElement) chain.push(up);
    chain.push(element);
    for (const candidate of chain.reverse()) {
      const style = this.window.getComputedStyle(candidate);
      if (hasBackground(style.backgroundColor, style.backgroundImage)) return candidate;
    }
    return null;
  }

  // Everything a build will ask, read at once for `parents`, the parent
  // element of each text node to place. No style may be written to the page
  // after it in the same build: the rectangles read here would go stale, and
  // a write after a computed-style read costs a new layout.
  // Returns each parent's character test, in the order of `parents`.
  prepare(parents, known = []) {
    // Each parent's record is looked up once: the front roots first (the
    // tests need every front box), then the tests from the same records.
    const records = new Array(parents.length);
    const candidates = new Set(known);
    let last = null;
    let record = null;
    for (let i = 0; i < parents.length; i++) {
      const parent = parents[i];
      if (parent !== last) {
        last = parent;
        record = parent ? this._record(parent) : null;
        const root = record ? this._frontRootOf(parent, record) : null;
        if (root) candidates.add(root);
      }
      records[i] = record;
    }
    this._findFrontBoxes(candidates);
    const tests = records;
    for (let i = 0; i < parents.length; i++) {
      record = records[i];
      tests[i] = record ? this._testOf(parents[i], record) : null;
    }
    return tests;
  }

  // The element's character test, made once a build.
  _testOf(element, record) {
    if (record.test === undefined) record.test = this._characterTest(element, record);
    return record.test;
  }

  // For the characters of a text node whose parent is `element`: a test of
  // a character's absolute top-left corner, or null when every character of
  // the node shows. Text inside a front box is left to the grid's own
  // collision rule; other text under a front box is hidden by it.
  _characterTest(element, record) {
    if (this._inClosedDetails(element)) return NEVER_SHOWN;
    const clip = this._clipOf(element, record);
    const clipped = clip !== NO_CLIP;
    let absoluteClip = null;
    if (clipped) {
      absoluteClip = this._absolute_clips.get(clip);
      if (!absoluteClip) {
        absoluteClip = translate(clip, this._scroll.x, this._scroll.y);
        this._absolute_clips.set(clip, absoluteClip);
      }
    }
    let covering = NO_BOXES;
    // A front box that held the element would make it a front root itself.
    if (this.front_boxes.length && this._frontRootOf(element, record) === null) {
      covering = this.front_boxes.map(({ rect }) => rect);
      // Many sticky boxes (the header cells of a long table): test only
      // those that reach the element.
      if (covering.length > MANY_FRONT_BOXES) {
        const own = translate(element.getBoundingClientRect(), this._scroll.x, this._scroll.y);
        covering = covering.filter((rect) => rect.left < own.right && rect.right > own.left && rect.top < own.bottom && rect.bottom > own.top);
      }
    }
    if (!clipped && covering.length === 0) return null;
    return (x, y) => {
      if (clipped && !centreInside(x, y, absoluteClip)) return false;
      for (const rect of covering) {
        if (centreInside(x, y, rect)) return false;
      }
      return true;
    };
  }
}
