// The terminal and character-cell sizes, and sizing the headless browser
// window so its viewport shows exactly the terminal's page window.
import { mixins, snap } from "../utils/index.js";
import { BackgroundCommonMixin } from "./common_mixin.js";

// Rows of the terminal above the page: the tab bar and the URL bar.
const HEADER_ROWS = 2;
// The cell the extension's stylesheet forces on every page.
const GRID_CELL = { width: 9, height: 20 };

// Window size in CSS pixels for a terminal of tty cells and a cell of char
// pixels, or null while any of them is unknown.
export function browserWindowSize(tty, char, magicRows) {
  if (!tty.width || !tty.height || !char.width || !char.height) return null;
  return {
    width: snap(tty.width * char.width),
    height: snap((tty.height - HEADER_ROWS + magicRows) * char.height),
  };
}

export class BackgroundDimensions extends mixins(BackgroundCommonMixin) {
  constructor() {
    super();
    this.tty = {};
    this.char = {};
    this.raw_text_tty_size = {};
    this.config = undefined;
    // The browser's own window furniture takes about three rows.
    this._window_ui_magic_number = 3;
    this.terminal = undefined;
  }

  setConfig(config) {
    this.config = config;
    const http = (config && config["http-server"]) || {};
    this.raw_text_tty_size = { width: http.columns, height: http.rows };
  }

  setTTYSize(width, height) {
    this.tty = { width, height };
  }

  // The HTTP service's pages must be laid out at its window size from the
  // first one on. Waiting for a page to measure the cell would let the first
  // pages of a burst start at the desktop's size and be cut when the window
  // changes under them; the forced cell is known, and a page's own
  // measurement still replaces it.
  assumeGridCell() {
    if (!this.char.width || !this.char.height) this.char = { ...GRID_CELL };
  }

  setCharValues(incoming) {
    if (!incoming) return;
    if (incoming.width === this.char.width && incoming.height === this.char.height) return;
    this.log(
      `Requesting browser resize for new char dimensions: ${incoming.width}x${incoming.height} ` +
        `(old: ${this.char.width}x${this.char.height})`,
    );
    this.char = { width: incoming.width, height: incoming.height };
    this.resizeBrowserWindow();
  }

  // The browser window's size for the terminal, or null while unknown.
  windowSize() {
    return browserWindowSize(this.tty, this.char, this._window_ui_magic_number);
  }

  async resizeBrowserWindow() {
    const size = this.windowSize();
    if (!size) {
      this.log("Not resizing browser window without all of the TTY and character dimensions");
      return;
    }
    let current;
    try {
      current = await browser.windows.getCurrent();
    } catch (error) {
      this.log("Error getting current browser window", error);
      return;
    }
    try {
      const info = await browser.windows.update(current.id, { ...size, focused: false });
      this.log(`Resizing browser window successful (${info.width}x${info.height})`);
    } catch (error) {
      this.log("Resizing browser window error: ", error);
    }
  }
}
