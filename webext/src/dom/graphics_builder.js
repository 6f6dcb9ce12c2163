// Turns the rendered page into pixels. Two kinds of capture:
//  - scaled: the browser draws the sub-frame at 1/9 across and 1/10 down, so
//    each captured pixel is one column by one frame row; pixel frames and the
//    HTML service's background picture are made from it;
//  - unscaled, twice, for the text builder: once with the text hidden (blank
//    glyphs) and once with it shown as solid blocks of its colour. A pixel in
//    the middle of a character then gives the text colour in one and what
//    lies behind the text in the other.
// It also owns the switch between hidden and shown text on the body.
import { mixins } from "../utils/index.js";
import CommonMixin, { configFlag, configNumber, notePhase } from "./common_mixin.js";

export const HIDE_TEXT_CLASS = "vantle-hide-text";
export const SHOW_TEXT_CLASS = "vantle-show-text";

// Shared by every cell without a sample (the text service takes no
// captures): one list instead of two per character.
const NO_SAMPLE = Object.freeze([undefined, undefined, undefined]);

// [r, g, b] of pixel (x, y) of RGBA bytes laid out `width` pixels a row,
// with x and y relative to the capture; three empty values outside it
// (a frozen list: read, never change, what this returns).
export function rgbAt(bytes, width, height, x, y) {
  if (!bytes || x < 0 || y < 0 || x >= width || y >= height) {
    return NO_SAMPLE;
  }
  const offset = (y * width + x) * 4;
  return [bytes[offset], bytes[offset + 1], bytes[offset + 2]];
}

// Flattens RGBA bytes of a capture `stride` pixels wide into the pixel
// frame's list of red, green and blue for the top-left width x height.
export function rgbList(bytes, stride, width, height) {
  const colours = [];
  if (!bytes) {
    return colours;
  }
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const offset = (y * stride + x) * 4;
      colours.push(bytes[offset], bytes[offset + 1], bytes[offset + 2]);
    }
  }
  return colours;
}

// The two fonts of the rendering stylesheet, at its forced size.
export const GRID_FONTS = ["15px DadedIvavIdir", "15px RovovEzed"];
// A font that has not come by then will not come soon: the browser itself
// gives up waiting and shows its stand-in font after about 3 s.
export const GRID_FONT_WAIT_MS = 3000;

// Starts the loads of the grid fonts now. On its own the browser asks for
// them only at the page's first layout, and they take some 100 ms to arrive
// (more on a busy machine); until they are in, the page's text is invisible
// and a text frame holds none of it. Returns { loaded, ready }: `loaded` is
// set once both are in, have failed, or the wait is over; `ready` resolves
// then, and `loaded_at` is that moment by `now` (when given).
export function loadGridFonts(document, setTimer, now = () => undefined) {
  const fonts = document.fonts;
  if (!fonts || typeof fonts.load !== "function") {
    return { loaded: true, loaded_at: now(), ready: Promise.resolve() };
  }
  const state = { loaded: false, loaded_at: undefined };
  const loads = GRID_FONTS.map((font) => fonts.load(font).catch(() => undefined));
  const limit = new Promise((resolve) => setTimer(resolve, GRID_FONT_WAIT_MS));
  state.ready = Promise.race([Promise.all(loads), limit]).then(() => {
    state.loaded = true;
    state.loaded_at = now();
    notePhase("fonts");
  });
  return state;
}

// The HTTP service's warm-up (the text builder's `warmUp`): only when this
// much of the render delay is left, and for at most this share of what is
// left, or `WARM_UP_BUDGET_MS`, whichever is less. The page's own tasks in
// the delay (late scripts, timers, the answered tab's blanking in another
// process) then still have most of it, and the build after it does not
// start late.
export const WARM_UP_MIN_LEFT_MS = 30;
export const WARM_UP_SHARE = 0.25;
export const WARM_UP_BUDGET_MS = 20;

export default class GraphicsBuilder extends mixins(CommonMixin) {
  constructor(channel, dimensions, config) {
    super();
    this.channel = channel;
    this.dimensions = dimensions;
    this.config = config;
    this._html_image_compression = configNumber(config, "http-server.jpeg_compression", 0.9);
    this._screenshot_canvas = this.document.createElement("canvas");
    this._screenshot_ctx = this._screenshot_canvas.getContext("2d");
    this._converter_canvas = this.document.createElement("canvas");
    this._converter_ctx = this._converter_canvas.getContext("2d");
    this.pixels_without_text = undefined;
    this.pixels_with_text = undefined;
    this.scaled_pixels_image_object = undefined;
    this.scaled_pixels = undefined;
    this._is_scaled = false;
    this.frame = undefined;
    // The HTTP service's render delay counts from here (the page's clock,
    // ms) when the page agent knows that the page has been ready, with its
    // text shown, since then; otherwise from the build's start.
    this.render_delay_since = undefined;
  }

