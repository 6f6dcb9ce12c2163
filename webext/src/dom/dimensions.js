// The page's geometry: how the browser's CSS pixels map onto the terminal's
// grid of cells. The forced stylesheet draws every character 9 px wide on
// 20 px lines, so one terminal cell is always 9 x 20 DOM pixels, and each
// cell shows two stacked pixels ("frame rows" of 10 DOM px).
//
// Units used below:
//   DOM px     CSS pixels, absolute (from the document's top-left corner)
//   column     9 DOM px across
//   frame row  10 DOM px down (half a cell)
//   cell row   20 DOM px down
//
// The sub-frame is the rectangle of the page that the next frame covers:
// the terminal view ("small"), a region around it ("big"), or the whole page
// for the HTTP service ("raw_text").
//
//   const dimensions = new PageDimensions(window);
//   dimensions.tty = { width: 80, height: 40 };
//   dimensions.update();
//   dimensions.setSubFrameDimensions("small");
//   dimensions.getFrameMeta(); // { sub_left: 0, sub_top: 0, sub_width: 80, ... }
import { mixins, snap, ensureEven } from "../utils/index.js";
import CommonMixin from "./common_mixin.js";

export const MEASURING_BOX_ID = "vantle_em_measuring_box";
export const CHAR_WIDTH = 9;
export const CHAR_HEIGHT = 20;
const PRE_CALCULATED_CHAR = { width: 9, height: 15 };
const CHAR_HEIGHT_MAGIC_NUMBER = 5;
const BIG_SUB_FRAME_FACTOR = 6;
const ENTIRE_DOM_LIMIT = 30000;

// The terminal view: W columns by 2H frame rows at the scroll position.
export function smallSubFrame(frame, tty) {
  return {
    left: frame.x_scroll,
    top: frame.y_scroll,
    width: tty.width,
    height: tty.height * 2,
  };
}

// The view plus six views on every side, pulled back inside the page at
// its top-left. Each value is clamped on its own, so a sub-frame moved to
// 0 keeps its size and may still reach past the page's far edge.
export function bigSubFrame(frame, tty) {
  const f = BIG_SUB_FRAME_FACTOR;
  const sub = {
    left: frame.x_scroll - f * tty.width,
    top: frame.y_scroll - f * 2 * tty.height,
    width: (2 * f + 1) * tty.width,
    height: (2 * f + 1) * 2 * tty.height,
  };
  if (sub.left < 0) sub.left = 0;
  if (sub.top < 0) sub.top = 0;
  if (sub.width > frame.width) sub.width = frame.width;
  if (sub.height > frame.height) sub.height = frame.height;
  return sub;
}

// The whole page, each side cut at 30000 DOM px: beyond that the captures
// would not fit in a canvas. Not rounded; the meta block rounds.
export function rawTextSubFrame(dom) {
  const domSub = { left: 0, top: 0, width: dom.width, height: dom.height };
  let truncated = false;
  if (domSub.width > ENTIRE_DOM_LIMIT) {
    domSub.width = ENTIRE_DOM_LIMIT;
    truncated = true;
  }
  if (domSub.height > ENTIRE_DOM_LIMIT) {
    domSub.height = ENTIRE_DOM_LIMIT;
    truncated = true;
  }
  const frameSub = {
    left: 0,
    top: 0,
    width: domSub.width / CHAR_WIDTH,
    height: domSub.height * (2 / CHAR_HEIGHT),
  };
  return { domSub, frameSub, truncated };
}

export function frameSizeOf(domWidth, domHeight) {
  return {
    width: snap(domWidth / CHAR_WIDTH),
    height: snap(domHeight * (2 / CHAR_HEIGHT)),
  };
}

export function domRectOfFrameRect(sub) {
  return {
    left: sub.left * CHAR_WIDTH,
    top: (sub.top * CHAR_HEIGHT) / 2,
    width: sub.width * CHAR_WIDTH,
    height: (sub.height * CHAR_HEIGHT) / 2,
  };
}

export default class PageDimensions extends mixins(CommonMixin) {
  constructor(win = globalThis.window) {
    super();
    this.window = win;
    this.char = { width: CHAR_WIDTH, height: CHAR_HEIGHT };
    // Unset until the first accepted "/tty_size".
    this.tty = {};
    this.dom = {};
    this.frame = { x_scroll: 0, y_scroll: 0, x_last_big_frame: 0, y_last_big_frame: 0 };
    this.scale_factor = {};
    // Set once a raw-text sub-frame was cut to the size limit; never cleared.
    this.is_page_truncated = false;
    this.channel = undefined;
  }

