// A page for the content script's tests: a jsdom document with the few
// browser parts that jsdom lacks filled in from a layout table, a clock the
// test drives, and a fake extension runtime whose port records what the
// page sends. Canvas capture (drawWindow) exists only in Firefox; here it
// paints from a function of the DOM position and whether the text is shown.
import { JSDOM } from "jsdom";

export class FakeClock {
  constructor() {
    this.now = 0;
    this._timers = [];
    this._nextId = 1;
  }

  setTimeout(fn, ms = 0) {
    const id = this._nextId++;
    this._timers.push({ id, at: this.now + Math.max(0, Number(ms) || 0), fn });
    return id;
  }

  clearTimeout(id) {
    this._timers = this._timers.filter((timer) => timer.id !== id);
  }

  pending() {
    return this._timers.length;
  }

  // Runs every timer due within `ms`, in time order, including timers that
  // those timers set.
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = this._timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at || a.id - b.id);
      if (due.length === 0) break;
      const timer = due[0];
      this._timers = this._timers.filter((t) => t !== timer);
      this.now = timer.at;
      timer.fn();
    }
    this.now = end;
  }
}

export class FakePort {
  constructor(name) {
    this.name = name;
    this.sent = [];
    this._listeners = [];
    this._disconnectListeners = [];
    this.onMessage = { addListener: (fn) => this._listeners.push(fn) };
    this.onDisconnect = { addListener: (fn) => this._disconnectListeners.push(fn) };
  }

  postMessage(message) {
    this.sent.push(message);
  }

  // A message from the background script.
  deliver(message) {
    for (const listener of this._listeners) listener(message);
  }

  commands() {
    return this.sent.map((message) => message.split(",")[0]);
  }

  // The logged values of every "/log" message, flattened to text.
  logLines() {
    return this.sent
      .filter((message) => message.startsWith("/log,"))
      .map((message) => JSON.parse(message.slice(5)).slice(1));
  }

  logTexts() {
    return this.logLines().map((items) => items.map((item) => (typeof item === "string" ? item : JSON.stringify(item))).join(" "));
  }

  payloads(command) {
    const prefix = `${command},`;
    return this.sent.filter((message) => message.startsWith(prefix)).map((message) => JSON.parse(message.slice(prefix.length)));
  }

  clear() {
    this.sent = [];
  }
}

export function fakeBrowser(tabId = 7) {
  const browser = {
    ports: [],
    registrations: 0,
    runtime: {
      sendMessage: async (message) => {
        if (message === "/register") browser.registrations += 1;
        return { id: tabId, title: "", url: "" };
      },
      connect: ({ name }) => {
        const port = new FakePort(name);
        browser.ports.push(port);
        return port;
      },
    },
  };
  return browser;
}

// layout: optional function (node) -> rect or list of rects, in viewport
// coordinates. Elements get it from getBoundingClientRect, text nodes (via a
// range) from getClientRects. Anything unlisted gets an empty rect at 0,0.
// paint: optional function (x, y, textShown) -> [r, g, b] for absolute DOM px.
export function makePage(html, { url = "http://site.test/page.html", layout, paint, topElementAt, width = 720, height = 800 } = {}) {
  const dom = new JSDOM(html, { url, pretendToBeVisual: false });
  const window = dom.window;
  const clock = new FakeClock();
  window.setTimeout = (fn, ms) => clock.setTimeout(fn, ms);
  window.clearTimeout = (id) => clock.clearTimeout(id);
  // The page's own clock is the fake one too.
  Object.defineProperty(window.performance, "now", { value: () => clock.now, configurable: true });
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true, writable: true });
  Object.defineProperty(window, "innerHeight", { value: height, configurable: true, writable: true });
  window.scrollTo = (x, y) => {
    window.scrollX = x;
    window.scrollY = y;
  };
  window.scrollX = 0;
  window.scrollY = 0;
  window.stop = () => {
    window.__stopped = true;
  };

  const rectOf = (r) => {
    const rect = { left: 0, top: 0, width: 0, height: 0, ...r };
    return { ...rect, x: rect.left, y: rect.top, right: rect.left + rect.width, bottom: rect.top + rect.height };
  };
  const lookup = (node) => {
    const found = layout ? layout(node) : undefined;
    if (found === undefined) return [];
    return (Array.isArray(found) ? found : [found]).map(rectOf);
  };
  window.Element.prototype.getBoundingClientRect = function getBoundingClientRect() {
    const rects = lookup(this);
    return rects.length ? rects[0] : rectOf({});
  };
  window.Range.prototype.getClientRects = function getClientRects() {
    const node = this.startContainer.childNodes[this.startOffset] || this.startContainer;
    return lookup(node);
  };
  window.document.elementFromPoint = (x, y) => (topElementAt ? topElementAt(x, y) : window.document.body);

  const painter = paint || (() => [255, 255, 255]);
  const drawCalls = [];
  window.HTMLCanvasElement.prototype.getContext = function getContext() {
    if (this.__ctx) return this.__ctx;
    const canvas = this;
    const stack = [];
    const ctx = {
      canvas,
      _sx: 1,
      _sy: 1,
      _region: undefined,
      save() {
        stack.push([ctx._sx, ctx._sy]);
      },
      restore() {
        [ctx._sx, ctx._sy] = stack.pop() || [1, 1];
      },
      scale(sx, sy) {
        ctx._sx *= sx;
        ctx._sy *= sy;
      },
      drawWindow(win, x, y, w, h, bg) {
        const shown = win.document.body ? !win.document.body.classList.contains("vantle-hide-text") : true;
        ctx._region = { x, y, w, h, sx: ctx._sx, sy: ctx._sy, shown };
        drawCalls.push({ ...ctx._region, bg, canvasWidth: canvas.width, canvasHeight: canvas.height });
      },
      getImageData(x0, y0, w, h) {
        const width = Math.trunc(w);
        const heightPx = Math.trunc(h);
        const data = new Uint8ClampedArray(width * heightPx * 4);
        const region = ctx._region;
        for (let j = 0; j < heightPx; j++) {
          for (let i = 0; i < width; i++) {
            const o = (j * width + i) * 4;
            const inside = region && i < region.w * region.sx && j < region.h * region.sy;
            const rgb = inside ? painter(region.x + i / region.sx, region.y + j / region.sy, region.shown) : [0, 0, 0];
            data[o] = rgb[0];
            data[o + 1] = rgb[1];
            data[o + 2] = rgb[2];
            data[o + 3] = inside ? 255 : 0;
          }
        }
        return { width, height: heightPx, data };
      },
      putImageData(image) {
        ctx._put = image;
      },
    };
    this.__ctx = ctx;
    return ctx;
  };
  window.HTMLCanvasElement.prototype.toDataURL = function toDataURL(type, quality) {
    return `data:${type};base64,FAKE${this.width}x${this.height}q${quality}`;
  };

  return { dom, window, document: window.document, clock, drawCalls };
}

// Lets pending promise callbacks (the registration reply) run.
export function flushPromises() {
  return new Promise((resolve) => setImmediate(resolve));
}