  get window() {
    return this.dimensions.window;
  }

  get document() {
    return this.dimensions.window.document;
  }

  hideText() {
    const body = this.document.body;
    if (!body) return;
    body.classList.remove(SHOW_TEXT_CLASS);
    body.classList.add(HIDE_TEXT_CLASS);
  }

  showText() {
    const body = this.document.body;
    if (!body) return;
    body.classList.remove(HIDE_TEXT_CLASS);
    body.classList.add(SHOW_TEXT_CLASS);
  }

  // `isNew(key, bytes, stride, width, height)`, when given, is asked before
  // the frame is built: a capture it finds unchanged is not sent.
  sendFrame(isNew) {
    this._getScaledScreenshot();
    const meta = { ...this.dimensions.getFrameMeta(), id: this._tabId() };
    const sub = this.dimensions.frame.sub;
    const image = this.scaled_pixels_image_object;
    const stride = image ? image.width : 0;
    if (isNew && !isNew(JSON.stringify(meta), this.scaled_pixels, stride, sub.width, sub.height)) return;
    this.frame = { meta, colours: rgbList(this.scaled_pixels, stride, sub.width, sub.height) };
    if (this.frame.colours.length > 0) {
      this.sendMessage(`/frame_pixels,${JSON.stringify(this.frame)}`);
    } else {
      this.log("Not sending empty pixels frame");
    }
  }

  // 1. capture as the page stands (text hidden since DOMContentLoaded);
  // 2. show the text as blocks; the HTTP service waits its render delay
  //    first, which also lets late pages settle;
  // 3. capture again, hide the text, hand over.
  getOnOffScreenshots(callback) {
    this.pixels_without_text = this.timeIt("get screenshot without text", () => this._getScreenshot());
    this.showText();
    const second = () => {
      try {
        this.pixels_with_text = this.timeIt("get screenshot with text", () => this._getScreenshot());
      } finally {
        this.hideText();
      }
      callback();
    };
    if (configFlag(this.config, "http-server-mode")) {
      this.window.setTimeout(() => this._trap(second), configNumber(this.config, "http-server.render_delay", 100));
    } else {
      second();
    }
  }

  // The HTTP service's order: show the text at once and wait the render
  // delay, then `measure` the page and capture it with and without the
  // text. The raw text uses the two captures only to drop text nobody can
  // see (the experimental visibility test); without that test they are not
  // taken at all, which on a long page saves most of the text work. Each
  // switch of the text's font waits for that font, so the page is never
  // measured in a stand-in font.
  //
  // With no capture to take and no picture to make (`withPicture`: the HTML
  // reply's background, drawn without the text), the text stays shown: both
  // grid fonts give every character the same cell, so the layout the text
  // is placed from is the one just measured, and switching the font would
  // only make the browser lay the whole page out again (16 ms on a table of
  // 300 rows).
  //
  // `warmUp(deadline)`, when given, runs once in the delay, as its own task,
  // with a deadline by the page's clock; nothing it makes is used.
  getRawTextScreenshots(measure, callback, { withPicture = true, warmUp } = {}) {
    const needed = configFlag(this.config, "vantle.use_experimental_text_visibility");
    const afterText = () => {
      notePhase("hidden");
      this.pixels_without_text = needed
        ? this.timeIt("get screenshot without text", () => this._getScreenshot())
        : undefined;
      callback();
    };
    const withText = () => {
      notePhase("delayed");
      if (!needed && !withPicture) {
        this.pixels_with_text = undefined;
        this.pixels_without_text = undefined;
        measure();
        notePhase("measured");
        callback();
        return;
      }
      try {
        measure();
        notePhase("measured");
        this.pixels_with_text = needed
          ? this.timeIt("get screenshot with text", () => this._getScreenshot())
          : undefined;
      } finally {
        this.hideText();
      }
      this._whenFontsLoaded(afterText);
    };
    this.showText();
    if (!configFlag(this.config, "http-server-mode")) {
      this._whenFontsLoaded(withText);
      return;
    }
    const left = this._renderDelayLeft();
    this.window.setTimeout(() => this._trap(() => this._whenFontsLoaded(withText)), left);
    if (warmUp) this._warmUpDuringDelay(warmUp, left);
  }

  // Runs `warmUp` in a task of its own, so that what the page had queued
  // runs first; by then less of the delay may be left than there was.
  _warmUpDuringDelay(warmUp, left) {
    if (!(left >= WARM_UP_MIN_LEFT_MS)) return;
    const performance = this.window.performance;
    const delayEnd = performance.now() + left;
    this.window.setTimeout(() => this._trap(() => {
      const now = performance.now();
      const rest = delayEnd - now;
      if (rest < WARM_UP_MIN_LEFT_MS) return;
      warmUp(now + Math.min(WARM_UP_BUDGET_MS, rest * WARM_UP_SHARE));
    }), 0);
  }