  get document() {
    return this.window.document;
  }

  update() {
    this._calculateCharacterDimensions();
    this._calculateDOMDimensions();
    this._calculateScaleFactor();
    this._calculateFrameDimensions();
    this._notifyBackground();
  }

  // The page's and the frame's sizes as `update` finds them, without its
  // measuring box (a write to the page) or its message: for a build whose
  // results are thrown away.
  measurePage() {
    this._calculateDOMDimensions();
    this._calculateScaleFactor();
    this._calculateFrameDimensions();
  }

  findMeasuringBox() {
    return this.document.getElementById(MEASURING_BOX_ID) || undefined;
  }

  setSubFrameDimensions(size) {
    this.frame.sub = smallSubFrame(this.frame, this.tty);
    this.dom.sub = domRectOfFrameRect(this.frame.sub);
    if (size === "big") {
      this.frame.sub = bigSubFrame(this.frame, this.tty);
      this.dom.sub = domRectOfFrameRect(this.frame.sub);
    }
    if (size === "raw_text") {
      const { domSub, frameSub, truncated } = rawTextSubFrame(this.dom);
      this.dom.sub = domSub;
      this.frame.sub = frameSub;
      if (truncated) {
        this.is_page_truncated = true;
      }
    }
    // Every cell holds two frame rows. dom.sub stays as computed: it is the
    // region captured, and the extra frame row (if any) reads as white.
    this.frame.sub.height = ensureEven(this.frame.sub.height);
  }

  getFrameMeta() {
    return {
      sub_left: snap(this.frame.sub.left),
      sub_top: snap(this.frame.sub.top),
      sub_width: snap(this.frame.sub.width),
      sub_height: snap(this.frame.sub.height),
      total_width: snap(this.frame.width),
      total_height: snap(this.frame.height),
    };
  }

  // The measurement is only reported: before the stylesheet applies, and on
  // some pages after, the browser gives sizes that have nothing to do with
  // the grid, so the cell stays at 9 x 20 whatever it says.
  _calculateCharacterDimensions() {
    const box = this._ensureMeasuringBox();
    if (box) {
      const rect = box.getBoundingClientRect();
      if (rect.width !== PRE_CALCULATED_CHAR.width || rect.height !== PRE_CALCULATED_CHAR.height) {
        this.log(`Using char dims ${PRE_CALCULATED_CHAR.width}x${PRE_CALCULATED_CHAR.height}`);
        this.log(`Actual char dims ${rect.width}x${rect.height}`);
      }
    }
    this.char = {
      width: PRE_CALCULATED_CHAR.width,
      height: PRE_CALCULATED_CHAR.height + CHAR_HEIGHT_MAGIC_NUMBER,
    };
  }

  _ensureMeasuringBox() {
    const body = this.document.body;
    if (!body) {
      return undefined;
    }
    let box = this.findMeasuringBox();
    if (!box) {
      box = this.document.createElement("span");
      box.id = MEASURING_BOX_ID;
      box.style.visibility = "hidden";
      box.textContent = "M";
      body.appendChild(box);
    }
    return box;
  }

  // A page smaller than the window counts as the window's size, so frames
  // always fill the view.
  _calculateDOMDimensions() {
    const root = this.document.documentElement;
    const width = Math.max(root ? root.scrollWidth : 0, this.window.innerWidth || 0);
    const height = Math.max(root ? root.scrollHeight : 0, this.window.innerHeight || 0);
    this.dom.is_new = width !== this.dom.width || height !== this.dom.height;
    this.dom.width = width;
    this.dom.height = height;
  }

  _calculateScaleFactor() {
    this.scale_factor = {
      width: 1 / this.char.width,
      height: 2 / this.char.height,
    };
  }

  _calculateFrameDimensions() {
    const size = frameSizeOf(this.dom.width, this.dom.height);
    this.frame.width = size.width;
    this.frame.height = size.height;
  }

  _notifyBackground() {
    this.sendMessage(`/dimensions,${JSON.stringify({ dom: this.dom, frame: this.frame, char: this.char })}`);
  }
}
