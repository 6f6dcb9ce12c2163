// The page's text as a sparse grid of cells, indexed by cell row x the
// page grid's width + column. It holds the result of the latest text build
// only: the text builder empties it at the start of every build.
import { snap } from "../utils/index.js";
import { configFlag } from "./common_mixin.js";

// Colours are sampled half a cell across and down from a character's
// top-left corner: inside its block in the with-text capture, clear of the
// anti-aliased edges.
const MIDDLE_OF_EM = 0.5;
const MAX_RESERVED = 1 << 20;

function sameColour(a, b) {
  return a[0] === b[0] && a[1] === b[1] && a[2] === b[2];
}

export default class TTYGrid {
  constructor(dimensions, graphics_builder, config) {
    this.dimensions = dimensions;
    this.graphics_builder = graphics_builder;
    this.config = config;
    this.cells = [];
    // Cells right of the page grid, by cell row and then column, kept only
    // when `keep_overflow` is set (the HTTP service's text): in `cells` they
    // would land in the next row.
    this.overflow = [];
    this.keep_overflow = false;
    // Whether cells get their colours. Text frames send them; the HTTP
    // service's text does not use them, only the visibility test does.
    this.sample_colours = true;
    this._middle_of_em = MIDDLE_OF_EM;
    this._readSettings();
  }

  clear() {
    this.cells = [];
    this.overflow = [];
    this._readSettings();
  }

  // Makes room for `count` cells before a build that fills the grid from its
  // first row (the HTTP service's whole page). An array that only gets an
  // element here and there (a list of short links: a few cells of every
  // hundred) is kept by the engine as a table of its elements, and every
  // look-up into it costs a search; one that holds every index is a plain
  // block. Past `MAX_RESERVED` cells (8 MB of them) the engine decides.
  reserve(count) {
    if (Number.isInteger(count) && count > 0 && count <= MAX_RESERVED) this.cells = new Array(count).fill(undefined);
  }

  // Read once per build, not per character: a build stores tens of
  // thousands of cells, and the setting changes only between builds (F6).
  _readSettings() {
    this._drops_unseen = configFlag(this.config, "vantle.use_experimental_text_visibility");
  }

  cellAt(column, row) {
    const width = this.dimensions.frame.width;
    if (!(column >= 0 && column < width && row >= 0)) {
      return undefined;
    }
    return this.cells[row * width + column];
  }

  // Returns whether the cell was stored.
  addCell(cell) {
    const width = this.dimensions.frame.width;
    const x = cell.tty_x;
    const y = cell.tty_y;
    // A column outside the page grid would land in a neighbouring row
    // (text in a clipped, horizontally scrolled strip, or left of the page).
    if (!(x >= 0 && x < width && y >= 0)) {
      return this.keep_overflow && x >= width && y >= 0 ? this._addOverflow(cell) : false;
    }
    cell.index = y * width + x;
    if (this.sample_colours || this._drops_unseen) {
      const char = this.dimensions.char;
      const sampleX = snap(cell.dom_x + char.width * this._middle_of_em);
      const sampleY = snap(cell.dom_y + char.height * this._middle_of_em);
      const fg = this.graphics_builder.getUnscaledFGPixelAt(sampleX, sampleY);
      const bg = this.graphics_builder.getUnscaledBGPixelAt(sampleX, sampleY);
      // Showing the text did not change the pixel: something covers it, or
      // it is drawn in its own background colour. Either way nobody can
      // read it.
      if (this._drops_unseen && sameColour(fg, bg)) {
        return false;
      }
      cell.fg_colour = fg;
      cell.bg_colour = bg;
    }
    // Only collisions ask for the topmost element: asking for every
    // character costs tens of milliseconds on an ordinary page.
    if (this.cells[cell.index] !== undefined && !cell.isHighestLayer(this.dimensions.window)) {
      return false;
    }
    this.cells[cell.index] = cell;
    return true;
  }

  // The first character at a spot stays: there is no capture out here to
  // tell which one is on top.
  _addOverflow(cell) {
    const x = cell.tty_x;
    const y = cell.tty_y;
    const row = this.overflow[y] || (this.overflow[y] = []);
    if (row[x] !== undefined) {
      return false;
    }
    cell.index = undefined;
    row[x] = cell;
    return true;
  }
}