  // What is left of the render delay: all of it, or what has not passed yet
  // since `render_delay_since`.
  _renderDelayLeft() {
    const delay = configNumber(this.config, "http-server.render_delay", 100);
    const since = this.render_delay_since;
    if (since === undefined) return delay;
    return Math.max(0, delay - (this.window.performance.now() - since));
  }

  // Lays the page out, which starts the loads of the fonts it now uses, and
  // runs `next` once they are in.
  _whenFontsLoaded(next) {
    const body = this.document.body;
    if (body) body.getBoundingClientRect();
    const fonts = this.document.fonts;
    if (fonts && fonts.status === "loading" && fonts.ready) {
      fonts.ready.then(() => this._trap(next));
    } else {
      next();
    }
  }

  getUnscaledFGPixelAt(x, y) {
    return this._unscaledPixelAt(this.pixels_with_text, x, y);
  }

  getUnscaledBGPixelAt(x, y) {
    return this._unscaledPixelAt(this.pixels_without_text, x, y);
  }

  _getScaledDataURI() {
    this._getScaledScreenshot();
    const sub = this.dimensions.frame.sub;
    this._converter_canvas.width = sub.width;
    this._converter_canvas.height = sub.height;
    if (this.scaled_pixels_image_object) {
      this._converter_ctx.putImageData(this.scaled_pixels_image_object, 0, 0);
    }
    return this._converter_canvas.toDataURL("image/jpeg", this._html_image_compression);
  }

  _unscaledPixelAt(bytes, x, y) {
    const sub = this.dimensions.dom.sub;
    if (!sub) {
      return [undefined, undefined, undefined];
    }
    return rgbAt(bytes, sub.width, sub.height, x - sub.left, y - sub.top);
  }

  _getScaledScreenshot() {
    const frameSub = this.dimensions.frame.sub;
    // The canvas normally still has the size the last text build gave it,
    // which is larger than any scaled capture of the same sub-frame. Should
    // no text build have run (or it failed), grow it rather than read
    // transparent black beyond its edge. Resizing resets the context, so it
    // comes before the scale.
    const needWidth = Math.ceil(frameSub.width);
    const needHeight = Math.ceil(frameSub.height);
    if (this._screenshot_canvas.width < needWidth || this._screenshot_canvas.height < needHeight) {
      this._screenshot_canvas.width = Math.max(this._screenshot_canvas.width, needWidth);
      this._screenshot_canvas.height = Math.max(this._screenshot_canvas.height, needHeight);
    }
    this.timeIt("get scaled screenshot", () => {
      this._is_scaled = true;
      this._screenshot_ctx.save();
      try {
        const scale = this.dimensions.scale_factor;
        this._screenshot_ctx.scale(scale.width, scale.height);
        const image = this._capture();
        this.scaled_pixels_image_object = image;
        this.scaled_pixels = image ? image.data : undefined;
      } finally {
        this._screenshot_ctx.restore();
        this._is_scaled = false;
      }
    });
  }

  _getScreenshot() {
    const image = this._capture();
    return image ? image.data : undefined;
  }

  // Draws the sub-frame's document region into the canvas and reads back
  // the part that holds it: frame-sized when scaled, DOM-sized otherwise.
  // drawWindow takes absolute document coordinates, so the window's scroll
  // position does not matter, and the white background fills whatever lies
  // beyond the document.
  _capture() {
    const domSub = this.dimensions.dom.sub;
    const size = this._is_scaled ? this.dimensions.frame.sub : domSub;
    if (!domSub || !size || !(size.width > 0) || !(size.height > 0)) {
      return undefined;
    }
    try {
      if (!this._is_scaled) {
        this._screenshot_canvas.width = domSub.width;
        this._screenshot_canvas.height = domSub.height;
      }
      this._screenshot_ctx.drawWindow(
        this.window,
        domSub.left,
        domSub.top,
        domSub.width,
        domSub.height,
        "rgb(255,255,255)",
      );
      return this._screenshot_ctx.getImageData(0, 0, size.width, size.height);
    } catch (error) {
      // A canvas the browser cannot allocate (a huge page): go on without
      // pixels, so the text still comes out, uncoloured.
      this.log(`Capture of ${domSub.width}x${domSub.height} failed: ${error && error.message}`);
      return undefined;
    }
  }

  _tabId() {
    return this.channel ? parseInt(this.channel.name, 10) : undefined;
  }
}
